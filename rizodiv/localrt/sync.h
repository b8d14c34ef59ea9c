// The two-way sync of the local runtime's database and data files with the
// signed-in cloud account: the syncer, its hooks, its status, and the helpers
// the local platform and the local lane use (the database's connection string
// and the latest conversation).
//
// The local platform installs the hooks (setHooks) and starts Run on the
// program's start-up context; everything else here may be called from any
// thread. No libpq type appears in this header.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/secret_buffer.h"
#include "base/wake_signal.h"

namespace rizodiv::localrt {

// The largest file to download, and whether the network is limited.
struct syncLimits {
  int64_t MaxFileBytes = 0;
  bool Limited = false;
  bool operator==(const syncLimits&) const = default;
};

// 100 MiB: the ceiling of every file transfer and the size limit without a hook.
inline constexpr int64_t kSyncMaxFileBytes = 104857600;

// The sync status shown in the window (payload of the UI event "local:sync").
struct SyncStatus {
  std::string State = "off";  // off, pairing, needs_consent, copying, syncing,
                              // synced, offline, error, unavailable
  std::string Company;
  int64_t Waiting = 0;
  int64_t Conflicts = 0;
  std::string LastSync;  // RFC 3339, local time, seconds
  std::string Progress;
  int64_t CopyStep = 0;
  int64_t CopySteps = 0;
  std::string Error;
  bool Limited = false;
  int64_t FilesWaiting = 0;
  int64_t FilesWaitingBytes = 0;
  int64_t FilesInCloud = 0;
  int64_t EstimateBytes = 0;
  bool Foreign = false;

  bool operator==(const SyncStatus&) const = default;
  // Keys in lower camel case, in the order above.
  nlohmann::ordered_json toJSON() const;
};

// What the syncer asks the rest of the program. An absent hook counts as: live
// true, pushed false, saving false, limits {100 MiB, not limited}, files ""
// (no file mirror); netFail and onStatus are then skipped. creds and dsn are
// needed for any session (absent: no token, database not ready).
struct syncHooks {
  struct credentials {
    std::string server;
    // The sign-in a session stays bound to for its whole life.
    base::SecretString token;
    std::string fingerprint;
    bool operator==(const credentials&) const = default;
  };
  struct database {
    std::string dsn;
    bool ready = false;
    bool operator==(const database&) const = default;
  };
  std::function<credentials()> creds;
  std::function<database()> dsn;
  std::function<std::string()> files;
  std::function<syncLimits()> limits;
  std::function<bool()> live;
  std::function<bool()> pushed;
  std::function<void()> netFail;
  std::function<bool()> saving;
  // Receives every changed status; may be called with the commit gate held.
  std::function<void(const SyncStatus&)> onStatus;
};

class localSyncer {
 public:
  // `clock` times every wait of the loop and must outlive the syncer.
  explicit localSyncer(base::Clock& clock = base::Clock::real());
  ~localSyncer();
  localSyncer(const localSyncer&) = delete;
  localSyncer& operator=(const localSyncer&) = delete;

  // Installs the hooks; call before Run.
  void setHooks(syncHooks hooks);
  // The loop; returns when `ctx` ends.
  void Run(const base::ContextPtr& ctx);
  // A copy of the current status.
  SyncStatus Status() const;
  // The person approved a large first copy on a limited network; wakes the loop.
  void ApproveLargeCopy();
  // Wakes the loop.
  void Poke();
  // True once this account's pairing is known complete within `timeout` (real
  // time), false on timeout or when the account changes meanwhile.
  bool WaitFirstSync(base::Duration timeout);
  // Opens an account-change bracket: the running session ends and no commit of
  // it lands afterwards; with `reset` the status and approvals start afresh.
  // The returned function ends the bracket once (later calls do nothing).
  std::function<void()> beginAccountChange(bool reset);
  // The status's state.
  std::string state() const;

  // One token ends any wait of the loop early; at most one is held.
  base::WakeSignal wake;
  const base::Duration httpTimeout = std::chrono::seconds(60);

  struct impl;

 private:
  friend struct syncerInternals;  // the sync's own tests
  std::unique_ptr<impl> impl_;
};

// The connection string of the local runtime's database under the runtime's
// home folder, and whether the database is ready (its socket exists).
std::pair<std::string, bool> localPostgresDSN(const std::string& home);
// `text` in single quotes for a connection string, backslashes and quotes
// escaped.
std::string dsnQuote(std::string_view text);

struct localConversation {
  std::string slug, conversationID, agentStatus;
};
// The latest portal or app conversation of an agent that is not external; the
// error "no rows in result set" when there is none.
base::Result<localConversation> lastConversation(const base::ContextPtr& ctx,
                                                 const std::string& dsn);

}  // namespace rizodiv::localrt
