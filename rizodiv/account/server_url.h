// The check of a server address a person types.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace rizodiv::account {

// The one refusal, shown as it stands whatever the UI language.
inline constexpr char kServerURLError[] =
    "URL trebuie sa fie http:// sau https:// si sa includa un host valid";

// True for a host name that is this computer itself: localhost (any case),
// 127.0.0.1 or ::1 (written without brackets).
bool isLoopbackHost(std::string_view host);

// The server in its canonical form when it is an http(s) URL with a valid host and
// nothing after the path; plain http only for this computer itself (localhost,
// 127.0.0.1, ::1), since passwords and tokens are sent to it.
base::Result<std::string> validatedServerURL(std::string_view text);

// Whether a token or password may be sent to `url` (http, https, ws or wss):
// over TLS, or in clear only to this computer itself. Every sender asks at the
// moment it sends, since a saved server need not have passed the check above.
// A refusal is kServerURLError, after one log line naming `sender` and the server.
base::Status credentialsMayGoTo(std::string_view url, std::string_view sender);

}  // namespace rizodiv::account
