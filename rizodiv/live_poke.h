// Live pokes: the service's change notices carried on the cloud lane and relayed
// to the portal.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace base {
class WebSocketConn;
}

namespace rizodiv {

class App;

// The page's answer: whether the channel is up, the portal origin pokes are
// meant for, and the capabilities ("caps" is null while down).
struct LivePokeState {
  bool Up = false;
  std::string Origin;
  std::optional<std::vector<std::string>> Caps;
};
nlohmann::json toJson(const LivePokeState& state);

// A "device.bindings" on `conn` said whether the service pokes it.
void markLivePoke(App& app, const std::shared_ptr<base::WebSocketConn>& conn, bool on);
// A "live.poke" arrived on `conn`.
void onLivePoke(App& app, const std::shared_ptr<base::WebSocketConn>& conn,
                const nlohmann::json& msg);
// Emits "live:state" when "up" changed since it was last said.
void noteLivePokeState(App& app);
LivePokeState LivePokeStatus(App& app);

// "scheme://host[:port]" of the signed-in server's portal, or "". Needs app.mu.
std::string portalOriginLocked(const App& app);
// The message's texts under `key` matching `pattern`, without repeats, at most 16.
std::vector<std::string> livePokeList(const nlohmann::json& msg, const std::string& key,
                                      bool (*pattern)(std::string_view));
// The "live:poke" payload, or nothing when it names nothing.
std::optional<nlohmann::ordered_json> livePokePayload(const nlohmann::json& msg,
                                                      const std::string& origin);

}  // namespace rizodiv
