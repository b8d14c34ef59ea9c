#include "rizodiv/lane_switch.h"

namespace rizodiv {

bool handleLaneMessage(App& app, const std::shared_ptr<tunnelLane>& lane,
                       const std::shared_ptr<wsWriter>& writer, const std::string& type,
                       const nlohmann::json& msg, size_t size) {
  // No command road is built in yet: every message is left to the lane itself.
  (void)app, (void)lane, (void)writer, (void)type, (void)msg, (void)size;
  return false;
}

}  // namespace rizodiv
