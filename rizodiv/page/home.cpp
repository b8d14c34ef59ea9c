// The methods of the home view: connection, folders, activity, protection switches.
#include <memory>
#include <string>
#include <vector>

#include "platform/dialogs.h"
#include "rizodiv/activity_log.h"
#include "rizodiv/app.h"
#include "rizodiv/cloud_lane.h"
#include "rizodiv/dispatcher.h"
#include "rizodiv/page/bindings.h"
#include "rizodiv/platform_services.h"
#include "rizodiv/screen/thumbs.h"
#include "rizodiv/ui_events.h"
#include "rizodiv/webhost/frontend.h"

namespace rizodiv::page {

namespace {

using Json = nlohmann::json;

// The folder picker is the window's own folder dialog, so that it opens over the
// window that asked (and tests can script it like every other dialog of the window).
class WindowFolderDialog final : public platform::Dialogs {
 public:
  explicit WindowFolderDialog(webhost::RuntimeContextPtr window) : window_(std::move(window)) {}
  base::Result<std::string> chooseFolder(const std::string& title) override {
    webhost::FileDialogOptions options;
    options.title = title;
    return window_->frontend->openDirectoryDialog(options);
  }

 private:
  webhost::RuntimeContextPtr window_;
};

base::Result<std::string> selectFolder(App& app) {
  auto window = app.windowContext();
  if (!window || !window->frontend) return SelectFolders(nullptr);
  WindowFolderDialog dialog(std::move(window));
  return SelectFolders(&dialog);
}

}  // namespace

void bindHomeMethods(webhost::Bindings& b, const std::shared_ptr<App>& app) {
  b.bind("GetStatus", [app](const Json&) -> base::Result<Json> { return GetStatus(*app); });
  b.bind("GetStats", [app](const Json&) -> base::Result<Json> {
    return Json(toJson(GetStats(*app)));
  });
  b.bind("GetLogs", [app](const Json&) -> base::Result<Json> {
    Json rows = Json::array();
    for (const auto& e : GetLogs(*app)) rows.push_back(Json(toJson(e)));
    return rows;
  });
  b.bind("GetCommonFolders", [](const Json&) -> base::Result<Json> { return GetCommonFolders(); });

  // The token is always the program's own: the page passes "" and a text here
  // only matters to callers that sign in with it.
  b.bind("Connect", [app](const Json& args) -> base::Result<Json> {
    auto server = stringArg(args, 0, "Connect");
    if (!server) return base::fail(server.error());
    auto folders = stringListArg(args, 1, "Connect");
    if (!folders) return base::fail(folders.error());
    auto token = stringArg(args, 2, "Connect");
    if (!token) return base::fail(token.error());
    return Connect(*app, *server, *folders, *token);
  });
  b.bind("Disconnect", [app](const Json&) -> base::Result<Json> {
    Disconnect(*app);
    return nullptr;
  });
  b.bind("SelectFolders", [app](const Json&) -> base::Result<Json> {
    auto chosen = selectFolder(*app);
    if (!chosen) return base::fail(chosen.error());
    return *chosen;
  });
  b.bind("RevealFolder", [app](const Json& args) -> base::Result<Json> {
    auto path = stringArg(args, 0, "RevealFolder");
    if (!path) return base::fail(path.error());
    return platformServices().RevealFolder(
        *path, [&app](const std::string& p) { return isAllowed(*app, p); });
  });
  b.bind("ThumbDataURL", [](const Json& args) -> base::Result<Json> {
    auto path = stringArg(args, 0, "ThumbDataURL");
    if (!path) return base::fail(path.error());
    return screen::ThumbDataURL(*path);
  });
  b.bind("GetActivityCursor",
         [app](const Json&) -> base::Result<Json> { return GetActivityCursor(*app); });
}

}  // namespace rizodiv::page
