// The methods of the settings view and its preference switches.
#include "rizodiv/app.h"
#include "rizodiv/page/bindings.h"

namespace rizodiv::page {

void bindSettingsMethods(webhost::Bindings& b, const std::shared_ptr<App>& app) {
  (void)b;
  (void)app;
}

}  // namespace rizodiv::page
