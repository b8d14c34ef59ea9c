// The methods of the settings section on local models.
#include "rizodiv/app.h"
#include "rizodiv/localrt/ollama_models.h"
#include "rizodiv/page/bindings.h"

namespace rizodiv::page {

void bindLocalModelMethods(webhost::Bindings& b, const std::shared_ptr<App>& app) {
  using Json = nlohmann::json;
  b.bind("LocalModels", [app](const Json&) -> base::Result<Json> {
    return localrt::toJson(localrt::LocalModels(*app));
  });
  b.bind("PullLocalModel", [app](const Json& args) -> base::Result<Json> {
    auto name = stringArg(args, 0, "PullLocalModel");
    if (!name) return base::fail(name.error());
    return localrt::PullLocalModel(*app, *name);
  });
  b.bind("CancelLocalModelPull", [app](const Json&) -> base::Result<Json> {
    localrt::CancelLocalModelPull(*app);
    return nullptr;
  });
  b.bind("DeleteLocalModel", [app](const Json& args) -> base::Result<Json> {
    auto name = stringArg(args, 0, "DeleteLocalModel");
    if (!name) return base::fail(name.error());
    return localrt::DeleteLocalModel(*app, *name);
  });
  b.bind("OpenOllamaDownload", [app](const Json&) -> base::Result<Json> {
    localrt::OpenOllamaDownload(*app);
    return nullptr;
  });
}

}  // namespace rizodiv::page
