// The methods of the home view: connection, folders, activity, protection switches.
#include "rizodiv/activity_log.h"
#include "rizodiv/app.h"
#include "rizodiv/page/bindings.h"
#include "rizodiv/platform_services.h"
#include "rizodiv/ui_events.h"

namespace rizodiv::page {

void bindHomeMethods(webhost::Bindings& b, const std::shared_ptr<App>& app) {
  using Json = nlohmann::json;
  b.bind("GetStatus", [app](const Json&) -> base::Result<Json> { return GetStatus(*app); });
  b.bind("GetStats", [app](const Json&) -> base::Result<Json> { return Json::parse(toJson(GetStats(*app)).dump()); });
  b.bind("GetLogs", [app](const Json&) -> base::Result<Json> {
    Json rows = Json::array();
    for (const auto& e : GetLogs(*app)) rows.push_back(Json::parse(toJson(e).dump()));
    return rows;
  });
  b.bind("GetCommonFolders", [](const Json&) -> base::Result<Json> { return GetCommonFolders(); });
}

}  // namespace rizodiv::page
