// The SSH connections configured on this computer, as the cloud portal sees
// them: the client configuration (with its includes) resolved for each literal
// alias the way the client would for the directives we understand, whether the
// alias can be imported, and the import of keys and known-hosts lines. Every
// file is read through a handle confined to the ".ssh" folder; nothing is written.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace rizodiv {
class App;
}
namespace rizodiv::webhost {
class Frontend;
}

namespace rizodiv::files {

inline constexpr char kSSHReasonProxy[] = "proxy_unsupported";
inline constexpr char kSSHReasonDynamic[] = "dynamic_config";
inline constexpr char kSSHReasonKeyOutside[] = "key_outside_ssh";
inline constexpr char kSSHReasonKeyUnavailable[] = "key_unavailable";
inline constexpr size_t kSSHMaxAliases = 200;
inline constexpr size_t kSSHMaxImport = 20;
inline constexpr int64_t kSSHMaxKeyBytes = 262144;

struct SSHConnection {
  std::string Alias, Host, Port, Username, IdentityFile;
  bool Importable = false;
  std::string Reason;
  bool HasKnownHosts = false;
};
nlohmann::json toJson(const SSHConnection& c);

struct SSHImportedConnection {
  std::string Alias, Host, Port, Username, PrivateKey, KnownHosts;
};
nlohmann::json toJson(const SSHImportedConnection& c);

struct sshDirective {
  std::vector<std::string> patterns;
  std::string key;  // lower case
  std::string value;
};

struct sshConfigData {
  std::vector<sshDirective> directives;
  std::vector<std::string> aliases;  // literal aliases, in order of first appearance
};

// The whole configuration under `sshDir` ("config" and its includes). A missing
// folder or "config" is an error for which `isNotExist` holds.
base::Result<sshConfigData> sshConfig(const std::string& sshDir);
// The words of one configuration line, quotes and escapes taken off.
std::vector<std::string> sshConfigWords(std::string_view line);
bool sshHostMatches(const std::vector<std::string>& patterns, const std::string& alias);
// `knownHosts` is the text of the known_hosts file (sshKnownHostsFile), read
// once for all the aliases of one discovery.
SSHConnection sshResolve(const std::string& alias, const std::string& sshDir,
                         const std::vector<sshDirective>& directives, std::string_view knownHosts);
bool sshIdentityPathAllowed(const std::string& sshDir, const std::string& path);
bool sshIdentityAvailable(const std::string& sshDir, const std::string& path);
// The text of the "known_hosts" file in `sshDir`; empty when it cannot be read.
std::string sshKnownHostsFile(const std::string& sshDir);
// The lines (at most 16, unchanged) of a known_hosts text that name the host or alias.
std::vector<std::string> sshKnownHostLines(std::string_view knownHosts, const std::string& host,
                                           const std::string& port, const std::string& alias);
// The "known_hosts" lines of `sshDir` that name the host or alias, as above.
std::vector<std::string> sshKnownHosts(const std::string& sshDir, const std::string& host,
                                       const std::string& port, const std::string& alias);
// One known-hosts entry against one name: equal, or a hashed "|1|salt|hash" entry
// whose HMAC-SHA1 of the name matches.
bool sshKnownHostMatches(std::string_view entry, std::string_view name);
bool safeSSHRelative(std::string_view name);
bool validSSHAlias(std::string_view alias);

base::Result<std::vector<SSHConnection>> sshDiscovery(const std::string& sshDir);
base::Result<std::vector<SSHImportedConnection>> sshImportSelected(
    const std::string& sshDir, const std::vector<std::string>& aliases);

// What the portal frame's gate reads of the program, taken together under the
// main mutex.
struct sshPortalState {
  // The Zodadore Zavo access of this installation is current: allowed,
  // approved, a role that reaches websites, a device id, and checked recently.
  bool websiteAllowed = false;
  // A web session of the service is held: its user record and its token.
  bool hasSession = false;
  nlohmann::json user;
  std::string token;
  // The server setting as configured (normalised by the gate).
  std::string server;
  // The origin of the local runtime's portal; empty until it was seen running.
  std::string protectedLocalOrigin;
};

// What the program holds now, read under the main mutex.
sshPortalState sshPortalStateOf(App& app);

// Whether a portal frame at `origin` may read this computer's SSH connections:
// current website access, a live web session of a signed-in user, and the
// origin is the service's own (scheme and host of the normalised server) or the
// protected local origin.
bool sshImportFrameAllowed(const sshPortalState& state, std::string_view origin,
                           base::TimePoint now);

// The gate, asked again after every slow step.
using sshGate = std::function<bool()>;

// The discovery operation in `sshDir`: {"connections"} or {"error"}.
nlohmann::json discoverSSHConnections(const sshGate& allowed, const std::string& sshDir);

// The import operation in `sshDir` after the person confirms through `window`'s
// question dialog (none: no window to ask in): {"connections"},
// {"cancelled": true} or {"error"}. `locale` "ro..." asks in Romanian.
nlohmann::json importSSHConnections(const sshGate& allowed, webhost::Frontend* window,
                                    const std::string& sshDir,
                                    const std::vector<std::string>& aliases,
                                    const std::string& locale);

}  // namespace rizodiv::files
