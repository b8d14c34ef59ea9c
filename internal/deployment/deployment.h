// Which service installation this build belongs to: the service's base domain,
// the canonical server address, where signed updates are published, and the
// other host names that mean the same server. Resolved once per process from
// defaults compiled into the program and values fixed when it was built.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace deployment {

struct Config {
  // A lower-case DNS host name without scheme, port or path.
  std::string BaseDomain;
  // The canonical server: an "https" origin, kept as it was written.
  std::string SiteURL;
  // An "https" URL whose path is a clean directory ending in "/".
  std::string UpdateBaseURL;
  // Other lower-case host names of the same server.
  std::vector<std::string> ServerAliases;

  // The canonical form of a server text, so that every spelling of this
  // installation's server (the bare base domain, each alias, nothing at all)
  // is stored, compared and sent as `SiteURL`. Never fails; does not check
  // that the result is a URL.
  std::string NormalizeServer(std::string_view server) const;

  friend bool operator==(const Config&, const Config&) = default;
};

// Validates and completes the four values; `aliases` is rewritten in place to
// the resolved host names.
base::Result<Config> Resolve(std::string_view baseDomain, std::string_view siteURL,
                             std::string_view updateBaseURL, std::vector<std::string>& aliases);

// Whether `name` is an acceptable DNS host name: lower-case ASCII labels of
// letters, digits and inner hyphens, at least two of them, not an IP address.
bool validDomain(std::string_view name);

// Decodes the defaults document, applies the non-empty build-time values over
// it (`aliasesValue` "-" for no aliases, otherwise split at every ","), then
// resolves the result.
base::Result<Config> loadDeployment(std::string_view defaultsJson, std::string_view baseDomain,
                                    std::string_view siteURL, std::string_view updateBaseURL,
                                    std::string_view aliasesValue);

// The one configuration of this process, loaded on first use from the
// compiled-in defaults and build-time values; immutable and safe to read from
// any thread. A build whose values do not resolve ends the process there.
const Config& Current();

// Loads `Current` now. On a bad build it writes the reason to stderr and exits
// with status 1; meant to run from a static initialiser, before `main`.
void ensureDeploymentOrExit();

}  // namespace deployment
