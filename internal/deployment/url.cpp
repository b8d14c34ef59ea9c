#include "internal/deployment/url.h"

#include <arpa/inet.h>

#include <string>
#include <vector>

namespace deployment {
namespace {

enum class Part { kPath, kHost, kZone, kFragment };

bool isAlnum(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool isDigits(std::string_view s) {
  for (unsigned char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

int hexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool hasControlByte(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

bool isOneOf(unsigned char c, std::string_view set) {
  return c != 0 && set.find(static_cast<char>(c)) != std::string_view::npos;
}

// Whether `c` must be written as a %-escape in the given part. Paths keep the
// reserved characters that do not end them literally; hosts also keep the
// sub-delimiters and the few characters some hosts are written with.
bool shouldEscape(unsigned char c, Part part) {
  if (isAlnum(c) || isOneOf(c, "-_.~")) return false;
  if ((part == Part::kHost || part == Part::kZone) && isOneOf(c, "!$&'()*+,;=:[]<>\"")) {
    return false;
  }
  if (isOneOf(c, "$&+,/:;=?@")) {
    if (part == Part::kPath) return c == '?';
    return part != Part::kFragment;
  }
  if (part == Part::kFragment && isOneOf(c, "!()*")) return false;
  return true;
}

base::Result<std::string> unescape(std::string_view s, Part part) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    const unsigned char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) {
        return base::fail("invalid URL escape \"" + std::string(s.substr(i)) + "\"");
      }
      const int hi = hexValue(s[i + 1]);
      const int lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) {
        return base::fail("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
      }
      // A host may escape only bytes outside ASCII, and "%25" for the percent
      // sign that introduces an IPv6 zone.
      if (part == Part::kHost && hi < 8 && s.substr(i, 3) != "%25") {
        return base::fail("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
      }
      // A zone may escape only what it could also hold literally (and the space
      // some systems put into zone names).
      const unsigned char value = static_cast<unsigned char>(hi * 16 + lo);
      if (part == Part::kZone && s.substr(i, 3) != "%25" && value != ' ' &&
          shouldEscape(value, Part::kHost)) {
        return base::fail("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"");
      }
      out.push_back(static_cast<char>(value));
      i += 2;
      continue;
    }
    if ((part == Part::kHost || part == Part::kZone) && c < 0x80 && shouldEscape(c, part)) {
      return base::fail("invalid character \"" + std::string(1, static_cast<char>(c)) +
                        "\" in host name");
    }
    out.push_back(static_cast<char>(c));
  }
  return out;
}

std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    if (shouldEscape(c, Part::kPath)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Whether `s` is an acceptable written form of a path: escapes and the
// sub-delimiters a path may carry literally are fine, anything else that would
// need escaping is not.
bool validEncodedPath(std::string_view s) {
  for (unsigned char c : s) {
    if (!isOneOf(c, "!$&'()*+,;=:@[]%") && shouldEscape(c, Part::kPath)) return false;
  }
  return true;
}

bool validUserinfo(std::string_view s) {
  for (unsigned char c : s) {
    if (!isAlnum(c) && !isOneOf(c, "-._:~!$&'()*+,;=%@")) return false;
  }
  return true;
}

// A port, when a ":" introduces one, must be a number a connection can use. An
// empty or out-of-range port is refused, where a looser reader would keep it.
base::Status checkPort(std::string_view colonPort, ParsedURL& url) {
  if (colonPort.empty()) return {};
  const std::string_view digits = colonPort.substr(1);
  int number = 0;
  for (unsigned char c : digits) {
    if (c < '0' || c > '9' || number > 65535) break;
    number = number * 10 + (c - '0');
  }
  if (digits.empty() || !isDigits(digits) || number < 1 || number > 65535) {
    return base::fail("invalid port \"" + std::string(colonPort) + "\" after host");
  }
  url.port = std::string(digits);
  return {};
}

base::Status parseHost(std::string_view host, ParsedURL& url) {
  if (host.starts_with('[')) {
    const size_t close = host.rfind(']');
    if (close == std::string_view::npos) return base::fail("missing ']' in host");
    if (auto port = checkPort(host.substr(close + 1), url); !port) return port;
    std::string_view literal = host.substr(1, close - 1);
    std::string zone;
    if (const size_t z = literal.find("%25"); z != std::string_view::npos) {
      auto decoded = unescape(literal.substr(z + 3), Part::kZone);
      if (!decoded) return std::unexpected(decoded.error());
      zone = "%" + *decoded;
      literal = literal.substr(0, z);
    }
    unsigned char address[16];
    if (inet_pton(AF_INET6, std::string(literal).c_str(), address) != 1) {
      return base::fail("invalid IPv6 address \"" + std::string(literal) + "\" in host");
    }
    url.hostname = std::string(literal) + zone;
    return {};
  }
  if (const size_t colon = host.rfind(':'); colon != std::string_view::npos) {
    if (auto port = checkPort(host.substr(colon), url); !port) return port;
    host = host.substr(0, colon);
  }
  auto decoded = unescape(host, Part::kHost);
  if (!decoded) return std::unexpected(decoded.error());
  url.hostname = *std::move(decoded);
  return {};
}

base::Status parseAuthority(std::string_view authority, ParsedURL& url) {
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    if (!validUserinfo(authority.substr(0, at))) return base::fail("invalid userinfo");
    url.hasUser = true;
    authority = authority.substr(at + 1);
  }
  return parseHost(authority, url);
}

base::Status setPath(std::string_view written, ParsedURL& url) {
  auto path = unescape(written, Part::kPath);
  if (!path) return std::unexpected(path.error());
  url.path = *std::move(path);
  if (escapePath(url.path) != written) url.rawPath = std::string(written);
  return {};
}

}  // namespace

std::string ParsedURL::escapedPath() const {
  if (!rawPath.empty() && validEncodedPath(rawPath)) {
    if (auto decoded = unescape(rawPath, Part::kPath); decoded && *decoded == path) return rawPath;
  }
  if (path == "*") return "*";
  return escapePath(path);
}

base::Result<ParsedURL> parseURL(std::string_view text) {
  ParsedURL url;
  if (hasControlByte(text)) return base::fail("invalid control character in URL");

  std::string_view rest = text;
  if (const size_t hash = rest.find('#'); hash != std::string_view::npos) {
    if (auto fragment = unescape(rest.substr(hash + 1), Part::kFragment); !fragment) {
      return std::unexpected(fragment.error());
    }
    url.hasFragment = true;
    rest = rest.substr(0, hash);
  }

  // A scheme is a letter followed by letters, digits, "+", "-" or "."; text
  // that starts any other way before its first ":" has no scheme at all.
  for (size_t i = 0; i < rest.size(); ++i) {
    const unsigned char c = rest[i];
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) continue;
    if (((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.') && i > 0) continue;
    if (c == ':') {
      if (i == 0) return base::fail("missing protocol scheme");
      for (unsigned char s : rest.substr(0, i)) {
        url.scheme.push_back(static_cast<char>(s >= 'A' && s <= 'Z' ? s - 'A' + 'a' : s));
      }
      rest = rest.substr(i + 1);
    }
    break;
  }

  if (rest.ends_with('?') && rest.find('?') == rest.size() - 1) {
    url.forceQuery = true;
    rest.remove_suffix(1);
  } else if (const size_t q = rest.find('?'); q != std::string_view::npos) {
    url.rawQuery = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }

  if (!rest.starts_with('/')) {
    if (!url.scheme.empty()) {
      url.opaque = std::string(rest);
      return url;
    }
    // Without a scheme, a colon in the first segment would read as a
    // malformed scheme.
    if (rest.substr(0, rest.find('/')).find(':') != std::string_view::npos) {
      return base::fail("first path segment in URL cannot contain colon");
    }
  }

  if (rest.starts_with("//") && (!url.scheme.empty() || !rest.starts_with("///"))) {
    std::string_view authority = rest.substr(2);
    const size_t slash = authority.find('/');
    if (slash != std::string_view::npos) {
      rest = authority.substr(slash);
      authority = authority.substr(0, slash);
    } else {
      rest = {};
    }
    if (auto status = parseAuthority(authority, url); !status)
      return std::unexpected(status.error());
  }
  if (auto status = setPath(rest, url); !status) return std::unexpected(status.error());
  return url;
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> segments;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    start = end + 1;
    if (segment.empty() || segment == ".") continue;
    if (segment == "..") {
      if (!segments.empty() && segments.back() != "..") {
        segments.pop_back();
      } else if (!rooted) {
        segments.push_back(segment);
      }
      continue;
    }
    segments.push_back(segment);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < segments.size(); ++i) {
    if (i > 0) out.push_back('/');
    out.append(segments[i]);
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace deployment
