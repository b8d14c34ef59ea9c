// The methods of the home view: connection, folders, activity, protection switches.
#include "rizodiv/app.h"
#include "rizodiv/page/bindings.h"

namespace rizodiv::page {

void bindHomeMethods(webhost::Bindings& b, const std::shared_ptr<App>& app) {
  (void)b;
  (void)app;
}

}  // namespace rizodiv::page
