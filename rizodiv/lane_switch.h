// The lane message switch: where every message read from a lane is offered
// first. It answers pings, admits commands and routes the service's other
// messages; what it does not take, the lane's own read loop handles.
#pragma once

#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace rizodiv {

class App;
class tunnelLane;
class wsWriter;

// Offers one parsed message of `size` bytes that arrived on `lane` (none for the
// cloud lane) and is answered through `writer`. True when the switch took it.
bool handleLaneMessage(App& app, const std::shared_ptr<tunnelLane>& lane,
                       const std::shared_ptr<wsWriter>& writer, const std::string& type,
                       const nlohmann::json& msg, size_t size);

}  // namespace rizodiv
