#include "rizodiv/live_poke.h"

namespace rizodiv {

// No portal frame takes pokes in this build, so the channel is never up.
void markLivePoke(App& app, const std::shared_ptr<base::WebSocketConn>& conn, bool on) {
  (void)app, (void)conn, (void)on;
}

void onLivePoke(App& app, const std::shared_ptr<base::WebSocketConn>& conn,
                const nlohmann::json& msg) {
  (void)app, (void)conn, (void)msg;
}

}  // namespace rizodiv
