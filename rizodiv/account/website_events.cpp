#include "rizodiv/account/website_events.h"

#include <algorithm>
#include <charconv>
#include <mutex>

#include "base/hash.h"
#include "base/json.h"
#include "base/private_file.h"
#include "base/strings.h"
#include "internal/deployment/deployment.h"
#include "rizodiv/account/account.h"
#include "rizodiv/account/fingerprint.h"
#include "rizodiv/account/website_policy.h"
#include "rizodiv/app.h"
#include "rizodiv/app_data.h"
#include "rizodiv/service_api.h"
#include "rizodiv/token_claims.h"
#include "rizodiv/ui_events.h"

namespace rizodiv::account {

std::string websiteEventsAccountKey(std::string_view server, std::string_view token) {
  std::string material = deployment::Current().NormalizeServer(server);
  material.push_back('\0');
  const tokenClaims claims = decodeTokenClaims(token);
  material += claims.Sub.empty() ? std::string(token) : claims.Sub;
  return base::hexLower(base::sha256(material));
}

websiteEventOrigin websiteEventOriginLocked(const App& app) {
  return websiteEventOrigin{
      .Server = app.server,
      .Token = app.token,
      .Key = websiteEventsAccountKey(app.server, app.token.view()),
      .Generation = app.websiteEventsGeneration,
  };
}

bool websiteEventOriginCurrentLocked(const App& app, const websiteEventOrigin& origin) {
  if (origin.Token.empty() || app.token.empty()) return false;
  return origin.Server == app.server && origin.Generation == app.websiteEventsGeneration &&
         origin.Key == websiteEventsAccountKey(app.server, app.token.view());
}

websiteEventOrigin captureWebsiteEventOrigin(App& app) {
  std::lock_guard lock(app.mu);
  return websiteEventOriginLocked(app);
}

bool websiteEventOriginCurrent(App& app, const websiteEventOrigin& origin) {
  std::lock_guard lock(app.mu);
  return websiteEventOriginCurrentLocked(app, origin);
}

std::string websiteEventsKey(App& app) {
  auto [server, token] = serverAndToken(app);
  return websiteEventsAccountKey(server, token);
}

namespace {

constexpr size_t kSeenKept = 128;
constexpr size_t kEventsFileLimit = 8 << 20;

// Serialises every read-modify-write of the events file.
std::mutex& eventsMu() {
  static std::mutex mu;
  return mu;
}

websiteEventProgress progressFromJson(const nlohmann::json& doc) {
  websiteEventProgress p;
  if (!doc.is_object()) return p;
  p.after = base::jsonInt64(doc, "after").value_or(0);
  if (auto seen = doc.find("seen"); seen != doc.end() && seen->is_array()) {
    for (const auto& id : *seen) {
      if (auto n = base::jsonWholeNumber(id)) p.seen.push_back(*n);
    }
  }
  if (auto unread = doc.find("unread"); unread != doc.end() && unread->is_array()) {
    for (const auto& event : *unread) {
      if (event.is_object()) p.unread.push_back(event);
    }
  }
  if (auto resolved = doc.find("resolved"); resolved != doc.end() && resolved->is_object()) {
    for (const auto& [device, id] : resolved->items()) {
      if (auto n = base::jsonWholeNumber(id)) p.resolved[device] = *n;
    }
  }
  return p;
}

nlohmann::json progressToJson(const websiteEventProgress& p) {
  nlohmann::json doc = {{"after", p.after}, {"seen", p.seen}};
  if (!p.unread.empty()) doc["unread"] = p.unread;
  if (!p.resolved.empty()) doc["resolved"] = p.resolved;
  return doc;
}

std::string eventDevice(const nlohmann::json& event) { return base::jsonString(event, "device_id"); }

bool isDecision(const std::string& kind) {
  return kind == "approved" || kind == "denied" || kind == "revoked";
}

// Applies `change` to the progress of `key` and writes the file; the caller holds
// the events lock.
template <typename Change>
void editProgressLocked(const std::string& key, Change change) {
  auto all = readWebsiteEventsProgress();
  change(all[key]);
  writeWebsiteEventsProgress(all);
}

}  // namespace

std::string websiteEventsPath() {
  const std::string dir = appDataDir();
  return dir.empty() ? std::string() : dir + "/website-events.json";
}

std::map<std::string, websiteEventProgress> readWebsiteEventsProgress() {
  std::map<std::string, websiteEventProgress> all;
  const std::string path = websiteEventsPath();
  if (path.empty()) return all;
  auto text = base::readFileCapped(path, kEventsFileLimit);
  if (!text) return all;
  auto doc = base::parseJsonObject(*text);
  if (!doc) return all;
  for (const auto& [key, value] : doc->items()) all[key] = progressFromJson(value);
  return all;
}

void writeWebsiteEventsProgress(const std::map<std::string, websiteEventProgress>& all) {
  const std::string path = websiteEventsPath();
  if (path.empty()) return;
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [key, p] : all) doc[key] = progressToJson(p);
  if (auto text = base::dumpJson(doc)) (void)base::writePrivateFile(path, *text);
}

int64_t websiteEventID(const nlohmann::json& event) {
  if (!event.is_object()) return 0;
  auto id = event.find("event_id");
  if (id == event.end()) return 0;
  if (id->is_number()) return base::jsonTruncatedInt64(event, "event_id").value_or(0);
  if (id->is_string()) {
    int64_t n = 0;
    const std::string text = id->get<std::string>();
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec == std::errc() && end == text.data() + text.size()) return n;
  }
  return 0;
}

bool deliverWebsiteEventOrigin(App& app, const websiteEventOrigin& origin,
                               const nlohmann::json& event) {
  std::unique_lock session(app.grantSession);
  if (!websiteEventOriginCurrent(app, origin)) return false;
  const int64_t id = websiteEventID(event);
  const std::string device = eventDevice(event);
  const std::string kind = base::jsonString(event, "event");
  const bool decision = isDecision(kind);
  bool duplicate = false;
  bool showRequest = false;
  {
    std::lock_guard lock(eventsMu());
    auto all = readWebsiteEventsProgress();
    websiteEventProgress& p = all[origin.Key];
    duplicate = id > 0 && (id <= p.after || std::ranges::find(p.seen, id) != p.seen.end());
    if (!duplicate && id > 0) {
      if (decision && !device.empty()) {
        int64_t& newest = p.resolved[device];
        newest = std::max(newest, id);
        std::erase_if(p.unread, [&](const nlohmann::json& request) {
          return eventDevice(request) == device && websiteEventID(request) <= id;
        });
      }
      auto resolved = p.resolved.find(device);
      showRequest = kind == "requested" && (resolved == p.resolved.end() || resolved->second < id);
      if (showRequest) p.unread.push_back(event);
      p.seen.push_back(id);
      if (p.seen.size() > kSeenKept) p.seen.erase(p.seen.begin(), p.seen.end() - kSeenKept);
      writeWebsiteEventsProgress(all);
    }
  }
  if (!duplicate && showRequest) {
    emitUI(app, "website:approval-request", nlohmann::ordered_json(event));
  }
  if (!duplicate && decision) {
    closeWebsiteForRevocation(app, event);
    emitUI(app, "website:approval-resolved", nlohmann::ordered_json(event));
  }
  return true;
}

void pollWebsiteEvents(App& app, const base::ContextPtr& ctx) {
  const websiteEventOrigin origin = captureWebsiteEventOrigin(app);
  if (origin.Token.empty()) return;
  int64_t after = 0;
  {
    std::lock_guard lock(eventsMu());
    auto all = readWebsiteEventsProgress();
    if (auto it = all.find(origin.Key); it != all.end()) after = it->second.after;
  }
  nlohmann::json answer;
  const std::string path = std::string(service::kWebsiteEvents) +
                           "?fingerprint=" + base::queryEscape(deviceFingerprint()) +
                           "&after=" + std::to_string(after);
  if (!websiteRequestAt(ctx, origin.Server, origin.Token.str(), "GET", path, "", &answer)) return;
  // An answer of another shape is a failed poll: the cursor stays, so that no
  // event is skipped because its list could not be read.
  if (!answer.is_object()) return;
  int64_t last = 0;
  if (!base::readJsonInt64(answer, "last_event_id", last)) return;
  auto events = answer.find("events");
  const bool listed = events != answer.end() && !events->is_null();
  if (listed && !events->is_array()) return;
  if (listed) {
    for (const auto& event : *events) {
      if (!deliverWebsiteEventOrigin(app, origin, event)) return;
    }
  }
  std::unique_lock session(app.grantSession);
  if (!websiteEventOriginCurrent(app, origin)) return;
  std::lock_guard lock(eventsMu());
  editProgressLocked(origin.Key, [&](websiteEventProgress& p) {
    p.after = std::max(p.after, last);
    std::erase_if(p.seen, [&](int64_t id) { return id <= p.after; });
  });
}

nlohmann::json WebsiteRequests(App& app) {
  const std::string key = websiteEventsKey(app);
  std::lock_guard lock(eventsMu());
  auto all = readWebsiteEventsProgress();
  auto it = all.find(key);
  if (it == all.end() || it->second.unread.empty()) return nullptr;
  return it->second.unread;
}

void DismissWebsiteRequest(App& app, int64_t id) {
  const std::string key = websiteEventsKey(app);
  std::lock_guard lock(eventsMu());
  editProgressLocked(key, [&](websiteEventProgress& p) {
    std::erase_if(p.unread,
                  [&](const nlohmann::json& request) { return websiteEventID(request) == id; });
  });
}

void clearWebsiteNotifications(App& app) {
  const std::string key = websiteEventsKey(app);
  std::lock_guard lock(eventsMu());
  editProgressLocked(key, [](websiteEventProgress& p) { p.unread.clear(); });
}

}  // namespace rizodiv::account
