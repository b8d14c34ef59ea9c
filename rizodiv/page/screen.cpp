// The methods of desktop control: its status and session, the person's stop,
// the operating system's two permissions, and the in-window live view.
#include "base/log.h"
#include "rizodiv/app.h"
#include "rizodiv/entry.h"
#include "rizodiv/page/bindings.h"
#include "rizodiv/screen/screen_services.h"

namespace rizodiv::page {

namespace {

// Starting the program again is how a bundled program picks up a permission granted
// while it ran; a program outside a bundle (every one on Linux) is not restarted.
void Relaunch() {
  auto exe = appExecutable();
  if (!exe) {
    base::logf("relaunch: cannot resolve the executable: %v", exe.error().message());
    return;
  }
  if (exe->find(".app/Contents/MacOS/") == std::string::npos) {
    base::logf("relaunch: %q is not inside a .app bundle; not relaunching", *exe);
  }
}

}  // namespace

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
  b.bind("Relaunch", [](const Json&) -> base::Result<Json> {
    Relaunch();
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
  b.bind("LocalScreencastOpen", [app](const Json& args) -> base::Result<Json> {
    auto machine = stringArg(args, 0, "LocalScreencastOpen");
    if (!machine) return base::fail(machine.error());
    return screen::LocalScreencastOpen(*app, *machine);
  });
  b.bind("LocalScreencastSend", [app](const Json& args) -> base::Result<Json> {
    auto data = stringArg(args, 0, "LocalScreencastSend");
    if (!data) return base::fail(data.error());
    screen::LocalScreencastSend(*app, *data);
    return nullptr;
  });
  b.bind("LocalScreencastClose", [app](const Json&) -> base::Result<Json> {
    screen::LocalScreencastClose(*app);
    return nullptr;
  });
}

}  // namespace rizodiv::page
