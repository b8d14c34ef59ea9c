// Live pokes: the service's change notices carried on the cloud lane and relayed
// to the portal.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>

namespace base {
class WebSocketConn;
}

namespace rizodiv {

class App;

// A "device.bindings" on `conn` said whether the service pokes it.
void markLivePoke(App& app, const std::shared_ptr<base::WebSocketConn>& conn, bool on);
// A "live.poke" arrived on `conn`.
void onLivePoke(App& app, const std::shared_ptr<base::WebSocketConn>& conn,
                const nlohmann::json& msg);

}  // namespace rizodiv
