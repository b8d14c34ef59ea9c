#include "rizodiv/browser/website/website_state.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <set>

#include "base/file_status.h"
#include "base/json.h"
#include "base/private_file.h"
#include "base/strings.h"
#include "base/time_format.h"

namespace rizodiv::browser::website {
namespace {

constexpr char kRedacted[] = "[redacted]";
constexpr size_t kMarkerMaxBytes = 1 << 20;
constexpr auto kExpiryAhead = std::chrono::seconds(300);

const std::set<std::string>& verbatimKeys() {
  static const auto* keys = new std::set<std::string>{
      "id",     "session_id", "document_id", "revision",       "form_id",    "kind",
      "origin", "status",     "code",        "interaction_id", "receipt_id", "prepare_id"};
  return *keys;
}

std::string replaceVariants(std::string text, const std::vector<std::string>& variants) {
  for (const auto& v : variants) {
    for (size_t at = text.find(v); at != std::string::npos; at = text.find(v, at + 10)) {
      text.replace(at, v.size(), kRedacted);
    }
  }
  return text;
}

std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : path) {
    if (std::isalnum(c) || std::string_view("-._~/!$&'()*+,;=:@").find(static_cast<char>(c)) !=
                               std::string_view::npos) {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// An http(s) address rebuilt without user information, query and fragment, with
// every variant in its decoded path redacted; none for any other text.
std::optional<std::string> cleanURL(const std::string& text,
                                    const std::vector<std::string>& variants) {
  const size_t colon = text.find("://");
  if (colon == std::string::npos) return std::nullopt;
  const std::string scheme = base::asciiLower(text.substr(0, colon));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string rest = text.substr(colon + 3);
  rest = rest.substr(0, rest.find_first_of("?#"));
  const size_t slash = rest.find('/');
  std::string authority = rest.substr(0, slash);
  std::string path = slash == std::string::npos ? "" : rest.substr(slash);
  if (size_t at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);
  if (authority.empty()) return std::nullopt;
  auto decoded = base::percentDecode(path);
  if (!decoded) return std::nullopt;
  return scheme + "://" + base::asciiLower(authority) +
         escapePath(replaceVariants(*decoded, variants));
}

void sanitizeWalk(Json& value, const std::string& key, const std::vector<std::string>& variants) {
  if (value.is_object()) {
    for (auto& [k, v] : value.items()) sanitizeWalk(v, k, variants);
  } else if (value.is_array()) {
    for (auto& item : value) sanitizeWalk(item, key, variants);
  } else if (value.is_string()) {
    if (verbatimKeys().contains(key)) return;
    auto& text = value.get_ref<std::string&>();
    if (key == "url" || key == "href") {
      if (auto clean = cleanURL(text, variants)) {
        text = *clean;
        return;
      }
    }
    text = replaceVariants(text, variants);
  }
}

}  // namespace

websiteState::~websiteState() { wipeSecrets(); }

void websiteState::recordPointer(const Json& points) {
  if (!points.is_array()) return;
  size_t looked = 0;
  for (const auto& p : points) {
    if (looked++ == kPointerTrail) break;
    if (!p.is_object()) continue;
    auto x = p.find("x");
    auto y = p.find("y");
    auto kind = p.find("kind");
    if (x == p.end() || y == p.end() || kind == p.end() || !x->is_number() || !y->is_number() ||
        !kind->is_string()) {
      continue;
    }
    const double px = x->get<double>();
    const double py = y->get<double>();
    const std::string k = kind->get<std::string>();
    auto inRange = [](double v) { return !std::isnan(v) && v >= 0 && v <= 20000; };
    if (!inRange(px) || !inRange(py) || (k != "fill" && k != "press")) continue;
    Pointer.push_back({++PointerSeq, px, py, k});
  }
  if (Pointer.size() > kPointerTrail) {
    Pointer.erase(Pointer.begin(), Pointer.end() - kPointerTrail);
  }
}

void websiteState::failPreparations(const std::string& code) {
  for (auto& [id, prep] : Preparations) {
    if (prep->Claimed) continue;
    prep->Claimed = true;
    prep->Key.reset();
    websiteReceipt(*prep, "failed", code);
  }
}

bool websiteState::hasLivePreparation(base::TimePoint now) const {
  return std::any_of(Preparations.begin(), Preparations.end(),
                     [&](const auto& p) { return !p.second->Claimed && p.second->Expires > now; });
}

void websiteState::wipeSecrets() {
  for (auto& s : Secrets) wipe(s);
  Secrets.clear();
}

void websiteState::dropClaimedPreparations() {
  std::erase_if(Preparations, [](const auto& p) { return p.second->Claimed; });
}

Json websiteReceipt(websitePreparation& prep, const std::string& status, const std::string& code) {
  auto id = websiteRandomID();
  Json receipt = {{"ok", status != "failed"},
                  {"status", status},
                  {"code", code},
                  {"interaction_id", prep.InteractionID},
                  {"receipt_id", id ? *id : ""}};
  prep.Receipt = receipt;
  return receipt;
}

std::string websiteMarkerPath(const std::string& profileDir) {
  return base::joinPath(profileDir, kMarkerFile);
}

bool websiteProtected(const std::string& markerPath) {
  struct stat st {};
  if (::stat(markerPath.c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

namespace {

// The marker's record, or "invalid_protection_marker"; an absent file is empty.
base::Result<std::vector<std::string>> readMarker(const std::string& markerPath,
                                                  bool absentIsEmpty) {
  auto text = base::readFileCapped(markerPath, kMarkerMaxBytes);
  if (!text) {
    if (absentIsEmpty && !websiteProtected(markerPath)) return std::vector<std::string>{};
    return base::fail(text.error());
  }
  auto record = base::parseJsonObject(*text);
  if (!record) return base::fail("invalid_protection_marker", "invalid_protection_marker");
  std::vector<std::string> ids;
  if (auto it = record->find("target_ids"); it != record->end() && !it->is_null()) {
    if (!it->is_array())
      return base::fail("invalid_protection_marker", "invalid_protection_marker");
    for (const auto& id : *it) {
      if (!id.is_string()) {
        return base::fail("invalid_protection_marker", "invalid_protection_marker");
      }
      ids.push_back(id.get<std::string>());
    }
  }
  if (auto it = record->find("target_id"); it != record->end() && !it->is_null()) {
    if (!it->is_string())
      return base::fail("invalid_protection_marker", "invalid_protection_marker");
    if (!it->get<std::string>().empty()) ids.push_back(it->get<std::string>());
  }
  return ids;
}

}  // namespace

base::Status websiteMarkProtected(const std::string& markerPath, const std::string& targetID) {
  auto ids = readMarker(markerPath, true);
  if (!ids) return base::fail(ids.error());
  if (std::find(ids->begin(), ids->end(), targetID) == ids->end()) ids->push_back(targetID);
  Json record = Json::object();
  if (!ids->empty()) record["target_ids"] = *ids;
  // Written through a temporary file and a rename, so a crash never leaves a
  // half-written marker that no release could read.
  return base::writePrivateFile(markerPath, record.dump());
}

base::Result<std::vector<std::string>> websiteMarkerTargets(const std::string& markerPath) {
  return readMarker(markerPath, false);
}

std::vector<std::string> websiteSecretVariants(const std::vector<std::string>& secrets) {
  std::vector<std::string> out;
  auto add = [&](const std::string& text) {
    if (!text.empty() && std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
  };
  for (const auto& s : secrets) {
    add(s);
    std::string collapsed;
    for (auto field : base::splitFields(s)) {
      if (!collapsed.empty()) collapsed += ' ';
      collapsed += field;
    }
    add(collapsed);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  return out;
}

Json websiteSanitize(const Json& reply, const std::vector<std::string>& secrets) {
  auto copy = base::parseJson(reply.dump(-1, ' ', false, Json::error_handler_t::replace));
  if (!copy) {
    return {{"ok", false}, {"code", "invalid_observation"}, {"error", "invalid_observation"}};
  }
  sanitizeWalk(*copy, "", websiteSecretVariants(secrets));
  return *copy;
}

base::Result<base::TimePoint> websiteExpiry(const Json& value, base::TimePoint now) {
  std::optional<base::TimePoint> at;
  if (value.is_number_integer() || value.is_number_unsigned()) {
    at = base::TimePoint(std::chrono::milliseconds(value.get<int64_t>()));
  } else if (value.is_number_float()) {
    const double ms = std::trunc(value.get<double>());
    if (std::isfinite(ms) && std::fabs(ms) < 9e15) {
      at = base::TimePoint(std::chrono::milliseconds(static_cast<int64_t>(ms)));
    }
  } else if (value.is_string()) {
    if (auto parsed = base::parseRfc3339(value.get<std::string>())) {
      at = std::chrono::time_point_cast<base::TimePoint::duration>(*parsed);
    }
  }
  if (!at || *at <= now || *at > now + kExpiryAhead) {
    return base::fail("invalid_expiry", "invalid_expiry");
  }
  return *at;
}

}  // namespace rizodiv::browser::website
