// The credential vault as the rest of the program sees it: the one running vault
// (its index, its OS key store, its clock and its audit log), the key edits that
// keep the key store and the index in step, last-used marks, and its start.
#pragma once

#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/secret_buffer.h"
#include "base/context.h"
#include "base/error.h"
#include "rizodiv/vault/vault_index.h"
#include "rizodiv/vault/vault_request.h"
#include "rizodiv/permissions/requester.h"
#include "rizodiv/vault/vault_upstream.h"

namespace rizodiv {
class App;
}

namespace rizodiv::vault {

class secretStore;
class osSecretStore;
class presenceVerifier;
class vaultAudit;
struct vaultClient;

class vault {
 public:
  vault(std::shared_ptr<vaultIndex> index, std::shared_ptr<secretStore> store,
        std::function<base::TimePoint()> now);

  // Adds a new key: its bytes to the OS key store, its settings (with the
  // fingerprint and creation time set here) to the index. Either both or neither.
  base::Result<vaultRecord> add(std::string_view key, vaultRecord record);
  // Puts new key bytes under an existing record, optionally with a new protection.
  base::Result<vaultRecord> replaceKey(const std::string& secretID, std::string_view key,
                                       const std::optional<vaultProtection>& protection);
  // Takes the key out of the OS key store and the index.
  base::Status remove(const std::string& secretID);
  base::Status setPaused(const std::string& secretID, bool paused);
  // A replacement key parked in the OS store under a fresh id until the service
  // has agreed to it; unstage deletes it.
  base::Result<std::string> stage(std::string_view key, bool presence);
  void unstage(const std::string& stagedID);

  // Decides whether the key may be used for `req`: replay, record, seal and
  // origin, pause, scope and limits. On success a use is counted (given back
  // with releaseUse when the call never reaches the key's host). The record is
  // empty when the replay check refused or no such key exists.
  std::pair<std::optional<vaultRecord>, std::optional<vaultRefusal>> authorize(
      const secretHTTPRequest& req);
  void releaseUse(const std::string& secretID, const std::string& commandID);

  // Ends every open unlock window for `reason`; answers how many were closed.
  int lockAll(const std::string& reason);
  // Closes the key's unlock window and forgets its consents, wiping any cached
  // bytes; a presence check running meanwhile opens no window.
  void dropWindow(const std::string& secretID);

  // The last checks before a call: the key read under its protection, the
  // request's own copies of it, and the person's consent. On success the caller
  // owns (and wipes) the key; on a refusal the counted use is given back.
  std::pair<std::string, std::optional<vaultRefusal>> use(const std::string& reason,
                                                          const secretHTTPRequest& req,
                                                          const vaultRecord& rec);
  std::pair<std::string, std::optional<vaultRefusal>> readKey(const std::string& reason,
                                                              const vaultRecord& rec);
  std::optional<vaultRefusal> consentGiven(const vaultRecord& rec, const secretHTTPRequest& req);
  // One turn of the session watch at `at`: ends expired windows, writes due
  // last-use marks, and locks when the session is away or the computer slept.
  void sessionTick(base::TimePoint at);
  // Ticks every 2 s until `ctx` ends, then locks everything ("app_quit").
  void watchSession(const base::ContextPtr& ctx, base::Clock& clock);
  // Whether the session watch runs: no window opens while it does not.
  void setWatching(bool on);

  // What the guard asks of the rest of the program; set before the vault is
  // published and not changed afterwards.
  struct guardHooks {
    std::shared_ptr<presenceVerifier> presence;
    // Whether the person's desktop is usable now; whether another session has it.
    std::function<bool()> sessionActive;
    std::function<bool()> userSwitched;
    // Whether the computer is about to sleep.
    std::function<bool()> sleeping;
    // (approved, prompted)
    std::function<std::pair<bool, bool>(const vaultRecord&, const permissions::grantRequester&,
                                        const std::string& host)>
        askConsent;
    std::function<void(const std::string& reason, const std::vector<std::string>& ids)> onLock;
    std::function<void(const vaultRecord&)> onUnlock;
  } guard;

  // A successful use at `at`: last_used_at is written at once when due (first use,
  // or a minute since the last write), else kept for a later flush.
  void noteUsed(const std::string& secretID, base::TimePoint at);
  // Writes pending last-use marks (at most one write per key a minute unless forced).
  void flushLastUsed(base::TimePoint now, bool force);

  // Wires the audit log at `path` (opened once per process); on failure the vault
  // runs without one and reports it.
  void attachAuditAt(const std::string& path);
  std::shared_ptr<vaultAudit> audit();
  bool auditFailed();

  const std::shared_ptr<vaultIndex> index;
  const std::shared_ptr<secretStore> store;
  // The vault's clock: wall time.
  std::function<base::TimePoint()> now;
  // The upstream client shared by every call (its connection pool), made on first use.
  std::shared_ptr<vaultClient> httpClient();
  // How upstream calls connect; tests widen it to reach a loopback server.
  vaultUpstreamSeam upstream;
  // The UI language for texts the vault builds.
  std::function<std::string()> lang;

 private:
  struct usedMark {
    base::TimePoint flushed{};
    base::TimePoint pending{};
  };
  struct vaultUse {
    base::TimePoint at;
    std::string id;
  };
  void writeLastUsed(const std::string& secretID, base::TimePoint at);
  std::optional<vaultRefusal> checkReplay(base::TimePoint at, const secretHTTPRequest& req);
  std::optional<vaultRefusal> checkLimits(const std::string& commandID, base::TimePoint at,
                                          const vaultRecord& rec);

  // Serialises add, replaceKey and remove; taken before mu_ and the index's mutex.
  std::mutex editMu_;
  // Guards the in-memory state below; never held across a key-store, disk or
  // network call.
  std::mutex mu_;
  std::shared_ptr<vaultAudit> audit_;
  std::shared_ptr<vaultClient> client_;
  bool auditFailed_ = false;
  std::map<std::string, usedMark> used_;
  // Command ids accepted in the last ten minutes.
  std::map<std::string, base::TimePoint> seen_;
  // Counted uses of each key, oldest first.
  std::map<std::string, std::vector<vaultUse>> uses_;

  struct unlockWindow {
    // Held for the whole window (up to hours): kept out of core dumps and swap.
    base::SecretBuffer key;
    base::TimePoint opened{};
    base::TimePoint until{};
  };
  struct consentKey {
    std::string secretID, kind, agentSlug, userID;
    auto operator<=>(const consentKey&) const = default;
  };
  // The guard's state, under mu_.
  std::map<std::string, unlockWindow> unlocked_;
  std::map<consentKey, base::TimePoint> consented_;
  std::map<std::string, uint64_t> gen_;
  uint64_t epoch_ = 0;
  base::TimePoint lastTick_{};
  bool watching_ = false;
};

struct pinPrompt;
struct VaultEnrollTicket;

std::string vaultIndexPath();
std::string vaultAuditPath();

// Starts the vault once; on failure logs and leaves it off.
void startVault(App& app, const base::ContextPtr& ctx);
// The same with the key store opened by `openStore`.
void startVaultWith(App& app, const base::ContextPtr& ctx,
                    const std::function<base::Result<std::shared_ptr<osSecretStore>>()>& openStore);
// Runs the self test on the OS secret store, reporting to `out`; the process exit status.
int runVaultSelfTest(std::ostream& out);

}  // namespace rizodiv::vault
