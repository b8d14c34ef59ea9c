#include "rizodiv/permissions/catalog.h"

namespace rizodiv::permissions {

nlohmann::json SecurityCatalog(App& app) {
  (void)app;
  // The catalogue's kinds and texts are not built in yet: the page shows an empty
  // list rather than entries that no grant would match.
  return nlohmann::json::array();
}

}  // namespace rizodiv::permissions
