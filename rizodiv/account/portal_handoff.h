// Signing the framed portal in: the installation-scoped web session travels to the
// service's web app in the fragment of a one-time address, so the person never
// types credentials into the frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/random.h"

namespace rizodiv {
class App;
}

namespace rizodiv::account {

struct cloudWebSession;

inline constexpr char kHandoffSignInFirst[] = "Sign in to Nimbrook in this app first.";
inline constexpr char kHandoffChanged[] = "The installation sign-in changed. Please try again.";

// Makes `session` (none drops it) the cloud web session of the configured server:
// a session without the installation claim is retired on the service instead, and
// one the stored policy does not cover is dropped.
void setCloudWeb(App& app, std::shared_ptr<cloudWebSession> session);
// Keeps `session` only while the server, token and sign-in generation are still
// those read before it was obtained and the stored policy covers it.
bool adoptScopedCloudWeb(App& app, const std::string& server, const std::string& token,
                         uint64_t generation, const std::shared_ptr<cloudWebSession>& session);
// The normalised server, "/api/auth/app-signin?h=<16 hex>#<base64url of `json`>",
// "h" made of fresh bytes of `random`; its error when it has none to give.
using RandomSource = std::function<base::Result<std::string>(size_t)>;
base::Result<std::string> cloudPortalHandoffURL(const std::string& server, const std::string& json,
                                                const RandomSource& random = base::secureRandomBytes);
// Bound: {"url"} for the portal frame, or the sentence why not.
base::Result<std::string> CloudPortalSignIn(App& app);

}  // namespace rizodiv::account
