#include "rizodiv/apps/manifest.h"

#include <re2/re2.h>

#include <nlohmann/json.hpp>
#include <set>

#include "base/json.h"
#include "base/base64.h"
#include "base/go_format.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time_format.h"
#include "base/utf8.h"
#include "rizodiv/build_info.h"
#include "rizodiv/i18n.h"
#include "rizodiv/localrt/local_services.h"

namespace rizodiv::apps {
namespace {

using std::chrono::system_clock;

constexpr size_t kMaxNameRunes = 80;
constexpr size_t kMaxArtifacts = 16;
constexpr auto kMaxPublishedAhead = std::chrono::hours(24);
constexpr auto kMaxValidity = std::chrono::seconds(34'732'800);  // 402 days
constexpr size_t kMaxVersionParts = 8;

const RE2& idPattern() {
  static const RE2 re("^[A-Za-z0-9_-]{1,64}$");
  return re;
}
const RE2& slugPattern() {
  static const RE2 re("^[a-z0-9][a-z0-9_-]{0,63}$");
  return re;
}
const RE2& semverPattern() {
  static const RE2 re("^[0-9A-Za-z][0-9A-Za-z.+_-]{0,63}$");
  return re;
}
const RE2& platformPattern() {
  static const RE2 re("^[a-z0-9]+/[a-z0-9]+$");
  return re;
}

// Unicode format characters (general category Cf).
bool isFormatRune(char32_t r) {
  static constexpr std::pair<char32_t, char32_t> kRanges[] = {
      {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
      {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
      {0x200B, 0x200F},   {0x202A, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
      {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
      {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
      {0xE0020, 0xE007F},
  };
  for (auto [lo, hi] : kRanges) {
    if (r >= lo && r <= hi) return true;
  }
  return false;
}

base::Result<system_clock::time_point> readAppTime(const nlohmann::json& v) {
  if (v.is_null()) return base::fail("a date is required");
  if (v.is_number()) {
    const double seconds = v.get<double>();
    if (!(seconds > 0) || seconds > 1e11) return base::fail("not a date");
    return system_clock::time_point(std::chrono::seconds(static_cast<int64_t>(seconds)));
  }
  if (!v.is_string()) return base::fail("not a date");
  std::string text(base::trimSpace(v.get<std::string>()));
  if (auto t = base::parseRfc3339(text)) return *t;
  // A date and a time without a zone, read as UTC.
  if (text.size() >= 19 && (text[10] == 'T' || text[10] == ' ')) {
    text[10] = 'T';
    const char last = text.back();
    if (last >= '0' && last <= '9') {
      if (auto t = base::parseRfc3339(text + "Z")) return *t;
    }
  }
  return base::fail("not a date");
}

base::Status readText(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return base::fail(std::string("\"") + key + "\" is not a text");
  out = it->get<std::string>();
  return {};
}

base::Status readInt(const nlohmann::json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_number_integer()) return base::fail(std::string("\"") + key + "\" is not an integer");
  out = it->get<int64_t>();
  return {};
}

base::Status readObject(const nlohmann::json& obj, const char* key, const nlohmann::json*& out) {
  static const nlohmann::json kEmpty = nlohmann::json::object();
  out = &kEmpty;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_object()) return base::fail(std::string("\"") + key + "\" is not an object");
  out = &*it;
  return {};
}

base::Result<appManifest> decodeManifest(std::string_view payload) {
  auto parsed = nlohmann::json::parse(payload, nullptr, false);
  if (parsed.is_discarded()) return base::fail("the payload is not JSON");
  if (!parsed.is_object()) return base::fail("the payload is not an object");
  appManifest m;
  const nlohmann::json *app = nullptr, *version = nullptr;
  base::Status st;
  if (!(st = readInt(parsed, "schema", m.Schema))) return std::unexpected(st.error());
  if (!(st = readObject(parsed, "app", app))) return std::unexpected(st.error());
  for (auto [key, field] : {std::pair{"id", &m.App.ID}, std::pair{"company_id", &m.App.CompanyID},
                            std::pair{"slug", &m.App.Slug}, std::pair{"name", &m.App.Name}}) {
    if (!(st = readText(*app, key, *field))) return std::unexpected(st.error());
  }
  if (!(st = readObject(parsed, "version", version))) return std::unexpected(st.error());
  if (!(st = readText(*version, "id", m.Version.ID))) return std::unexpected(st.error());
  if (!(st = readText(*version, "semver", m.Version.Semver))) return std::unexpected(st.error());
  if (!(st = readInt(parsed, "assigned_port", m.AssignedPort))) return std::unexpected(st.error());
  if (auto it = parsed.find("permissions"); it != parsed.end()) m.Permissions = it->dump();
  if (auto it = parsed.find("artifacts"); it != parsed.end() && !it->is_null()) {
    if (!it->is_array()) return base::fail("\"artifacts\" is not a list");
    for (const auto& a : *it) {
      if (!a.is_object()) return base::fail("an artifact is not an object");
      appArtifact art;
      if (!(st = readText(a, "platform", art.Platform))) return std::unexpected(st.error());
      if (!(st = readText(a, "path", art.Path))) return std::unexpected(st.error());
      if (!(st = readText(a, "sha256", art.SHA256))) return std::unexpected(st.error());
      if (!(st = readInt(a, "size", art.Size))) return std::unexpected(st.error());
      m.Artifacts.push_back(std::move(art));
    }
  }
  for (auto [key, field] :
       {std::pair{"published_at", &m.PublishedAt}, std::pair{"expires", &m.Expires}}) {
    auto it = parsed.find(key);
    if (it == parsed.end()) continue;
    auto t = readAppTime(*it);
    if (!t) return std::unexpected(t.error());
    *field = *t;
  }
  return m;
}

bool isHex32(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::vector<std::string_view> splitOn(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    out.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return out;
    start = at + 1;
  }
}

}  // namespace

bool isAppID(std::string_view text) { return RE2::FullMatch(text, idPattern()); }
bool isAppSlug(std::string_view text) { return RE2::FullMatch(text, slugPattern()); }
bool isAppSemver(std::string_view text) { return RE2::FullMatch(text, semverPattern()); }

base::Error appManifestError(std::string code, std::string msg) {
  return base::Error(std::move(msg), std::move(code));
}

base::Result<appManifest> verifyAppManifest(std::string_view body,
                                            const std::vector<std::string>& keys,
                                            system_clock::time_point now,
                                            std::string_view companyID, std::string_view platform) {
  auto refuse = [](const char* code, std::string msg) {
    return std::unexpected(appManifestError(code, std::move(msg)));
  };
  if (platform.empty()) platform = kAppPlatform;
  if (keys.empty()) {
    return refuse("no_key",
                  "This version of Nimbrook Rizodiv has no app signing key, so it cannot install "
                  "apps. Update Nimbrook Rizodiv.");
  }
  if (body.size() > kMaxManifestBytes) {
    return refuse("too_large", "The app manifest is larger than 64 KiB.");
  }
  auto envelope = nlohmann::json::parse(body, nullptr, false);
  const bool shaped = !envelope.is_discarded() && envelope.is_object() &&
                      (!envelope.contains("payload") || envelope["payload"].is_string() ||
                       envelope["payload"].is_null()) &&
                      (!envelope.contains("signature") || envelope["signature"].is_string() ||
                       envelope["signature"].is_null());
  if (!shaped) return refuse("bad_envelope", "The app manifest is not a signed envelope.");
  auto payload = base::base64Decode(base::jsonString(envelope, "payload"));
  if (!payload) return refuse("bad_envelope", "The app manifest payload is not valid.");
  auto signature = base::base64Decode(base::jsonString(envelope, "signature"));
  if (!signature) return refuse("bad_envelope", "The app manifest signature is not valid.");
  bool verified = false;
  for (const auto& key : keys) {
    if (key.size() != 32) continue;
    if (base::ed25519Verify(key, *payload, *signature)) {
      verified = true;
      break;
    }
  }
  if (!verified) return refuse("bad_signature", "The app manifest is not signed by Nimbrook.");
  auto m = decodeManifest(*payload);
  if (!m) {
    return refuse("bad_manifest", "The app manifest could not be read: " + m.error().message());
  }
  if (m->Schema != 1) {
    return refuse("unsupported_schema",
                  "This app manifest has a format this version of Nimbrook Rizodiv does not know. "
                  "Update Nimbrook Rizodiv.");
  }
  if (auto st = checkAppManifestFields(*m, now); !st) return std::unexpected(st.error());
  if (companyID.empty() || companyID != m->App.CompanyID) {
    return refuse("company_mismatch",
                  "This app belongs to another company than the one this computer is signed in "
                  "to.");
  }
  for (const auto& a : m->Artifacts) {
    if (a.Platform == platform) return *m;
  }
  return refuse("no_platform",
                base::sprintf("This app has no build for this computer (%s).", platform));
}

base::Status checkAppManifestFields(appManifest& m, system_clock::time_point now) {
  auto refuse = [](const char* code, std::string msg) {
    return std::unexpected(appManifestError(code, std::move(msg)));
  };
  if (!RE2::FullMatch(m.App.ID, idPattern()) || !RE2::FullMatch(m.App.CompanyID, idPattern()) ||
      !RE2::FullMatch(m.Version.ID, idPattern())) {
    return refuse("bad_manifest", "The app manifest has an invalid id.");
  }
  if (!RE2::FullMatch(m.App.Slug, slugPattern())) {
    return refuse("bad_manifest", "The app manifest has an invalid app name.");
  }
  const std::string cleaned = cleanAppName(m.App.Name);
  if (base::countRunes(m.App.Name) > kMaxNameRunes || cleaned.empty()) {
    return refuse("bad_manifest", "The app manifest has an invalid display name.");
  }
  m.App.Name = cleaned;
  if (!RE2::FullMatch(m.Version.Semver, semverPattern())) {
    return refuse("bad_manifest", "The app manifest has an invalid version.");
  }
  if (m.AssignedPort < kMinAppPort || m.AssignedPort > kMaxAppPort) {
    return refuse("bad_manifest",
                  base::sprintf("The app manifest assigns a port outside the range apps use (%d-%d).",
                                kMinAppPort, kMaxAppPort));
  }
  if (m.AssignedPort == kBuiltinLocalPort) {
    return refuse("bad_manifest",
                  uiString("en", "apps.port_reserved", {{"port", std::to_string(m.AssignedPort)}}));
  }
  const system_clock::time_point zero{};
  if (m.PublishedAt == zero || m.Expires == zero) {
    return refuse("bad_manifest", "The app manifest has no dates.");
  }
  if (!(m.Expires > now)) {
    return refuse("expired", "The app manifest has expired. Ask for the app to be published again.");
  }
  if (m.PublishedAt > now + kMaxPublishedAhead || !(m.Expires > m.PublishedAt) ||
      m.Expires - m.PublishedAt > kMaxValidity) {
    return refuse("bad_dates", "The app manifest has invalid dates.");
  }
  if (m.Artifacts.empty() || m.Artifacts.size() > kMaxArtifacts) {
    return refuse("bad_artifact", "The app manifest lists no usable builds.");
  }
  std::set<std::string> platforms;
  for (const auto& a : m.Artifacts) {
    if (!RE2::FullMatch(a.Platform, platformPattern()) || !platforms.insert(a.Platform).second) {
      return refuse("bad_artifact", "The app manifest lists an invalid or repeated platform.");
    }
    if (!artifactPathUnderVersion(a.Platform, a.Path, a.SHA256, a.Size, m)) {
      return refuse("bad_artifact",
                    "A build in the app manifest points outside the version it belongs to.");
    }
    if (!isHex32(a.SHA256)) {
      return refuse("bad_artifact", "A build in the app manifest has an invalid checksum.");
    }
    if (a.Size < 1 || a.Size > kMaxArtifactBytes) {
      return refuse("bad_artifact", "A build in the app manifest has an invalid size.");
    }
  }
  return {};
}

bool artifactPathUnderVersion(std::string_view platform, std::string_view path,
                              std::string_view digest, int64_t size, const appManifest& m) {
  (void)digest;
  (void)size;
  if (path.empty() || path.front() == '/' || path.find('\\') != std::string_view::npos ||
      path.find('\0') != std::string_view::npos) {
    return false;
  }
  for (std::string_view seg : splitOn(path, '/')) {
    if (seg.empty() || seg == "." || seg == "..") return false;
  }
  const std::string versionFolder = m.App.CompanyID + "/" + m.App.ID + "/" + m.Version.ID + "/";
  return path.starts_with(versionFolder) || path.starts_with(std::string(platform) + "/");
}

std::vector<std::string> decodeAppKeys(const std::vector<std::string_view>& texts) {
  std::vector<std::string> out;
  for (std::string_view text : texts) {
    auto key = base::base64Decode(text);
    if (text.size() != 44 || !key || key->size() != 32) {
      base::logf("apps: ignoring a signing key that is not a base64 ed25519 public key");
      continue;
    }
    out.push_back(std::move(*key));
  }
  return out;
}

std::vector<std::string> trustedAppKeys() {
  // A build given no key trusts none (and says so at install), without a log line
  // on every call.
  if (appsPublicKey().empty()) return {};
  return decodeAppKeys({appsPublicKey()});
}

std::string cleanAppName(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const base::DecodedRune r = base::decodeRune(text);
    const std::string_view bytes = text.substr(0, r.size);
    text.remove_prefix(r.size);
    if (r.codepoint < 32 || r.codepoint == 127) {
      out += ' ';
    } else if ((r.codepoint >= 128 && r.codepoint <= 159) || isFormatRune(r.codepoint) ||
               r.codepoint == 0x2028 || r.codepoint == 0x2029) {
      continue;
    } else {
      out += bytes;
    }
  }
  return localrt::serviceText(out, kMaxNameRunes);
}

bool parseAppVersion(std::string_view text, appVersion& out) {
  out = {};
  text = base::trimSpace(text);
  if (text.starts_with('v')) text.remove_prefix(1);
  if (text.starts_with('V')) text.remove_prefix(1);
  if (size_t plus = text.find('+'); plus != std::string_view::npos) text = text.substr(0, plus);
  std::string_view core = text, pre;
  bool hasPre = false;
  if (size_t dash = text.find('-'); dash != std::string_view::npos) {
    core = text.substr(0, dash);
    pre = text.substr(dash + 1);
    hasPre = true;
  }
  auto parts = splitOn(core, '.');
  if (parts.size() > kMaxVersionParts) return false;
  for (std::string_view p : parts) {
    if (!allDigits(p)) return false;
    while (p.size() > 1 && p.front() == '0') p.remove_prefix(1);
    out.numeric.emplace_back(p);
  }
  if (hasPre) {
    for (std::string_view id : splitOn(pre, '.')) {
      if (id.empty()) return false;
      for (char c : id) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
      }
      out.pre.emplace_back(id);
    }
  }
  return true;
}

int compareDigits(std::string_view a, std::string_view b) {
  while (!a.empty() && a.front() == '0') a.remove_prefix(1);
  while (!b.empty() && b.front() == '0') b.remove_prefix(1);
  if (a.empty()) a = "0";
  if (b.empty()) b = "0";
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

versionOrder compareAppVersions(std::string_view a, std::string_view b) {
  appVersion va, vb;
  if (!parseAppVersion(a, va) || !parseAppVersion(b, vb)) return {0, false};
  const size_t n = std::max(va.numeric.size(), vb.numeric.size());
  for (size_t i = 0; i < n; ++i) {
    const std::string_view x = i < va.numeric.size() ? std::string_view(va.numeric[i]) : "0";
    const std::string_view y = i < vb.numeric.size() ? std::string_view(vb.numeric[i]) : "0";
    if (int c = compareDigits(x, y); c != 0) return {c, true};
  }
  if (va.pre.empty() || vb.pre.empty()) {
    if (va.pre.empty() && vb.pre.empty()) return {0, true};
    return {va.pre.empty() ? 1 : -1, true};
  }
  for (size_t i = 0; i < std::min(va.pre.size(), vb.pre.size()); ++i) {
    const std::string& x = va.pre[i];
    const std::string& y = vb.pre[i];
    const bool dx = allDigits(x), dy = allDigits(y);
    int c = 0;
    if (dx && dy) {
      c = compareDigits(x, y);
    } else if (dx) {
      c = -1;
    } else if (dy) {
      c = 1;
    } else {
      c = x.compare(y) < 0 ? -1 : (x.compare(y) > 0 ? 1 : 0);
    }
    if (c != 0) return {c, true};
  }
  if (va.pre.size() == vb.pre.size()) return {0, true};
  return {va.pre.size() < vb.pre.size() ? -1 : 1, true};
}

}  // namespace rizodiv::apps
