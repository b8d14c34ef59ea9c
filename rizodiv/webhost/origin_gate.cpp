#include "rizodiv/webhost/origin_gate.h"

#include <algorithm>
#include <cctype>

#include "base/strings.h"

namespace rizodiv::webhost {
namespace {

bool validScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '+' || c == '-' || c == '.';
  });
}

}  // namespace

std::optional<UrlParts> parseUrl(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || !validScheme(url.substr(0, colon))) return std::nullopt;
  UrlParts parts;
  parts.scheme = base::asciiLower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) {
    parts.opaque = true;
    return parts;
  }
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // A browser splits at the last "@": everything before it is user information.
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    parts.userInfo = std::string(authority.substr(0, at));
    authority.remove_prefix(at + 1);
    if (parts.userInfo.empty()) parts.userInfo = "@";  // "http://@host" still names a user part
  }
  parts.host = std::string(authority);
  return parts;
}

bool bindingOriginAllowed(std::string_view allowedBase, std::string_view candidate) {
  auto base = parseUrl(allowedBase);
  if (!base || base->opaque || (base->scheme != "http" && base->scheme != "https") ||
      base->host.empty()) {
    return false;
  }
  auto url = parseUrl(candidate);
  if (!url || url->opaque || !url->userInfo.empty() || url->host.empty()) return false;
  return url->scheme == base->scheme && base::asciiLower(url->host) == base::asciiLower(base->host);
}

bool trustedBridgeCall(std::string_view startUrl, std::string_view topUrl,
                       std::string_view frameUrl) {
  if (topUrl.empty() || frameUrl.empty()) return false;
  return bindingOriginAllowed(startUrl, topUrl) && bindingOriginAllowed(startUrl, frameUrl);
}

std::string originOf(std::string_view url) {
  auto parts = parseUrl(url);
  if (!parts || parts->opaque || parts->host.empty() || !parts->userInfo.empty()) return {};
  if (parts->scheme != "http" && parts->scheme != "https") return {};
  return parts->scheme + "://" + base::asciiLower(parts->host);
}

}  // namespace rizodiv::webhost
