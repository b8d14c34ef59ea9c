// The HTTP client of the sign-in and token calls. It follows a redirect only
// within the origin it was sent to, so a bearer token or a password never
// travels to another host, scheme or port.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/http_client.h"

namespace rizodiv::account {

// The token refresh's and the vault's limit; the sign-in calls pass their own.
inline constexpr base::Duration kAuthTimeout = std::chrono::seconds(15);
// The limit of the sign-in answer, the device-token exchange, the token checks and
// the agent list.
inline constexpr base::Duration kSignInTimeout = std::chrono::seconds(10);
// The limit of a pairing-code redeem.
inline constexpr base::Duration kPairingTimeout = std::chrono::seconds(15);
// Redirects followed before the call fails.
inline constexpr int kAuthMaxRedirects = 9;

// True when a redirect from `from` to `to` stays on the same scheme, host (any
// case) and effective port (443 for https, else 80, when none is written) and
// carries no user information.
bool sameAuthOrigin(std::string_view from, std::string_view to);

// A POST of `body` as JSON text to `url`, with the JSON content type and
// nothing else set.
base::HttpRequest jsonPost(const std::string& url, const nlohmann::json& body);

// Sends `request` within `timeout` under the sign-in client's redirect rule: a
// redirect that leaves the origin is itself the answer; a tenth redirect within
// it fails with "too many authentication redirects". Proxies come from the
// environment.
base::Result<base::HttpResponse> nativeAuthDo(base::HttpRequest request,
                                              base::Duration timeout = kAuthTimeout);
// Sends a pairing-code redeem: the same client, but no redirect is ever followed
// (a redirect answer is final), since the code must reach the server typed.
base::Result<base::HttpResponse> pairingAuthDo(base::HttpRequest request);

}  // namespace rizodiv::account
