// Which network addresses the program may connect to on an agent's behalf:
// public internet addresses only, never this computer, its own networks or its
// own public address. Every outbound relay asks here, so there is one rule.
//
// Callers resolve a name once (resolveHost), judge every address it gave, and
// then connect to exactly those addresses, never to the name again: a second
// lookup could answer differently (DNS rebinding).
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task_runner.h"

namespace rizodiv {

// An IPv4 or IPv6 address. An IPv4 address keeps its four bytes at the front of
// `bytes`; the rest stays zero.
struct IpAddress {
  std::array<uint8_t, 16> bytes{};
  bool v4 = false;

  // Dotted IPv4 or IPv6 text, without brackets or zone; nothing for other text.
  static std::optional<IpAddress> parse(std::string_view text);
  static IpAddress fromV4(const uint8_t (&b)[4]);
  static IpAddress fromV6(const uint8_t (&b)[16]);

  // An IPv4-mapped IPv6 address (::ffff:a.b.c.d) as its IPv4 address; any
  // other as it is.
  IpAddress unmapped() const;
  // Numeric text; IPv6 in its shortest form.
  std::string toString() const;

  bool operator==(const IpAddress&) const = default;
};

// A prefix: the address with only its first `prefix` bits counting.
struct IpNetwork {
  IpAddress address;
  int prefix = 0;

  // "a.b.c.d/n" or "x::y/n"; nothing for other text or a length out of range.
  static std::optional<IpNetwork> parse(std::string_view text);
  // An IPv4-mapped address is matched as IPv4; families never match each other.
  bool contains(const IpAddress& ip) const;
};

// True when `ip` is a public internet address: not unspecified, loopback,
// private, link-local, multicast, broadcast, shared, benchmarking,
// documentation, translation-local, discard, Teredo or IPv4-compatible. The
// NAT64 (64:ff9b::/96) and 6to4 (2002::/16) forms are judged by the IPv4
// address they carry.
bool isPublicAddress(const IpAddress& ip);

// The IPv4 address a NAT64 (64:ff9b::/96) or 6to4 (2002::/16) address carries;
// nothing for every other address, IPv4 and IPv4-mapped ones included.
std::optional<IpAddress> embeddedIPv4(const IpAddress& ip);

// The IPv4 addresses (IPv4-mapped ones included) and then the IPv6 ones, each
// in the given order.
std::pair<std::vector<IpAddress>, std::vector<IpAddress>> splitFamily(
    const std::vector<IpAddress>& ips);

// The reasons OwnNetworkRule::check gives.
inline constexpr std::string_view kInterfacesUnknown = "interfaces_unknown";
inline constexpr std::string_view kOwnNetwork = "own_network";
inline constexpr std::string_view kOwnWanAddress = "own_wan_address";

// Refuses addresses of this computer: those inside any network of its
// interfaces (and the interface addresses themselves), and its public address
// as the service last saw it. Safe from any thread.
class OwnNetworkRule {
 public:
  using InterfaceSource = std::function<base::Result<std::vector<IpNetwork>>()>;
  using ObservedSource = std::function<std::string()>;

  // Unset sources mean the operating system's interface list and the address
  // the service reported (browser::currentOffloadObservedIP). `clock` must
  // outlive the rule.
  explicit OwnNetworkRule(base::Clock& clock, InterfaceSource interfaces = {},
                          ObservedSource observed = {});

  // "" when `ip` is none of this computer's; else kInterfacesUnknown (the
  // interfaces were never read), kOwnNetwork or kOwnWanAddress. The address
  // and the IPv4 address it carries are both compared.
  std::string check(const IpAddress& ip);

  // How long a reading of the interfaces is used before it is read again.
  static constexpr base::Duration kInterfacesFresh = std::chrono::seconds(20);

 private:
  // The interface networks, read again when older than kInterfacesFresh;
  // nothing when no reading ever succeeded.
  std::optional<std::vector<IpNetwork>> localNets();

  base::Clock& clock_;
  InterfaceSource interfaces_;
  ObservedSource observed_;
  std::mutex mu_;  // guards nets_ and netsAt_; held across the interface read
  std::optional<std::vector<IpNetwork>> nets_;
  base::TimePoint netsAt_{};
};

// Lookups by the system resolver for one use of the program (the egress lane,
// the offload filter, ...), on at most `maxThreads` threads of their own.
// getaddrinfo cannot be interrupted: a caller whose context ends stops waiting
// at once, but a lookup already running keeps its thread until the resolver
// gives up. Capping each use bounds the threads that a storm of names whose
// lookups hang can hold, and a storm on one use never takes the threads
// another needs. A lookup still waiting for a thread when its caller gives up
// is dropped unrun. Safe from any thread.
class NameLookups {
 public:
  // The resolver's answer for one host (tests replace it); unset: getaddrinfo
  // for both families, in its order.
  using System = std::function<base::Result<std::vector<IpAddress>>(const std::string& host)>;

  NameLookups(std::string name, size_t maxThreads, System system = {});
  NameLookups(const NameLookups&) = delete;
  NameLookups& operator=(const NameLookups&) = delete;

  // The addresses for `host`. Fails when the resolver fails, answers nothing,
  // or `ctx` ends first.
  base::Result<std::vector<IpAddress>> resolve(const base::ContextPtr& ctx, const std::string& host);

  size_t maxThreads() const { return maxThreads_; }

 private:
  System system_;
  const size_t maxThreads_;
  base::TaskRunner runner_;
};

// The system resolver's addresses for `host`, both families, in its order, by
// the lookups of `use` (a small shared set when none is given). Fails when it
// fails, answers nothing, or `ctx` ends first.
base::Result<std::vector<IpAddress>> resolveHost(const base::ContextPtr& ctx,
                                                 const std::string& host,
                                                 NameLookups* use = nullptr);

// One TCP connection attempt to `ip`:`port`, ended early when `ctx` ends: a
// blocking descriptor that the caller owns.
base::Result<int> connectAddress(const base::ContextPtr& ctx, const IpAddress& ip, int port);

}  // namespace rizodiv
