// The program's side of the local runtime: what start-up launches for it (the
// automatic start, the power watcher, the sync loop and the local lane), the
// hooks the syncer learns the account and the settings through, and the page's
// methods for the runtime and its sync settings.
#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "platform/power_state.h"
#include "rizodiv/localrt/local_runtime.h"
#include "rizodiv/localrt/sync.h"

namespace rizodiv {
class App;
}

namespace rizodiv::localrt {

inline constexpr base::Duration kPowerWatchPeriod = std::chrono::seconds(30);
inline constexpr char kChooseSyncLimit[] = "choose 0, 5, 25 or 100 MB";

// The runtime view for the page: the supervisor's view, the settings and the
// sync status.
struct LocalNimbrookPageView {
  LocalNimbrookView runtime;
  bool autoStart = true;
  SyncStatus sync;
  int64_t syncFileLimitMB = 25;
  bool syncWaitForWiFi = true;
  bool syncLive = true;
  bool forceOffline = false;
  bool netLimited = false;
};
nlohmann::json toJson(const LocalNimbrookPageView& view);

// Bound methods; those answering text give "" or the error's text.
LocalNimbrookPageView LocalNimbrook(App& app);
std::string StartLocalNimbrook(App& app);
std::string StopLocalNimbrook(App& app);
std::string SetLocalPowerSaving(App& app, const std::string& mode);
void SetLocalAutoStart(App& app, bool on);
// 0, 5, 25 or 100; anything else is refused and nothing is stored.
std::string SetSyncFileLimit(App& app, int64_t megabytes);
void SetSyncWaitForWiFi(App& app, bool on);
void SetSyncLive(App& app, bool on);
void ApproveLargeSync(App& app);
std::string SetAsideLocalCopy(App& app);
// The portal path of the latest conversation with an agent on this computer,
// or "" when there is none or the database does not answer within 3 s.
std::string LastConversationPath(App& app);
// "/app/agent/<slug>/chat?c=<id>": the slug escaped as one path segment, the
// id as a query value.
std::string conversationPath(std::string_view slug, std::string_view conversationID);

// An agent's audience in the runtime's database ("" when the agent or the
// database is missing or no answer comes within 2 s); "external" marks an
// agent from outside the account.
std::string localAgentAudience(App& app, const std::string& slug);

// Whether the computer runs on battery, when that is known.
platform::PowerReading localOnBattery();
using batteryProbe = std::function<platform::PowerReading()>;
// Tells the runtime a battery state it has not heard yet; answers the last
// value it heard (unchanged when the probe does not know or the call failed).
std::optional<bool> pushLocalSignals(App& app, const batteryProbe& probe,
                                     std::optional<bool> last);
// Every 30 s, and at once after the computer wakes from sleep, tells a running
// runtime whether the computer runs on battery; ends with `ctx`.
void localPowerWatcher(App& app, const base::ContextPtr& ctx,
                       const batteryProbe& probe = localOnBattery);

// The syncer's hooks, each reading the App afresh when called.
syncHooks localSyncHooks(App& app);
// Installs them on the syncer.
void wireSyncHooks(App& app);

// At start-up: starts an installed runtime when the person wants it started
// with the program (a failure goes to the app log only), then watches power.
void startLocalIfWanted(App& app, const base::ContextPtr& ctx);
// Runs the sync loop when a runtime is installed.
void runLocalSync(App& app, const base::ContextPtr& ctx);
// Starts the background tasks above and, when a runtime is installed now, the
// local lane; returns at once.
void startLocalPlatform(App& app, const base::ContextPtr& ctx);

}  // namespace rizodiv::localrt
