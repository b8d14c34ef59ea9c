// The lanes to the service, as the shell starts and ends them.
#pragma once

namespace rizodiv {

class App;

// Starts the cloud lane loop with the stored token.
void startTunnel(App& app);
// Ends the cloud lane loop and closes its connection; harmless when none runs.
void Disconnect(App& app);
// Closes the local lane; harmless when none is open.
void closeLocalLane(App& app);

}  // namespace rizodiv
