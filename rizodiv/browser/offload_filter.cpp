#include "rizodiv/browser/offload_filter.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "internal/deployment/url.h"

namespace rizodiv::browser {
namespace {

constexpr size_t kMaxURLBytes = 8192;

constexpr std::array<std::string_view, 6> kPrivateSuffixes = {
    ".local", ".lan", ".internal", ".home.arpa", ".localhost", ".localdomain"};

bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

offloadVerdict refusal(std::string reason) { return {false, std::move(reason)}; }

// The offload lane's own lookups (navigations, paused requests and the proxy's
// dials), so that hanging names of another use never hold up its checks. Each
// check gives up after kCheckLimit; its lookup may then still hold a thread
// until the resolver gives up too.
constexpr size_t kOffloadLookupThreads = 32;

NameLookups& offloadLookups() {
  // Never destroyed: a lookup may still run while the process exits.
  static NameLookups* const lookups = new NameLookups("offload lookup", kOffloadLookupThreads);
  return *lookups;
}

}  // namespace

bool offloadNumericHost(const std::string& host) {
  const size_t dot = host.rfind('.');
  const std::string_view last =
      dot == std::string::npos ? std::string_view(host) : std::string_view(host).substr(dot + 1);
  if (last.empty()) return false;
  if (last.starts_with("0x")) return std::all_of(last.begin() + 2, last.end(), isHex);
  return std::all_of(last.begin(), last.end(), isDigit);
}

std::pair<bool, std::string> offloadFilter::check(const base::ContextPtr& ctx,
                                                  const std::string& url, bool topLevel) {
  if (url.empty() || url.size() > kMaxURLBytes) return {false, "bad_url"};
  // Bytes of multi-byte characters are all 0x80 or above, so a byte test sees
  // exactly the characters at or below the space, DEL and the backslash.
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f || c == '\\') return {false, "bad_url"};
  }
  auto parsed = deployment::parseURL(url);
  if (!parsed) return {false, "bad_url"};
  const std::string& scheme = parsed->scheme;
  if (topLevel) {
    if (scheme != "http" && scheme != "https") return {false, "scheme"};
  } else {
    if (scheme == "blob" || scheme == "data" || scheme == "about") return {true, ""};
    if (scheme != "http" && scheme != "https" && scheme != "ws" && scheme != "wss") {
      return {false, "scheme"};
    }
  }
  if (blocked && blocked(url)) return {false, "own_interface"};
  if (parsed->hasUser) return {false, "credentials_in_url"};
  std::string host = parsed->hostname;
  if (host.ends_with('.')) host.pop_back();
  host = base::asciiLower(host);
  if (host.empty()) return {false, "no_host"};
  if (std::any_of(host.begin(), host.end(), [](unsigned char c) { return c >= 0x80; })) {
    return {false, "non_ascii_host"};
  }
  base::CancelableContext limited = base::withTimeout(ctx, kCheckLimit, clock_);
  auto [verdict, ips] = hostInfo(limited.context, host);
  limited.cancel();
  return {verdict.Allow, verdict.Reason};
}

std::pair<offloadVerdict, std::vector<IpAddress>> offloadFilter::hostInfo(
    const base::ContextPtr& ctx, const std::string& host) {
  const base::TimePoint now = clock_.now();
  {
    std::lock_guard lock(mu_);
    if (auto it = cache_.find(host); it != cache_.end() && now - it->second.at < kVerdictFresh) {
      return {it->second.v, it->second.ips};
    }
  }
  // No lock while resolving: two tasks may classify one host at once, and the
  // later store wins.
  auto [verdict, ips] = classifyHost(ctx, host);
  std::lock_guard lock(mu_);
  // Bounded by dropping the whole cache rather than evicting entries one by one.
  if (cache_.size() >= kCacheHosts) cache_.clear();
  cache_[host] = {verdict, ips, now};
  return {verdict, ips};
}

std::pair<offloadVerdict, std::vector<IpAddress>> offloadFilter::classifyHost(
    const base::ContextPtr& ctx, const std::string& host) {
  if (classify) {
    offloadVerdict verdict = classify(ctx, host);
    if (!verdict.Allow) return {verdict, {}};
    if (auto literal = IpAddress::parse(host)) return {verdict, {*literal}};
    auto ips = resolve(ctx, host);
    if (!ips || ips->empty()) return {refusal("dns_failed"), {}};
    return {verdict, *ips};
  }
  // Only names are served; an address, public or not, never is.
  if (IpAddress::parse(host) || host.find_first_of(":[]%") != std::string::npos) {
    return {refusal("ip_literal"), {}};
  }
  if (offloadNumericHost(host)) return {refusal("numeric_host"), {}};
  if (host.find('.') == std::string::npos) return {refusal("single_label_host"), {}};
  for (std::string_view suffix : kPrivateSuffixes) {
    if (host.ends_with(suffix)) return {refusal("private_suffix"), {}};
  }
  auto ips = resolve(ctx, host);
  if (!ips || ips->empty()) return {refusal("dns_failed"), {}};
  for (const IpAddress& ip : *ips) {
    if (!isPublicAddress(ip)) return {refusal("private_address"), {}};
    if (std::string reason = ownNetwork(ip); !reason.empty()) return {refusal(reason), {}};
  }
  return {offloadVerdict{true, ""}, *ips};
}

base::Result<std::vector<IpAddress>> offloadFilter::resolve(const base::ContextPtr& ctx,
                                                            const std::string& host) {
  return lookup ? lookup(ctx, host) : resolveHost(ctx, host, &offloadLookups());
}

std::string offloadFilter::ownNetwork(const IpAddress& ip) {
  std::call_once(ownOnce_, [this] {
    own_ = std::make_unique<OwnNetworkRule>(clock_, interfaceAddrs, observed);
  });
  return own_->check(ip);
}

void offloadFilter::handlePaused(const base::ContextPtr& ctx, const nlohmann::json& event,
                                 offloadFetchControl& control) {
  if (!event.is_object() || !event.contains("request")) return;
  const std::string id = base::jsonString(event, "requestId");
  // A paused response was allowed as a request already.
  if (event.contains("responseStatusCode") || event.contains("responseErrorReason")) {
    (void)control.Continue(id);
    return;
  }
  std::string url;
  if (const auto& request = event["request"]; request.is_object()) {
    url = base::jsonString(request, "url");
  }
  auto [allowed, reason] = check(ctx, url, false);
  if (allowed) {
    (void)control.Continue(id);
    return;
  }
  refused.fetch_add(1);
  base::logf("browser offload: refused a request (%s)", reason);
  (void)control.Fail(id);
}

}  // namespace rizodiv::browser
