// The two app-folder answers the path rules and the grant labels ask of the apps
// subsystem, without linking that subsystem (and the program around it) into the
// screen's fuzz target. The fixture installs no app: the apps folder is where the
// program keeps it on Linux, and no grant kind is an app install.
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "internal/deployment/url.h"
#include "platform/paths.h"
#include "rizodiv/apps/apps_services.h"

namespace rizodiv::apps {

std::string appsRootDir() {
  const char* xdg = ::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && xdg[0] == '/')
    return deployment::cleanPath(std::string(xdg) + "/nimbrook/apps");
  const auto home = platform::homeDir();
  return deployment::cleanPath((home ? *home : std::string()) + "/.local/share/nimbrook/apps");
}

std::optional<std::string> appInstallSlug(std::string_view) { return std::nullopt; }

}  // namespace rizodiv::apps
