#include "rizodiv/live_poke.h"

#include <algorithm>

#include "base/strings.h"
#include "internal/deployment/deployment.h"
#include "internal/deployment/url.h"
#include "rizodiv/app.h"
#include "rizodiv/ui_events.h"

namespace rizodiv {
namespace {

constexpr auto kFresh = std::chrono::seconds(45);
constexpr size_t kMostNames = 16;

// ^[a-z][a-z0-9_]{0,31}$
bool topicName(std::string_view s) {
  if (s.empty() || s.size() > 32 || s[0] < 'a' || s[0] > 'z') return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// ^[0-9A-Za-z_-]{1,64}$
bool idName(std::string_view s) {
  if (s.empty() || s.size() > 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

bool upLocked(const App& app) {
  return app.conn && app.cloudAcked && app.livePokeConn == app.conn &&
         app.clock->now() - app.livePokeSeen < kFresh;
}

}  // namespace

nlohmann::json toJson(const LivePokeState& state) {
  return {{"up", state.Up},
          {"origin", state.Origin},
          {"caps", state.Caps ? nlohmann::json(*state.Caps) : nlohmann::json()}};
}

std::string portalOriginLocked(const App& app) {
  auto url = deployment::parseURL(deployment::Current().NormalizeServer(app.server));
  if (!url || url->scheme.empty() || url->hostname.empty()) return {};
  std::string host = base::asciiLower(url->hostname);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  std::string origin = url->scheme + "://" + host;
  const bool defaultPort = (url->scheme == "https" && url->port == "443") ||
                           (url->scheme == "http" && url->port == "80");
  if (!url->port.empty() && !defaultPort) origin += ":" + url->port;
  return origin;
}

void markLivePoke(App& app, const std::shared_ptr<base::WebSocketConn>& conn, bool on) {
  {
    std::lock_guard lock(app.mu);
    if (!conn || conn != app.conn) return;
    if (on) {
      app.livePokeConn = conn;
      app.livePokeSeen = app.clock->now();
    } else if (app.livePokeConn == conn) {
      app.livePokeConn.reset();
    }
  }
  noteLivePokeState(app);
}

std::vector<std::string> livePokeList(const nlohmann::json& msg, const std::string& key,
                                      bool (*pattern)(std::string_view)) {
  std::vector<std::string> out;
  auto it = msg.find(key);
  if (it == msg.end() || !it->is_array()) return out;
  for (const auto& v : *it) {
    if (out.size() >= kMostNames) break;
    if (!v.is_string()) continue;
    const std::string& s = v.get_ref<const std::string&>();
    if (!pattern(s) || std::find(out.begin(), out.end(), s) != out.end()) continue;
    out.push_back(s);
  }
  return out;
}

std::optional<nlohmann::ordered_json> livePokePayload(const nlohmann::json& msg,
                                                      const std::string& origin) {
  if (!msg.is_object()) return std::nullopt;
  auto topics = livePokeList(msg, "topics", topicName);
  auto convs = livePokeList(msg, "conv_ids", idName);
  auto runs = livePokeList(msg, "run_slugs", idName);
  if (topics.empty() && convs.empty() && runs.empty()) return std::nullopt;
  auto company = msg.find("company");
  const bool goodCompany = company != msg.end() && company->is_string() &&
                           idName(company->get_ref<const std::string&>());
  return nlohmann::ordered_json{{"topics", topics},
                                {"conv_ids", convs},
                                {"run_slugs", runs},
                                {"company", goodCompany ? company->get<std::string>() : ""},
                                {"origin", origin}};
}

void onLivePoke(App& app, const std::shared_ptr<base::WebSocketConn>& conn,
                const nlohmann::json& msg) {
  std::string origin;
  {
    std::lock_guard lock(app.mu);
    if (!conn || conn != app.conn || conn != app.livePokeConn || !app.cloudAcked) return;
    app.livePokeSeen = app.clock->now();
    origin = portalOriginLocked(app);
  }
  noteLivePokeState(app);
  auto payload = livePokePayload(msg, origin);
  if (payload && !origin.empty()) emitUI(app, "live:poke", *payload);
}

void noteLivePokeState(App& app) {
  bool up, before;
  {
    std::lock_guard lock(app.mu);
    up = upLocked(app);
    before = std::exchange(app.livePokeSaid, up);
  }
  if (up != before) emitUI(app, "live:state", nlohmann::ordered_json{{"up", up}});
}

LivePokeState LivePokeStatus(App& app) {
  std::lock_guard lock(app.mu);
  LivePokeState state;
  state.Up = upLocked(app);
  state.Origin = portalOriginLocked(app);
  if (state.Up) state.Caps = std::vector<std::string>{"live_poke_v1"};
  return state;
}

}  // namespace rizodiv
