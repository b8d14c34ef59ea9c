#include "rizodiv/screen/protected_url.h"

#include <arpa/inet.h>

#include <cstdint>
#include <mutex>

#include "internal/deployment/deployment.h"
#include "internal/deployment/url.h"
#include "rizodiv/account/account.h"
#include "rizodiv/app.h"
#include "rizodiv/webhost/page_assets.h"

namespace rizodiv::screen {
namespace {

std::string lowerTrimmed(std::string_view host) {
  std::string h(host);
  for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!h.empty() && h.back() == '.') h.pop_back();
  return h;
}

// One part of an IPv4 address as the URL standard reads it: decimal, octal
// with a leading 0, hexadecimal with 0x.
std::optional<uint64_t> ipv4Part(std::string_view part) {
  int base = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    base = 16;
    part.remove_prefix(2);
    if (part.empty()) return 0;
  } else if (part.size() >= 2 && part[0] == '0') {
    base = 8;
    part.remove_prefix(1);
  }
  if (part.empty()) return std::nullopt;
  uint64_t v = 0;
  for (char c : part) {
    int d = -1;
    if (c >= '0' && c <= '9') d = c - '0';
    if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    if (d < 0 || d >= base) return std::nullopt;
    v = v * base + d;
    if (v > 0xffffffffull) return std::nullopt;
  }
  return v;
}

std::optional<uint32_t> parseIPv4(std::string_view host) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  if (parts.empty() || parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> nums;
  for (auto p : parts) {
    auto n = ipv4Part(p);
    if (!n) return std::nullopt;
    nums.push_back(*n);
  }
  for (size_t i = 0; i + 1 < nums.size(); ++i) {
    if (nums[i] > 255) return std::nullopt;
  }
  if (nums.back() >= (uint64_t{1} << (8 * (5 - nums.size())))) return std::nullopt;
  uint64_t v = nums.back();
  for (size_t i = 0; i + 1 < nums.size(); ++i) v += nums[i] << (8 * (3 - i));
  return static_cast<uint32_t>(v);
}

std::optional<in6_addr> parseIPv6(std::string_view host) {
  std::string h(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  in6_addr a{};
  if (h.find(':') == std::string::npos || inet_pton(AF_INET6, h.c_str(), &a) != 1) {
    return std::nullopt;
  }
  return a;
}

// The port a URL reaches: the written one as a number, else its scheme's own.
std::optional<int> effectivePort(const deployment::ParsedURL& u) {
  if (!u.port.empty()) {
    if (u.port.size() > 9) return std::nullopt;
    return std::stoi(u.port);
  }
  if (u.scheme == "http" || u.scheme == "ws") return 80;
  if (u.scheme == "https" || u.scheme == "wss") return 443;
  return std::nullopt;
}

}  // namespace

std::string canonicalHost(std::string_view host) {
  std::string h = lowerTrimmed(host);
  if (auto v6 = parseIPv6(h)) {
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(AF_INET6, &*v6, buf, sizeof buf);
    return buf;
  }
  if (auto v4 = parseIPv4(h)) {
    return std::to_string(*v4 >> 24) + "." + std::to_string((*v4 >> 16) & 255) + "." +
           std::to_string((*v4 >> 8) & 255) + "." + std::to_string(*v4 & 255);
  }
  return h;
}

bool loopbackBrowserHost(std::string_view host) {
  std::string h = lowerTrimmed(host);
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  if (auto v4 = parseIPv4(h)) return (*v4 >> 24) == 127 || *v4 == 0;
  if (auto v6 = parseIPv6(h)) {
    const uint8_t* b = v6->s6_addr;
    bool zeroHead = true;
    for (int i = 0; i < 10; ++i) zeroHead = zeroHead && b[i] == 0;
    bool tailZero = true;
    for (int i = 10; i < 15; ++i) tailZero = tailZero && b[i] == 0;
    if (zeroHead && tailZero && b[15] <= 1) return true;  // :: and ::1
    return zeroHead && b[10] == 0xff && b[11] == 0xff && b[12] == 127;  // ::ffff:127.0.0.0/104
  }
  return false;
}

bool protectedPortalURLWith(std::string_view url, const portalFacts& facts) {
  auto parsed = deployment::parseURL(url);
  if (!parsed) return false;
  const std::string host = canonicalHost(parsed->hostname);
  if (const std::string page = canonicalHost(facts.pageHost);
      !page.empty() && !host.empty() && (host == page || host.ends_with("." + page))) {
    return true;
  }
  const std::string domain = canonicalHost(facts.baseDomain);
  if (!domain.empty() && !host.empty() && (host == domain || host.ends_with("." + domain))) {
    return true;
  }
  for (const auto& alias : facts.serverAliases) {
    if (!host.empty() && canonicalHost(alias) == host) return true;
  }
  if (auto server = deployment::parseURL(facts.serverURL);
      server && !server->hostname.empty() && !host.empty()) {
    // A server on this computer is one host under all its loopback names, and only
    // its own port is the service: other programs of this computer (the static file
    // servers among them) answer on the others.
    if (loopbackBrowserHost(server->hostname)) {
      if (loopbackBrowserHost(host) && effectivePort(*server) == effectivePort(*parsed)) {
        return true;
      }
    } else if (canonicalHost(server->hostname) == host) {
      return true;
    }
  }
  if (auto local = deployment::parseURL(facts.localPortal);
      local && !local->hostname.empty() && !host.empty()) {
    if (canonicalHost(local->hostname) == host ||
        (loopbackBrowserHost(local->hostname) && loopbackBrowserHost(host))) {
      return effectivePort(*local) == effectivePort(*parsed);
    }
  }
  return false;
}

bool protectedPortalURL(App& app, std::string_view url) {
  const deployment::Config& config = deployment::Current();
  portalFacts facts;
  facts.pageHost = webhost::kStartHost;
  facts.baseDomain = config.BaseDomain;
  facts.serverAliases = config.ServerAliases;
  // The server as the program talks to it: an empty one or one named by the base
  // domain or an alias is the site.
  facts.serverURL = config.NormalizeServer(account::serverAndToken(app).first);
  {
    std::lock_guard lock(app.mu);
    facts.localPortal = app.protectedLocalOrigin;
  }
  return protectedPortalURLWith(url, facts);
}

}  // namespace rizodiv::screen
