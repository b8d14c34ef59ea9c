// The methods of the local runtime's card: its view with the sync settings and
// status, starting and stopping it, its power saving, the sync settings, the
// set-aside of a copy that belongs to another account, and the offline sign-in.
#include "rizodiv/app.h"
#include "rizodiv/local_lane.h"
#include "rizodiv/localrt/local_platform.h"
#include "rizodiv/localrt/local_services.h"
#include "rizodiv/page/bindings.h"

namespace rizodiv::page {

namespace {

using Json = nlohmann::json;

// No argument in, a sentence (or "") out.
void bindLocalAction(webhost::Bindings& b, const std::shared_ptr<App>& app, std::string_view name,
                     std::string (*act)(App&)) {
  b.bind(name, [app, act](const Json&) -> base::Result<Json> { return act(*app); });
}

}  // namespace

void bindLocalMethods(webhost::Bindings& b, const std::shared_ptr<App>& app) {
  b.bind("LocalNimbrook", [app](const Json&) -> base::Result<Json> {
    return localrt::toJson(localrt::LocalNimbrook(*app));
  });
  bindLocalAction(b, app, "StartLocalNimbrook", localrt::StartLocalNimbrook);
  bindLocalAction(b, app, "StopLocalNimbrook", localrt::StopLocalNimbrook);
  bindLocalAction(b, app, "SetAsideLocalCopy", localrt::SetAsideLocalCopy);
  b.bind("SetLocalPowerSaving", [app](const Json& args) -> base::Result<Json> {
    auto mode = stringArg(args, 0, "SetLocalPowerSaving");
    if (!mode) return base::fail(mode.error());
    return localrt::SetLocalPowerSaving(*app, *mode);
  });
  b.bind("SetSyncFileLimit", [app](const Json& args) -> base::Result<Json> {
    auto mb = intArg(args, 0, "SetSyncFileLimit");
    if (!mb) return base::fail(mb.error());
    return localrt::SetSyncFileLimit(*app, *mb);
  });
  bindSwitch(b, app, "SetLocalAutoStart", localrt::SetLocalAutoStart);
  bindSwitch(b, app, "SetSyncWaitForWiFi", localrt::SetSyncWaitForWiFi);
  bindSwitch(b, app, "SetSyncLive", localrt::SetSyncLive);
  bindSwitch(b, app, "SetForceOffline", localrt::SetForceOffline);
  b.bind("ApproveLargeSync", [app](const Json&) -> base::Result<Json> {
    localrt::ApproveLargeSync(*app);
    return nullptr;
  });
  b.bind("LocalSignIn", [app](const Json&) -> base::Result<Json> {
    return localrt::toJson(localrt::LocalSignIn(*app));
  });
  b.bind("LastConversationPath", [app](const Json&) -> base::Result<Json> {
    return localrt::LastConversationPath(*app);
  });
  b.bind("LocalLaneConnected", [app](const Json&) -> base::Result<Json> {
    return LocalLaneConnected(*app);
  });
}

}  // namespace rizodiv::page
