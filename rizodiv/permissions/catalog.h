// The grant catalogue the page shows in its security view.
#pragma once

#include <nlohmann/json.hpp>

namespace rizodiv {
class App;
}

namespace rizodiv::permissions {

// Bound: the catalogue as a list of {"kind", "label", "description", "risk"}, in
// catalogue order.
nlohmann::json SecurityCatalog(App& app);

}  // namespace rizodiv::permissions
