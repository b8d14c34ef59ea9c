#include "rizodiv/app_data.h"

#include "platform/paths.h"

namespace rizodiv {

std::string appDataDir() { return platform::programDataDir(); }

}  // namespace rizodiv
