// The lane writer's socket over a real websocket connection.
#pragma once

#include <memory>

#include "base/websocket.h"
#include "rizodiv/lane_writer.h"

namespace rizodiv {

std::shared_ptr<laneSocket> newWebSocketLaneSocket(std::shared_ptr<base::WebSocketConn> conn);

}  // namespace rizodiv
