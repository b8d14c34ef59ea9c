// What the shell, the lanes and the sign-in ask of the local runtime and local
// HTTP: the local services the cloud declares, the page's view of them, whether
// the local runtime runs, the "local_http" command and the offline sign-in.
#pragma once

#include <cstddef>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "rizodiv/apps/apps_services.h"
#include "rizodiv/localrt/local_http.h"
#include "rizodiv/localrt/local_runtime.h"

namespace rizodiv {
class App;
}

namespace rizodiv::localrt {

inline constexpr size_t kMaxServiceDecls = 64;
inline constexpr char kSourceApp[] = "app";
inline constexpr char kSourceBuiltin[] = "builtin";
inline constexpr char kLocalSignInUnavailable[] =
    "Offline website access is unavailable: installation rights must be enforced by the cloud.";

// Control characters (below 0x20, and 0x7F) as spaces, trimmed, at most `n`
// characters.
std::string serviceText(std::string_view text, size_t n);

// Ports 1-65535 only, each once (the first kept), ascending.
std::vector<int> normalizePorts(const std::vector<int>& ports);

// Valid ports only, the first declaration of a port winning; texts cleaned and
// cut; a source other than "app" as "builtin"; by port, at most 64.
std::vector<localServiceDecl> normalizeServiceDecls(const std::vector<localServiceDecl>& decls);

// The device view's "local_services": absent (null, missing or not a list)
// differs from an empty list, which declares that there are none.
struct localServiceList {
  bool present = false;
  std::vector<localServiceDecl> rows;

  // The normalised declarations; none when the list was absent.
  std::optional<std::vector<localServiceDecl>> decls() const;
};
// Reads the wire form; elements that do not read as a service are skipped.
localServiceList localServiceListFromJson(const nlohmann::json& value);

// Stores newly received declarations; answers whether they changed. The caller
// holds the App mutex. Absent declarations change nothing.
bool rememberLocalServicesLocked(App& app,
                                 const std::optional<std::vector<localServiceDecl>>& decls);

struct LocalServiceRow {
  int port = 0;
  std::string label;
  std::string hint;
  std::string source;
  bool allowed = false;
  bool installed = false;
  std::string app;
};
// The page's view of the local services (also the "local_http:changed" payload).
struct LocalServicesView {
  apps::accountIdentity account;
  bool enabled = true;
  std::vector<LocalServiceRow> rows;
};
nlohmann::json toJson(const LocalServicesView& view);

// The local services view as the App knows it: allowed means on the allowed list,
// nothing is marked installed; with the App's port-owner function, for a caller
// that fills the installed flags itself (the apps runtime, from its own ports).
struct LocalServicesBase {
  LocalServicesView view;
  std::function<bool(int)> portOwner;
};
LocalServicesBase localServicesBaseSnapshot(App& app);
// The local services view, with the ports an app of the current account holds
// marked installed (and so allowed).
LocalServicesView localServicesSnapshot(App& app);
// The page's view: a snapshot taken again until no account change fell within
// it, so that it never mixes two accounts.
LocalServicesView LocalServices(App& app);

// Whether the local runtime runs; remembers the portal it names as the protected
// local origin.
bool localRunning(App& app);

// Stores and saves the force-offline setting and wakes the portal watch.
void SetForceOffline(App& app, bool on);

struct LocalSignInView {
  std::string url;
  std::string email;
  std::string error;
  bool pending = false;
};
nlohmann::json toJson(const LocalSignInView& view);
// Signing in to the local portal without the cloud; always refused.
LocalSignInView LocalSignIn(App& app);

// Runs one "local_http" command of the lane whose context is `ctx`; every
// outcome is a reply map.
nlohmann::json executeLocalHTTP(App& app, const base::ContextPtr& ctx, const nlohmann::json& cmd);

}  // namespace rizodiv::localrt
