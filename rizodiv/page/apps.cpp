// The methods of the Apps view: the list of local apps and what the person may do
// with one (switch it, remove it, read its log, allow its install, open its folder).
#include "rizodiv/app.h"
#include "rizodiv/apps/apps_runtime.h"
#include "rizodiv/apps/apps_services.h"
#include "rizodiv/page/bindings.h"

namespace rizodiv::page {

namespace {

using Json = nlohmann::json;

// One app id in, a sentence (or "") out.
void bindAppAction(webhost::Bindings& b, const std::shared_ptr<App>& app, std::string_view name,
                   std::string (*act)(App&, const std::string&)) {
  b.bind(name, [app, act, name = std::string(name)](const Json& args) -> base::Result<Json> {
    auto id = stringArg(args, 0, name);
    if (!id) return base::fail(id.error());
    return act(*app, *id);
  });
}

}  // namespace

void bindAppsMethods(webhost::Bindings& b, const std::shared_ptr<App>& app) {
  b.bind("ListApps", [app](const Json&) -> base::Result<Json> {
    return Json(apps::toJson(apps::ListApps(*app)));
  });
  b.bind("SetAppEnabled", [app](const Json& args) -> base::Result<Json> {
    auto id = stringArg(args, 0, "SetAppEnabled");
    if (!id) return base::fail(id.error());
    auto on = boolArg(args, 1, "SetAppEnabled");
    if (!on) return base::fail(on.error());
    return apps::SetAppEnabled(*app, *id, *on);
  });
  b.bind("AppLogs", [app](const Json& args) -> base::Result<Json> {
    auto id = stringArg(args, 0, "AppLogs");
    if (!id) return base::fail(id.error());
    auto n = intArg(args, 1, "AppLogs");
    if (!n) return base::fail(n.error());
    return Json(apps::AppLogs(*app, *id, *n));
  });
  bindAppAction(b, app, "UninstallApp", apps::UninstallApp);
  bindAppAction(b, app, "OfferAppConsent", apps::OfferAppConsent);
  bindAppAction(b, app, "OpenAppFolder", apps::OpenAppFolder);
}

}  // namespace rizodiv::page
