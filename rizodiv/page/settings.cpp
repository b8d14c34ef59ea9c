// The methods of the settings view and its preference switches.
#include "rizodiv/activity_log.h"
#include "rizodiv/app.h"
#include "rizodiv/app_log.h"
#include "rizodiv/config.h"
#include "rizodiv/page/bindings.h"
#include "rizodiv/updater.h"

namespace rizodiv::page {

namespace {

using Json = nlohmann::json;

}  // namespace

void bindSettingsMethods(webhost::Bindings& b, const std::shared_ptr<App>& app) {
  b.bind("GetConfig", [app](const Json&) -> base::Result<Json> { return Json(GetConfig(*app)); });
  b.bind("SetLanguage", [app](const Json& args) -> base::Result<Json> {
    auto code = stringArg(args, 0, "SetLanguage");
    if (!code) return base::fail(code.error());
    return SetLanguage(*app, *code);
  });
  b.bind("GetUpdateStatus", [app](const Json&) -> base::Result<Json> {
    return updateStatusJson(GetUpdateStatus(*app));
  });
  b.bind("SetAutoUpdate", [app](const Json& args) -> base::Result<Json> {
    auto on = boolArg(args, 0, "SetAutoUpdate");
    if (!on) return base::fail(on.error());
    return updateStatusJson(SetAutoUpdate(*app, *on));
  });
  b.bind("CheckForUpdates", [app](const Json&) -> base::Result<Json> {
    return updateStatusJson(CheckForUpdates(*app));
  });
  b.bind("InstallUpdate", [app](const Json&) -> base::Result<Json> {
    return updateStatusJson(InstallUpdate(*app));
  });
  bindSwitch(b, app, "SetReadOnly", SetReadOnly);
  bindSwitch(b, app, "SetNotify", SetNotify);
  bindSwitch(b, app, "SetRizodivLogThumbs", SetRizodivLogThumbs);
  bindSwitch(b, app, "SetAllowUnrestrictedShell", SetAllowUnrestrictedShell);
  b.bind("SetLaunchAtLogin", [app](const Json& args) -> base::Result<Json> {
    auto on = boolArg(args, 0, "SetLaunchAtLogin");
    if (!on) return base::fail(on.error());
    return SetLaunchAtLogin(*app, *on);
  });
  b.bind("IsLaunchAtLoginEnabled",
         [app](const Json&) -> base::Result<Json> { return IsLaunchAtLoginEnabled(*app); });
  b.bind("LogFilePath", [](const Json&) -> base::Result<Json> { return LogFilePath(); });
  b.bind("OpenLogFile", [](const Json&) -> base::Result<Json> { return OpenLogFile(); });
  b.bind("UILog", [](const Json& args) -> base::Result<Json> {
    auto text = stringArg(args, 0, "UILog");
    if (!text) return base::fail(text.error());
    UILog(*text);
    return nullptr;
  });
}

}  // namespace rizodiv::page
