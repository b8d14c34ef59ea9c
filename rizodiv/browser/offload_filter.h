// Which addresses the offload lane may reach: public web pages only, never this
// computer, its local networks, its own public address, private name spaces or
// the program's own interface. The lane asks before it opens a page, the browser
// asks for every request an offload tab makes, and the offload proxy asks for
// every connection it dials.
//
// The filter resolves names itself and hands the resolved addresses along with an
// allowed verdict; the proxy dials only those, never the name, so an answer that
// changes between the check and the connection cannot lead anywhere private.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "rizodiv/net_address.h"

namespace rizodiv::browser {

struct offloadVerdict {
  bool Allow = false;
  // A refusal reason ("private_address", ...); empty when allowed.
  std::string Reason;
};

// Answers a request the browser paused.
class offloadFetchControl {
 public:
  virtual ~offloadFetchControl() = default;
  virtual base::Status Continue(const std::string& requestId) = 0;
  virtual base::Status Fail(const std::string& requestId) = 0;
};

// True when the last label of `host` is all decimal digits, or "0x" and hex digits.
bool offloadNumericHost(const std::string& host);

class offloadFilter {
 public:
  using Lookup = std::function<base::Result<std::vector<IpAddress>>(const base::ContextPtr&,
                                                                     const std::string&)>;
  using Classify = std::function<offloadVerdict(const base::ContextPtr&, const std::string&)>;

  // `clock` times the caches and must outlive the filter.
  explicit offloadFilter(base::Clock& clock = base::Clock::real()) : clock_(clock) {}

  // Replaceable parts; set them before the first use. Unset: the system resolver
  // for both families, the built-in host rules, no own-interface test, the
  // interfaces of this computer and the address the service last saw.
  Lookup lookup;
  Classify classify;
  std::function<bool(const std::string&)> blocked;
  OwnNetworkRule::InterfaceSource interfaceAddrs;
  OwnNetworkRule::ObservedSource observed;

  // Requests failed by handlePaused and connections refused by the proxy.
  std::atomic<int64_t> refused{0};
  // Authentication challenges an offload tab cancelled.
  std::atomic<int64_t> authCancelled{0};

  // Whether `url` may be opened: allowed, or false and the reason. `topLevel`:
  // a page the lane opens or reads (http and https only); otherwise a request of
  // a page (also ws, wss; blob, data and about pass without host checks).
  std::pair<bool, std::string> check(const base::ContextPtr& ctx, const std::string& url,
                                     bool topLevel);
  // The verdict for `host` (lower case, no trailing dot) and, when allowed, its
  // addresses; cached for 30 s, refusals included.
  std::pair<offloadVerdict, std::vector<IpAddress>> hostInfo(const base::ContextPtr& ctx,
                                                             const std::string& host);
  // "" when `ip` is none of this computer's own, else the reason.
  std::string ownNetwork(const IpAddress& ip);
  // Answers one "Fetch.requestPaused" event (its params).
  void handlePaused(const base::ContextPtr& ctx, const nlohmann::json& event,
                    offloadFetchControl& control);

  // The built-in rules (or `classify`) for one host, with its addresses when allowed.
  std::pair<offloadVerdict, std::vector<IpAddress>> classifyHost(const base::ContextPtr& ctx,
                                                                 const std::string& host);
  base::Result<std::vector<IpAddress>> resolve(const base::ContextPtr& ctx,
                                               const std::string& host);

  // Whether the own-network check runs before each dial of the proxy: skipped only
  // when a replaced verdict stands without a replaced interface list (tests).
  bool dialChecksOwnNetwork() const { return !classify || interfaceAddrs; }

  static constexpr base::Duration kVerdictFresh = std::chrono::seconds(30);
  static constexpr size_t kCacheHosts = 2048;
  static constexpr base::Duration kCheckLimit = std::chrono::seconds(5);

 private:
  struct hostEntry {
    offloadVerdict v;
    std::vector<IpAddress> ips;
    base::TimePoint at{};
  };

  base::Clock& clock_;
  std::mutex mu_;  // guards cache_
  std::map<std::string, hostEntry> cache_;
  std::once_flag ownOnce_;
  std::unique_ptr<OwnNetworkRule> own_;
};

}  // namespace rizodiv::browser
