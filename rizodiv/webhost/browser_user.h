// Who runs the program's browsers (the window's and the agent's). A root program's
// browsers are an ordinary user of their own in a user namespace, with their sandbox:
// the decision, its one fallback, the folders they are given and what is handed over
// to them (the certificates the person trusts) live here, for both.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/process.h"

namespace rizodiv::webhost {

// The user a root program's browser is inside its user namespace: an ordinary one.
// Outside, it is browserUserOutside().
inline constexpr int kBrowserUserInside = 1000;

// Outside their user namespace, a root program's browsers (the window's and the agent's)
// are an ordinary user of their own, which no account or group of this computer has: the
// first of a few from this one, in the range no distribution nor the service manager
// hands out (1879048192 to 2147352575). They keep none of root's rights to root's files.
inline constexpr int kFirstBrowserUserOutside = 2000000000;
// That user, chosen once; -1 when every one of them belongs to an account or a group.
// Once it is chosen, the program's loopback servers serve it (base::serveBrowserUser).
int browserUserOutside();

// Who runs a browser of this program.
struct BrowserUser {
  // >= 0 (root only): the browser's user outside its user namespace
  // (browserUserOutside), which owns its folders. -1: this program's own user.
  int outside = -1;
  // Root only, where no user namespace can be made at all: the browser runs as root,
  // which it does only with its sandbox switched off.
  bool noSandbox = false;
};

// The one rule for every browser of this program. A program that is not root runs it as
// itself. A root program runs it as the browsers' own user in a user namespace, with its
// sandbox; only where the kernel refuses to make a user namespace at all (tried here
// first) does the browser run as root without its sandbox, and the log says so, naming
// `which` browser. Any other failure is the error, and that launch ends: the browser
// never runs as root for it.
base::Result<BrowserUser> browserUserForLaunch(std::string_view which);

// The folder beside the profile `profileDir` that a root program's browser has as its
// home: what the program hands over to the browser lies there. It stays the program's
// (the browser may read it), and is made afresh at each launch.
std::string browserHomeFor(const std::string& profileDir);

// Gives `folder` and all it holds to `browserUser`.
base::Status giveToBrowserUser(const std::string& folder, int browserUser);

// Sets up `options` to run a root program's browser as `browserUser` in a user
// namespace, on `folders` (its profile first): the user gets them and all they hold,
// and reaches them whatever folder above them is closed to it. It reaches its home
// folder beside the profile too, when the program made one, without getting it.
base::Status runAsBrowserUser(base::SpawnOptions& options, int browserUser,
                              const std::vector<std::string>& folders);

// A root program's browser cannot read the person's own certificate store (~/.pki/nssdb
// of the HOME in `env`), which holds their private keys too. It gets a store of its own
// in its home folder (browserHomeFor `profileDir`), built at each launch from the
// person's certificates and their trust alone, and `env` names that home. Where that
// cannot be built, the log says so and the browser trusts only what it has built in.
void handOverTrustedCertificates(std::vector<std::string>& env, const std::string& profileDir,
                                 int browserUser);

// The value `name` has in a child's environment `env` ("NAME=value" entries), or nullopt.
std::optional<std::string> environmentValue(const std::vector<std::string>& env,
                                            std::string_view name);
// Gives `name` the value `value` in `env`, in place of any it had.
void setEnvironmentValue(std::vector<std::string>& env, std::string_view name,
                         const std::string& value);

// A certificate of a store as its list names it: its nickname and its trust
// ("CT,C,c": for TLS servers, mail, and code).
struct StoredCertificate {
  std::string nickname;
  std::string trust;
};
// The certificates a store's list (certutil -L) names.
std::vector<StoredCertificate> parseCertificateList(std::string_view listing);

}  // namespace rizodiv::webhost
