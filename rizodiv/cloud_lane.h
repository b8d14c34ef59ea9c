// The lanes to the service, as the shell starts and ends them.
#pragma once

#include <nlohmann/json.hpp>
#include <string_view>

namespace rizodiv {

// Internal key a lane sets on every command it admits from the local lane. Keys
// beginning with a NUL byte are stripped from arriving commands first, so only the
// program can set them.
inline constexpr std::string_view kLaneKey{"\0lane", 5};
// True when the command came on the local lane.
bool fromLocalLane(const nlohmann::json& cmd);

class App;

// Starts the cloud lane loop with the stored token.
void startTunnel(App& app);
// Ends the cloud lane loop and closes its connection; harmless when none runs.
void Disconnect(App& app);
// Closes the local lane; harmless when none is open.
void closeLocalLane(App& app);

}  // namespace rizodiv
