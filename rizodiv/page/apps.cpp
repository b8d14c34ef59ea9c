// The methods of the Apps view: the list of local apps and what the person may do
// with one (switch it, remove it, read its log, allow its install, open its folder),
// and the local services of the settings view, which obey the same account rules.
#include "rizodiv/app.h"
#include "rizodiv/apps/apps_runtime.h"
#include "rizodiv/apps/apps_services.h"
#include "rizodiv/localrt/local_http.h"
#include "rizodiv/localrt/local_services.h"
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

  b.bind("LocalServices", [app](const Json&) -> base::Result<Json> {
    return localrt::toJson(localrt::LocalServices(*app));
  });
  b.bind("SetLocalHTTPEnabled", [app](const Json& args) -> base::Result<Json> {
    auto on = boolArg(args, 0, "SetLocalHTTPEnabled");
    if (!on) return base::fail(on.error());
    localrt::SetLocalHTTPEnabled(*app, *on);
    return nullptr;
  });
  b.bind("SetLocalHTTPAllowed", [app](const Json& args) -> base::Result<Json> {
    auto port = intArg(args, 0, "SetLocalHTTPAllowed");
    if (!port) return base::fail(port.error());
    auto allowed = boolArg(args, 1, "SetLocalHTTPAllowed");
    if (!allowed) return base::fail(allowed.error());
    // Out-of-range values are refused by the setter itself, not cut to an int.
    const int64_t p = *port;
    const int asInt = (p < 1 || p > 65535) ? 0 : static_cast<int>(p);
    return localrt::SetLocalHTTPAllowed(*app, asInt, *allowed);
  });
}

}  // namespace rizodiv::page
