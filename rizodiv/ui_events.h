// Named UI events to the page, the one way every part of the program emits them,
// and the connection status the page shows.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

namespace rizodiv {

class App;

using UIEmitFn = std::function<void(const std::string&, const nlohmann::ordered_json&)>;

// An emitter holding the event sink and the window as they are now: events go to
// the sink when one is set, else to the window, else nowhere (before start-up
// stored the window every event is dropped).
UIEmitFn uiEmitter(App& app);
// Emits one event now.
void emitUI(App& app, const std::string& name, const nlohmann::ordered_json& payload);

// Events of the connection status and the activity log.
inline constexpr char kEventStatus[] = "status";
inline constexpr char kEventStats[] = "stats";
inline constexpr char kEventLog[] = "log";

inline constexpr char kStatusDisconnected[] = "disconnected";
inline constexpr char kStatusConnecting[] = "connecting";
inline constexpr char kStatusConnected[] = "connected";

// Stores the cloud lane's status ("connected" also stamps the time connected),
// wakes the portal watch and the local syncer, and emits "status" and "stats" to
// the window, also when the value did not change.
void setStatus(App& app, const std::string& status);
// Bound: the effective status.
std::string GetStatus(App& app);
// The stored status, except that it reads "connected" while the local lane is up;
// the caller holds the App mutex.
std::string effectiveStatusLocked(const App& app);

}  // namespace rizodiv
