// The methods of the sign-in and pairing.
#include "rizodiv/app.h"
#include "rizodiv/page/bindings.h"

namespace rizodiv::page {

void bindAccountMethods(webhost::Bindings& b, const std::shared_ptr<App>& app) {
  (void)b;
  (void)app;
}

}  // namespace rizodiv::page
