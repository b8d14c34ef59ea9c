// The methods of the permission prompt and the live overrides.
#include "rizodiv/app.h"
#include "rizodiv/page/bindings.h"

namespace rizodiv::page {

void bindPermissionMethods(webhost::Bindings& b, const std::shared_ptr<App>& app) {
  (void)b;
  (void)app;
}

}  // namespace rizodiv::page
