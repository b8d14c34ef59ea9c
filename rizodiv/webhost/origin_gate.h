// The bridge origin gate: only documents at the start origin may call `App`. The
// decision rests on what the browser reports about the calling frame and the top
// document, never on anything the message itself says.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace rizodiv::webhost {

// The parts of an absolute URL the gate looks at.
struct UrlParts {
  std::string scheme;    // lower-cased
  std::string userInfo;  // what stands before "@" in the authority
  std::string host;      // with the port, as written after the user information
  bool opaque = false;   // the scheme is not followed by "//"
};
// Nothing when `url` has no scheme.
std::optional<UrlParts> parseUrl(std::string_view url);

// Whether `candidate` is at the origin of `allowedBase`: the base must be an http(s)
// URL with a host; the candidate must have a host, no user information and not be
// opaque; scheme and host (with the port) then match ignoring letter case.
bool bindingOriginAllowed(std::string_view allowedBase, std::string_view candidate);

// Both the top document and the calling frame at the start origin, the top first.
bool trustedBridgeCall(std::string_view startUrl, std::string_view topUrl,
                       std::string_view frameUrl);

// "scheme://host" of an http(s) URL, lower-cased; "" when it has none.
std::string originOf(std::string_view url);

}  // namespace rizodiv::webhost
