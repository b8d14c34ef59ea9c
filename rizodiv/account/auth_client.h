// The HTTP client of the sign-in and token calls. It follows a redirect only
// within the origin it was sent to, so a bearer token or a password never
// travels to another host, scheme or port.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/http_client.h"

namespace rizodiv::account {

inline constexpr base::Duration kAuthTimeout = std::chrono::seconds(15);
// Redirects followed before the call fails.
inline constexpr int kAuthMaxRedirects = 9;

// True when a redirect from `from` to `to` stays on the same scheme, host (any
// case) and effective port (443 for https, else 80, when none is written) and
// carries no user information.
bool sameAuthOrigin(std::string_view from, std::string_view to);

// Sends `request` with the sign-in client's time limit and redirect rule: a
// redirect that leaves the origin is itself the answer; a tenth redirect within
// it fails with "too many authentication redirects". Proxies come from the
// environment.
base::Result<base::HttpResponse> nativeAuthDo(base::HttpRequest request);

}  // namespace rizodiv::account
