// The methods of desktop control: its status and session, the person's stop,
// and the operating system's two permissions.
#include "rizodiv/app.h"
#include "rizodiv/page/bindings.h"
#include "rizodiv/screen/screen_services.h"

namespace rizodiv::page {

void bindScreenMethods(webhost::Bindings& b, const std::shared_ptr<App>& app) {
  using Json = nlohmann::json;
  b.bind("RizodivStatus",
         [app](const Json&) -> base::Result<Json> { return screen::RizodivStatus(*app); });
  b.bind("RizodivSessionState",
         [app](const Json&) -> base::Result<Json> { return screen::RizodivSessionState(*app); });
  b.bind("StopRizodivControl", [app](const Json&) -> base::Result<Json> {
    screen::StopRizodivControl(*app);
    return nullptr;
  });
  b.bind("RizodivPermissions",
         [app](const Json&) -> base::Result<Json> { return screen::RizodivPermissions(*app); });
  b.bind("RequestPermission", [app](const Json& args) -> base::Result<Json> {
    auto kind = stringArg(args, 0, "RequestPermission");
    if (!kind) return base::fail(kind.error());
    return screen::RequestPermission(*app, *kind);
  });
  b.bind("OpenPermissionPane", [app](const Json& args) -> base::Result<Json> {
    auto pane = stringArg(args, 0, "OpenPermissionPane");
    if (!pane) return base::fail(pane.error());
    return screen::OpenPermissionPane(*app, *pane);
  });
}

}  // namespace rizodiv::page
