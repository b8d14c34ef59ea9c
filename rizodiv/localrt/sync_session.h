// Inside the syncer: its state, the session a pass of the loop is bound to,
// the commit gate, and the steps of the change exchange and the file mirror.
// Only the sync's own sources and tests include this.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/http_client.h"
#include "base/private_file.h"
#include "rizodiv/localrt/sync.h"
#include "rizodiv/localrt/sync_pg.h"

namespace rizodiv::localrt {

inline constexpr char kSyncReauthText[] = "sign in to Nimbrook again to keep this computer in sync";
inline constexpr char kSyncOfflineText[] =
    "You're offline. Changes made here are sent to your account when the internet is back.";
inline constexpr char kSyncBrowserSignInText[] =
    "Sign in with your browser once, so this computer can keep a copy of your account.";
inline constexpr char kSyncNoServerText[] = "no Nimbrook server configured";
inline constexpr char kSyncUnavailableText[] = "The Nimbrook cloud does not offer sync to this computer yet.";
inline constexpr char kSyncFileFaultText[] = "sync requires a regular file inside its file directory";
inline constexpr char kSyncFileTooLargeText[] = "synced file exceeds the allowed byte limit";
inline constexpr char kSyncNotPairedCode[] = "sync_not_paired";
inline constexpr char kSyncUnavailableCode[] = "sync_unavailable";

inline const base::Error& kSyncNotReady = *new base::Error(base::Error::sentinel("not ready"));
inline const base::Error& kSyncWaitingConsent =
    *new base::Error(base::Error::sentinel("waiting for consent"));
inline const base::Error& kSyncReauth = *new base::Error(base::Error::sentinel(kSyncReauthText));
inline const base::Error& kSyncFileFault = *new base::Error(base::Error::sentinel(kSyncFileFaultText));
inline const base::Error& kSyncFileTooLarge =
    *new base::Error(base::Error::sentinel(kSyncFileTooLargeText));

// A local copy that must not be synced with this account; its text says why.
base::Error syncForeign(std::string why);
bool isSyncForeign(const base::Error& err);

// A refusal of the service: status, the service's code and its sentence.
struct syncHTTPError {
  int Status = 0;
  std::string Code;
  std::string Msg;
  // Msg, or "the cloud answered <status> <code>" without one.
  base::Error toError() const;
  // The refusal an error carries, if it is one.
  static std::optional<syncHTTPError> from(const base::Error& err);
};
// The refusal an answer of the sync API carries (`path` without its query),
// if any.
std::optional<base::Error> syncResponseError(const base::HttpResponse& res, std::string_view path);
// The exchange with the service did not complete (not a refusal, not the
// session's own end).
bool isNetworkFailure(const base::Error& err);
// A refusal that sending again will not change.
bool permanentSyncRefusal(const base::Error& err);

struct syncPairing {
  std::string Server, UserID, CompanyID, CompanyName, Fingerprint, Pull;
  std::string Push = "0:0";
  bool Complete = false;
  std::vector<std::string> Uploads;
  nlohmann::json toJSON() const;
  static std::optional<syncPairing> fromJSON(const nlohmann::json& j);
};

// The push cursor's transaction id text and change id.
std::pair<std::string, int64_t> splitCursor(std::string_view cursor);
// The "sub" of a JWT's claims, unverified; empty on any fault.
std::string jwtSubject(std::string_view token);

// One data file as the local database describes it.
struct syncFile {
  std::string ID, Owner, Group, Name;
  int64_t Size = 0;
  // The file's place below the file folder, when its names are safe.
  std::optional<std::string> path(const std::string& folder) const;
};

// The snapshot a session is bound to.
struct syncSessionOwner {
  uint64_t epoch = 0;
  syncHooks::credentials creds;
  syncHooks::database db;
  base::CancelFn cancel;
};

// A session's context together with the owner it carries; a context without
// an owner (tests of single steps) is always current.
struct syncSession {
  base::ContextPtr ctx;
  std::shared_ptr<syncSessionOwner> owner;
};

struct localSyncer::impl {
  impl(localSyncer& self, base::Clock& clock) : self(self), clock(clock) {}

  localSyncer& self;
  base::Clock& clock;
  syncHooks hooks;
  // Calls to the cloud come many in a row (a first copy fetches hundreds of
  // pages), so the connection and its TLS session are kept between them.
  base::HttpClient httpc{base::HttpConnections::kKept};
  // Trust for the service's TLS (tests point it at their own authority).
  std::string caFile;

  std::mutex mu;  // guards every field below
  std::shared_mutex commitGate;
  uint64_t epoch = 0;
  int paused = 0;
  std::shared_ptr<syncSessionOwner> active;
  SyncStatus status;
  bool approved = false;
  syncLimits fileLimits;
  bool firstDone = false;
  uint64_t firstGeneration = 0;
  std::condition_variable accountCv;  // an account change or firstDone

  // Set by the notification listener, taken by waitNextPull.
  std::atomic<bool> dbNotified{false};

  // --- the loop and the session (sync_loop.cpp) ---
  base::Status session(const base::ContextPtr& ctx);
  base::Result<std::pair<syncSession, std::function<void()>>> beginSyncSession(const base::ContextPtr& ctx);
  base::Status runSyncSession(const syncSession& s);
  base::Status pullLoop(const syncSession& s, pgConn& conn, syncPairing& pairing);
  base::Duration nextWait();
  bool waitNextPull(const syncSession& s, base::Duration pause);
  base::Status checkSession(const syncSession& s);
  base::Status withSessionCommit(const syncSession& s, const std::function<base::Status()>& step);
  void publishSession(const syncSession& s, const std::function<void(SyncStatus&)>& change);
  void setStatus(const std::function<void(SyncStatus&)>& change);
  syncLimits currentLimits();
  base::Error failSession(const syncSession& s, base::Error err);
  base::Error failOnline(const syncSession& s, pgConn& conn, const syncPairing* pairing, base::Error err);
  void markFirstDone();
  syncHooks::credentials creds();
  syncHooks::database dsn();

  // --- the service and the database (sync_exchange.cpp) ---
  base::Result<base::HttpRequest> request(const syncSession& s, const std::string& method,
                                          const std::string& path);
  // `raw`, when given with `answer`, receives the answer's text as it came;
  // `bodyText`, when given instead of `body`, is sent as the JSON body as it stands.
  base::Status call(const syncSession& s, const std::string& method, const std::string& path,
                    const nlohmann::json* body, nlohmann::json* answer, std::string* raw = nullptr,
                    const std::string* bodyText = nullptr);
  base::Result<syncPairing> pair(const syncSession& s, pgConn& conn, const std::optional<syncPairing>& stored);
  base::Status round(const syncSession& s, pgConn& conn, syncPairing& pairing);
  base::Result<std::pair<bool, bool>> pull(const syncSession& s, pgConn& conn, syncPairing& pairing);
  base::Result<bool> push(const syncSession& s, pgConn& conn, syncPairing& pairing);

  // --- the file mirror (sync_mirror.cpp) ---
  base::Status fetchFiles(const syncSession& s, pgConn& conn);
  base::Status flushUploads(const syncSession& s, pgConn& conn, syncPairing& pairing);
  base::Status download(const syncSession& s, const std::string& folder, const syncFile& file,
                        const std::string& path);
  base::Status uploadAtRoot(const syncSession& s, const std::string& folder, const std::string& id,
                            const std::string& path);
  std::map<std::string, std::string> deletedFilePaths(const syncSession& s, pgConn& conn,
                                                      const nlohmann::json& changes);
  void removeDeletedFiles(const syncSession& s, pgConn& conn, const std::map<std::string, std::string>& paths);
  std::string filesFolder();
};

// Database steps that need no syncer (sync_exchange.cpp).
base::Result<std::optional<syncPairing>> readPairing(const base::Context& ctx, pgConn& conn);
base::Status writePairing(const base::Context& ctx, pgConn& conn, const syncPairing& pairing);
base::Status applyAndSave(const base::Context& ctx, pgConn& conn, const std::string& changes,
                          const syncPairing* pairing);
base::Status keepRejected(const base::Context& ctx, pgConn& conn, const std::string& changes,
                          const std::string& reason);
// The batch that applies a snapshot page of `table` (`rows`: the page's array
// as the service wrote it): each row an insert of itself, keyed by the `pk`
// columns (a missing one is null), its values as written, in the same text as
// the array of change objects would encode to. `lastPK` receives the last
// row's key as JSON text.
base::Result<std::string> snapshotBatch(const std::string& table,
                                        const std::vector<std::string>& pk, std::string_view rows,
                                        std::string& lastPK);
std::pair<int64_t, int64_t> countLocal(const base::Context& ctx, pgConn& conn, std::string_view pushCursor);
base::Result<std::vector<syncFile>> localFiles(const base::Context& ctx, pgConn& conn,
                                               const std::vector<std::string>* ids);

// Confined file access below the file folder (sync_mirror.cpp).
struct syncDir {
  base::UniqueFd dir;
  std::string name;
};
base::Result<syncDir> syncFileDirectory(const std::string& folder, const std::string& path, bool create);
base::Result<struct stat> syncRegularFile(int dirFd, const std::string& name);
base::Result<base::UniqueFd> openSyncFile(const std::string& folder, const std::string& path);
base::Result<bool> syncFileExists(const std::string& folder, const std::string& path);
base::Status removeSyncFile(const std::string& folder, const std::string& path);
base::Status syncFileSingleLink(int fd);

}  // namespace rizodiv::localrt
