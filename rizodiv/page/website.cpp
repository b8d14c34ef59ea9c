// The cloud portal's live view of the agent's website sessions in this window.
#include "rizodiv/app.h"
#include "rizodiv/browser/website/website_viewer.h"
#include "rizodiv/page/bindings.h"

namespace rizodiv::page {

void bindWebsiteMethods(webhost::Bindings& b, const std::shared_ptr<App>& app) {
  using Json = nlohmann::json;
  // (origin, session id, operation, lease, input, scale): the page has checked the
  // kinds already; anything else still reaches the method as a refusal-worthy value.
  b.bind("LocalWebsiteView", [app](const Json& args) -> base::Result<Json> {
    std::string texts[4];
    for (size_t i = 0; i < 4; ++i) {
      auto text = stringArg(args, i, "LocalWebsiteView");
      if (!text) return base::fail(text.error());
      texts[i] = std::move(*text);
    }
    const Json input = args.size() > 4 && args[4].is_object() ? args[4] : Json::object();
    const double scale = args.size() > 5 && args[5].is_number() ? args[5].get<double>() : 1;
    return browser::website::LocalWebsiteView(*app, texts[0], texts[1], texts[2], texts[3], input,
                                              scale);
  });
}

}  // namespace rizodiv::page
