#include "rizodiv/vault/vault_hosts.h"

#include <arpa/inet.h>
#include <re2/re2.h>
#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <memory>

#include "base/strings.h"
#include "base/utf8.h"
#include "internal/deployment/url.h"
#include "rizodiv/vault/vault_index.h"
#include "rizodiv/vault/vault_scrubber.h"

namespace rizodiv::vault {
namespace {

constexpr char kHostRefused[] = "host_not_allowed";

const RE2& dnsPattern() {
  static const RE2* re = new RE2(
      R"(^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?(?:\.[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?)+$)");
  return *re;
}
const RE2& labelPattern() {
  static const RE2* re = new RE2(R"(^[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?$)");
  return *re;
}
const RE2& numericLabel() {
  static const RE2* re = new RE2(R"(^(?:0x[0-9a-f]*|[0-9]+)$)");
  return *re;
}

bool isIP(std::string_view text) {
  std::string s(text);
  uint8_t buf[16];
  return ::inet_pton(AF_INET, s.c_str(), buf) == 1 || ::inet_pton(AF_INET6, s.c_str(), buf) == 1;
}

std::vector<std::string_view> labels(std::string_view name) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (true) {
    size_t dot = name.find('.', start);
    out.push_back(name.substr(start, dot == std::string_view::npos ? name.npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return out;
}

std::optional<vaultRefusal> refused(std::string msg) { return vaultRefusal{kHostRefused, std::move(msg)}; }

}  // namespace

bool vaultIsDNSName(std::string_view text) {
  if (text.size() >= 254 || !RE2::FullMatch(text, dnsPattern()) || isIP(text)) return false;
  const std::string_view last = text.substr(text.rfind('.') + 1);
  return !std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool vaultRegistrySuffix(std::string_view name) {
  static constexpr std::array<std::string_view, 16> kRegistry = {
      "co", "com", "net", "org", "gov", "edu", "ac", "or", "ne", "go", "gob", "gouv", "nic", "ltd",
      "plc", "me"};
  auto parts = labels(name);
  if (parts.size() != 2) return false;
  if (std::find(kRegistry.begin(), kRegistry.end(), parts[0]) == kRegistry.end()) return false;
  return parts[1].size() == 2 && std::all_of(parts[1].begin(), parts[1].end(),
                                             [](char c) { return c >= 'a' && c <= 'z'; });
}

std::pair<std::string, bool> vaultAllowedEntry(std::string_view entry) {
  std::string e = base::asciiLower(base::trimSpace(entry));
  while (!e.empty() && e.back() == '.') e.pop_back();
  const bool wildcard = e.size() > 1 && e.starts_with("*.");
  const std::string_view name = wildcard ? std::string_view(e).substr(2) : std::string_view(e);
  bool ok = vaultIsDNSName(name);
  if (ok && wildcard) ok = !RE2::FullMatch(name, labelPattern()) && !vaultRegistrySuffix(name);
  return {e, ok};
}

bool vaultHostAllowed(std::string_view host, const std::vector<std::string>& entries) {
  std::string h = base::asciiLower(host);
  if (!h.empty() && h.back() == '.') h.pop_back();
  if (h.empty() || !vaultIsDNSName(h)) return false;
  const auto dots = std::count(h.begin(), h.end(), '.');
  for (const auto& raw : entries) {
    auto [entry, ok] = vaultAllowedEntry(raw);
    if (!ok) continue;
    if (!entry.starts_with("*.")) {
      if (entry == h) return true;
      continue;
    }
    if (h.ends_with(std::string_view(entry).substr(1)) &&
        std::count(entry.begin(), entry.end(), '.') == dots) {
      return true;
    }
  }
  return false;
}

std::optional<std::string> vaultASCIIHost(std::string_view host) {
  if (std::all_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return base::asciiLower(host);
  }
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UIDNA, decltype(&uidna_close)> idna(
      uidna_openUTS46(UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_USE_STD3_RULES | UIDNA_CHECK_BIDI |
                          UIDNA_CHECK_CONTEXTJ,
                      &status),
      &uidna_close);
  if (U_FAILURE(status)) return std::nullopt;
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  std::string out(host.size() * 4 + 64, '\0');
  const int32_t n = uidna_nameToASCII_UTF8(idna.get(), host.data(), static_cast<int32_t>(host.size()),
                                           out.data(), static_cast<int32_t>(out.size()), &info,
                                           &status);
  // Lengths are the DNS's business, not this rule's.
  const uint32_t lengthErrors =
      UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG | UIDNA_ERROR_DOMAIN_NAME_TOO_LONG;
  if (U_FAILURE(status) || (info.errors & ~lengthErrors) != 0) return std::nullopt;
  out.resize(static_cast<size_t>(n));
  return base::asciiLower(out);
}

bool vaultPathDenied(std::string_view path, const std::vector<std::string>& denylist) {
  if (denylist.empty()) return false;
  const std::string cleaned = base::asciiLower(deployment::cleanPath("/" + std::string(path)));
  std::vector<std::string> candidates = {cleaned};
  if (cleaned != "/") candidates.push_back(cleaned + "/");
  for (const auto& raw : denylist) {
    std::string entry = base::asciiLower(base::trimSpace(raw));
    if (entry.empty()) continue;
    if (entry.ends_with('*')) {
      entry.pop_back();
      if (!entry.starts_with('/')) entry.insert(0, "/");
      for (const auto& c : candidates) {
        if (c.starts_with(entry)) return true;
      }
      continue;
    }
    const std::string exact = deployment::cleanPath("/" + entry);
    for (const auto& c : candidates) {
      if (c == exact) return true;
    }
  }
  return false;
}

std::optional<vaultRefusal> checkHost(std::string_view url, const vaultRecord& rec) {
  auto parsed = deployment::parseURL(url);
  if (!parsed || parsed->scheme != "https" || parsed->hasUser || parsed->hostname.empty()) {
    return refused("only an https URL to one of the key's hosts");
  }
  if (!parsed->port.empty() && parsed->port != "443") return refused("only the standard https port");
  // Only an IPv6 literal, written in brackets, has a colon in its host.
  if (parsed->hostname.find(':') != std::string::npos) {
    return refused("an IP address is never a key's host");
  }
  auto ascii = vaultASCIIHost(parsed->hostname);
  if (!ascii) return refused("the host name cannot be read as a domain");
  std::string host = *ascii;
  if (!host.empty() && host.back() == '.') host.pop_back();
  const auto parts = labels(host);
  if (isIP(host) || std::all_of(parts.begin(), parts.end(), [](std::string_view l) {
        return RE2::FullMatch(l, numericLabel());
      })) {
    return refused("an IP address is never a key's host");
  }
  if (!vaultHostAllowed(host, rec.AllowedHosts)) {
    std::string shown = host;
    if (base::countRunes(shown) > 80) shown = std::string(base::cutRunes(shown, 80)) + "…";
    return refused(shown + " is not one of this key's hosts");
  }
  if (vaultPathDenied(parsed->path, rec.PathDenylist)) return refused("this path is denied for the key");
  return std::nullopt;
}

namespace {

std::optional<vaultRefusal> placementRefused(std::string msg) {
  return vaultRefusal{"placement_refused", std::move(msg)};
}

// The texts a request is searched in: the URL, the body, then each header's
// name followed by its value, by name.
std::vector<std::string> requestTexts(const secretHTTPRequest& req) {
  std::vector<std::string> texts = {req.url, req.body};
  for (const auto& [name, value] : req.headers) texts.push_back(name + value);
  return texts;
}

bool headerSet(const std::map<std::string, std::string>& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) {
    return base::equalFold(base::trimSpace(h.first), name);
  });
}

}  // namespace

bool vaultHasPlaceholder(std::string_view text) {
  static const RE2* re = new RE2(
      R"((?i)(\{\{|\$\{|%7b%7b)\s*(secret|api[_-]?key|apikey|key|token|access[_-]?token|password|credential)s?\s*(\}\}|\}|%7d%7d))");
  if (RE2::PartialMatch(text, *re)) return true;
  const std::string unlayered = vaultUnlayer(text);
  return unlayered != text && RE2::PartialMatch(unlayered, *re);
}

bool vaultQuerySets(std::string_view rawQuery, std::string_view name) {
  size_t start = 0;
  while (start <= rawQuery.size()) {
    size_t end = rawQuery.find_first_of("&;", start);
    if (end == std::string_view::npos) end = rawQuery.size();
    std::string_view field = rawQuery.substr(start, end - start);
    start = end + 1;
    if (field.empty()) continue;
    std::string_view key = field.substr(0, field.find('='));
    std::string decoded;
    bool ok = true;
    for (size_t i = 0; i < key.size() && ok; ++i) {
      if (key[i] == '+') {
        decoded.push_back(' ');
      } else if (key[i] == '%') {
        auto hex = [](char c) {
          return std::isxdigit(static_cast<unsigned char>(c)) ? std::stoi(std::string(1, c), nullptr, 16) : -1;
        };
        if (i + 2 >= key.size() + 0 || hex(key[i + 1]) < 0 || hex(key[i + 2]) < 0) {
          ok = false;
        } else {
          decoded.push_back(static_cast<char>(hex(key[i + 1]) * 16 + hex(key[i + 2])));
          i += 2;
        }
      } else {
        decoded.push_back(key[i]);
      }
    }
    if (!ok) decoded = std::string(key);
    if (base::equalFold(base::trimSpace(decoded), name)) return true;
  }
  return false;
}

std::optional<vaultRefusal> checkPlacement(const secretHTTPRequest& req, const vaultRecord& rec) {
  for (const auto& text : requestTexts(req)) {
    if (vaultHasPlaceholder(text)) return placementRefused("the request carries a placeholder for the key");
  }
  const size_t colon = rec.Scheme.find(':');
  const std::string kind = colon == std::string::npos || colon == 0 ? rec.Scheme : rec.Scheme.substr(0, colon);
  const std::string arg = colon == std::string::npos || colon == 0 ? "" : rec.Scheme.substr(colon + 1);
  if (kind == "basic" || kind == "bearer") {
    if (headerSet(req.headers, "Authorization")) return placementRefused("the request already sets Authorization");
    return std::nullopt;
  }
  if (kind == "header") {
    if (arg.empty() || headerSet(req.headers, arg)) return placementRefused("the request already sets " + arg);
    return std::nullopt;
  }
  if (kind == "query") {
    auto url = deployment::parseURL(req.url);
    if (arg.empty() || !url || vaultQuerySets(url->rawQuery, arg)) {
      return placementRefused("the request already sets ?" + arg);
    }
    return std::nullopt;
  }
  return placementRefused("unknown scheme " + rec.Scheme);
}

std::optional<vaultRefusal> checkNoKeyMaterial(std::string_view key, const secretHTTPRequest& req,
                                               const vaultRecord& rec) {
  std::vector<std::string> forms = vaultKeyForms(key, rec.Username, true);
  const vaultScrubber s("", forms);
  for (auto& form : forms) zero(form);
  for (const auto& text : requestTexts(req)) {
    if (s.Bytes(text).second > 0 || s.Carries(text)) {
      return placementRefused("the request already carries the key");
    }
  }
  return std::nullopt;
}

}  // namespace rizodiv::vault
