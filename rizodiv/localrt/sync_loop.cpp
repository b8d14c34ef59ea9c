// The sync loop: sessions bound to one snapshot of the account and the
// database, the waits between them, the commit gate and the status.
#include <chrono>

#include "base/go_format.h"
#include "base/log.h"
#include "base/time_format.h"
#include "rizodiv/account/tokens.h"
#include "rizodiv/localrt/sync_session.h"

namespace rizodiv::localrt {

using namespace std::chrono_literals;

nlohmann::ordered_json SyncStatus::toJSON() const {
  return nlohmann::ordered_json{
      {"state", State},       {"company", Company},
      {"waiting", Waiting},   {"conflicts", Conflicts},
      {"lastSync", LastSync}, {"progress", Progress},
      {"copyStep", CopyStep}, {"copySteps", CopySteps},
      {"error", Error},       {"limited", Limited},
      {"filesWaiting", FilesWaiting}, {"filesWaitingBytes", FilesWaitingBytes},
      {"filesInCloud", FilesInCloud}, {"estimateBytes", EstimateBytes},
      {"foreign", Foreign}};
}

localSyncer::localSyncer(base::Clock& clock) : impl_(std::make_unique<impl>(*this, clock)) {}
localSyncer::~localSyncer() = default;

void localSyncer::setHooks(syncHooks hooks) {
  std::lock_guard lock(impl_->mu);
  impl_->hooks = std::move(hooks);
}

SyncStatus localSyncer::Status() const {
  std::lock_guard lock(impl_->mu);
  return impl_->status;
}

std::string localSyncer::state() const { return Status().State; }

void localSyncer::ApproveLargeCopy() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->approved = true;
  }
  wake.post();
}

void localSyncer::Poke() { wake.post(); }

bool localSyncer::WaitFirstSync(base::Duration timeout) {
  impl& d = *impl_;
  std::unique_lock lock(d.mu);
  const uint64_t epoch = d.epoch, generation = d.firstGeneration;
  // A reset account change makes a new firstDone and raises the epoch, so the
  // epoch alone tells "changed" apart.
  bool ended = d.accountCv.wait_for(lock, timeout, [&] { return d.epoch != epoch || d.firstDone; });
  if (!ended || d.epoch != epoch) return false;
  return d.firstGeneration == generation && d.paused == 0;
}

std::function<void()> localSyncer::beginAccountChange(bool reset) {
  impl& d = *impl_;
  std::shared_ptr<syncSessionOwner> running;
  {
    std::lock_guard lock(d.mu);
    ++d.paused;
    ++d.epoch;
    running = std::move(d.active);
    d.active.reset();
  }
  d.accountCv.notify_all();
  if (running) running->cancel();
  {
    // Waits out every commit already running; none of the old session can
    // start afterwards, since its check now fails.
    std::unique_lock gate(d.commitGate);
    if (reset) {
      std::function<void(const SyncStatus&)> onStatus;
      SyncStatus fresh;
      bool changed;
      {
        std::lock_guard lock(d.mu);
        d.approved = false;
        d.fileLimits = {};
        d.firstDone = false;
        ++d.firstGeneration;
        changed = !(d.status == fresh);
        d.status = fresh;
        onStatus = d.hooks.onStatus;
      }
      if (changed && onStatus) onStatus(fresh);
    }
  }
  auto once = std::make_shared<std::once_flag>();
  return [this, once] {
    std::call_once(*once, [this] {
      {
        std::lock_guard lock(impl_->mu);
        --impl_->paused;
      }
      impl_->accountCv.notify_all();
      wake.post();
    });
  };
}

void localSyncer::Run(const base::ContextPtr& ctx) {
  impl& d = *impl_;
  base::Duration backoff = 5s;
  for (;;) {
    if (ctx->done()) return;
    base::Status ended = d.session(ctx);
    if (ctx->done()) return;
    base::Duration wait;
    if (!ended && (ended.error().is(kSyncNotReady) || ended.error().is(kSyncWaitingConsent))) {
      wait = 5s;
      backoff = 5s;
    } else if (!ended && isNetworkFailure(ended.error())) {
      wait = 10s;
      backoff = 5s;
    } else if (!ended) {
      wait = backoff;
      backoff = std::min<base::Duration>(backoff * 2, 120s);
    } else {
      wait = 60s;
      backoff = 5s;
    }
    if (wake.waitFor(*ctx, d.clock, wait) == base::WakeSignal::WaitResult::kContextDone) return;
  }
}

// --- inside the syncer ---

syncHooks::credentials localSyncer::impl::creds() {
  std::function<syncHooks::credentials()> hook;
  {
    std::lock_guard lock(mu);
    hook = hooks.creds;
  }
  return hook ? hook() : syncHooks::credentials{};
}

syncHooks::database localSyncer::impl::dsn() {
  std::function<syncHooks::database()> hook;
  {
    std::lock_guard lock(mu);
    hook = hooks.dsn;
  }
  return hook ? hook() : syncHooks::database{};
}

std::string localSyncer::impl::filesFolder() {
  std::function<std::string()> hook;
  {
    std::lock_guard lock(mu);
    hook = hooks.files;
  }
  return hook ? hook() : std::string();
}

syncLimits localSyncer::impl::currentLimits() {
  std::function<syncLimits()> hook;
  {
    std::lock_guard lock(mu);
    hook = hooks.limits;
  }
  if (!hook) return {kSyncMaxFileBytes, false};
  syncLimits limits = hook();
  limits.MaxFileBytes = std::min(limits.MaxFileBytes, kSyncMaxFileBytes);
  return limits;
}

base::Status localSyncer::impl::session(const base::ContextPtr& ctx) {
  auto begun = beginSyncSession(ctx);
  if (!begun) return std::unexpected(begun.error());
  base::Status ran = runSyncSession(begun->first);
  begun->second();
  return ran;
}

base::Result<std::pair<syncSession, std::function<void()>>> localSyncer::impl::beginSyncSession(
    const base::ContextPtr& ctx) {
  uint64_t startEpoch;
  {
    std::lock_guard lock(mu);
    if (paused > 0 || ctx->done()) return std::unexpected(kSyncNotReady);
    startEpoch = epoch;
  }
  auto owner = std::make_shared<syncSessionOwner>();
  owner->epoch = startEpoch;
  owner->creds = creds();
  owner->db = dsn();
  base::CancelableContext child = base::withCancel(ctx);
  owner->cancel = child.cancel;
  std::shared_ptr<syncSessionOwner> previous;
  {
    std::lock_guard lock(mu);
    if (paused != 0 || epoch != startEpoch) {
      child.cancel();
      return std::unexpected(kSyncNotReady);
    }
    previous = std::exchange(active, owner);
  }
  if (previous) previous->cancel();
  syncSession s{child.context, owner};
  auto end = [this, owner] {
    owner->cancel();
    std::lock_guard lock(mu);
    if (active == owner) active.reset();
  };
  return std::pair{s, std::function<void()>(end)};
}

base::Status localSyncer::impl::checkSession(const syncSession& s) {
  if (auto err = s.ctx->err()) return std::unexpected(*err);
  if (!s.owner) return {};
  bool current;
  {
    std::lock_guard lock(mu);
    current = paused == 0 && epoch == s.owner->epoch && active == s.owner;
  }
  if (current) current = creds() == s.owner->creds && dsn() == s.owner->db;
  if (!current) {
    s.owner->cancel();
    return std::unexpected(base::kCanceled);
  }
  return {};
}

base::Status localSyncer::impl::withSessionCommit(const syncSession& s,
                                                  const std::function<base::Status()>& step) {
  std::shared_lock gate(commitGate);
  if (auto checked = checkSession(s); !checked) return checked;
  return step();
}

void localSyncer::impl::publishSession(const syncSession& s, const std::function<void(SyncStatus&)>& change) {
  (void)withSessionCommit(s, [&]() -> base::Status {
    setStatus(change);
    return {};
  });
}

void localSyncer::impl::setStatus(const std::function<void(SyncStatus&)>& change) {
  SyncStatus before, after;
  std::function<void(const SyncStatus&)> onStatus;
  {
    std::lock_guard lock(mu);
    before = status;
    change(status);
    after = status;
    onStatus = hooks.onStatus;
  }
  if (!(before == after) && onStatus) onStatus(after);
}

void localSyncer::impl::markFirstDone() {
  {
    std::lock_guard lock(mu);
    firstDone = true;
  }
  accountCv.notify_all();
}

base::Error localSyncer::impl::failSession(const syncSession& s, base::Error err) {
  if (err.is(kSyncWaitingConsent)) return err;
  std::string state = "error";
  std::string shown = err.message();
  bool foreign = false;
  auto refusal = syncHTTPError::from(err);
  if (err.is(kSyncReauth)) {
    state = "off";
  } else if (isSyncForeign(err)) {
    foreign = true;
  } else if (refusal && refusal->Code == kSyncUnavailableCode) {
    state = "unavailable";
  } else if (!refusal && isNetworkFailure(err)) {
    state = "offline";
    shown = kSyncOfflineText;
  }
  publishSession(s, [&](SyncStatus& st) {
    st.State = state;
    st.Error = shown;
    st.Foreign = foreign;
    st.Progress.clear();
  });
  return err;
}

base::Error localSyncer::impl::failOnline(const syncSession& s, pgConn& conn, const syncPairing* pairing,
                                          base::Error err) {
  if (auto checked = checkSession(s); !checked) return checked.error();
  const bool network = isNetworkFailure(err);
  std::function<void()> netFail;
  {
    std::lock_guard lock(mu);
    netFail = hooks.netFail;
  }
  if (network && netFail) {
    auto committed = withSessionCommit(s, [&]() -> base::Status {
      netFail();
      return {};
    });
    if (!committed) return committed.error();
  }
  if (!network || !pairing) return failSession(s, std::move(err));
  auto [pending, conflicts] = countLocal(*s.ctx, conn, pairing->Push);
  const int64_t waiting = pending + static_cast<int64_t>(pairing->Uploads.size());
  publishSession(s, [&](SyncStatus& st) {
    st.State = "offline";
    st.Error = kSyncOfflineText;
    st.Progress.clear();
    st.Waiting = waiting;
    st.Conflicts = conflicts;
  });
  return err;
}

base::Status localSyncer::impl::runSyncSession(const syncSession& s) {
  auto off = [&](std::string error) {
    publishSession(s, [&](SyncStatus& st) {
      st.State = "off";
      st.Progress.clear();
      st.Error = error;
    });
  };
  const syncHooks::database db = dsn();
  if (!db.ready) {
    off("");
    return std::unexpected(kSyncNotReady);
  }
  const syncHooks::credentials cr = creds();
  if (cr.token.empty()) {
    off("");
    return std::unexpected(kSyncNotReady);
  }
  if (account::tokenKind(cr.token.view()) != account::kTokenDevice) {
    off(kSyncBrowserSignInText);
    return std::unexpected(kSyncNotReady);
  }
  auto connected = pgConn::connect(*s.ctx, db.dsn);
  if (!connected) {
    return std::unexpected(failSession(
        s, base::Error::wrap("this computer's database: " + connected.error().message(), connected.error())));
  }
  pgConn& conn = **connected;
  auto stored = readPairing(*s.ctx, conn);
  if (!stored) return std::unexpected(failSession(s, stored.error()));
  if (*stored) {
    const std::string subject = jwtSubject(cr.token.view());
    if (!(*stored)->UserID.empty() && !subject.empty() && (*stored)->UserID != subject) {
      return std::unexpected(failSession(s, syncForeign("This computer keeps a copy of a different Nimbrook account.")));
    }
    if (!(*stored)->Server.empty() && (*stored)->Server != cr.server) {
      return std::unexpected(failSession(
          s, syncForeign("This computer keeps a copy from another Nimbrook server (" + (*stored)->Server + ").")));
    }
  }
  syncPairing pairing;
  if (*stored && (*stored)->Complete && (*stored)->Fingerprint == cr.fingerprint) {
    pairing = **stored;
  } else {
    auto paired = pair(s, conn, *stored);
    if (!paired) return std::unexpected(failSession(s, paired.error()));
    pairing = std::move(*paired);
  }
  if (auto marked = withSessionCommit(s, [&]() -> base::Status {
        markFirstDone();
        return {};
      });
      !marked) {
    return marked;
  }
  if (auto fetched = fetchFiles(s, conn); !fetched) {
    return std::unexpected(failOnline(s, conn, &pairing, fetched.error()));
  }
  if (auto flushed = flushUploads(s, conn, pairing); !flushed) {
    return std::unexpected(failOnline(s, conn, &pairing, flushed.error()));
  }
  auto listener = pgConn::connect(*s.ctx, db.dsn);
  if (listener) {
    if (auto listening = (*listener)->exec(*s.ctx, "LISTEN nimbrook_sync"); !listening) {
      return std::unexpected(failSession(s, listening.error()));
    }
  } else {
    return std::unexpected(failSession(s, listener.error()));
  }
  base::CancelableContext listenCtx = base::withCancel(s.ctx);
  dbNotified.store(false);
  std::thread notifications([this, &conn = **listener, ctx = listenCtx.context] {
    while (conn.waitNotification(*ctx)) {
      dbNotified.store(true);
      self.wake.post();
    }
  });
  base::Status result = pullLoop(s, conn, pairing);
  listenCtx.cancel();
  notifications.join();
  return result;
}

base::Status localSyncer::impl::pullLoop(const syncSession& s, pgConn& conn, syncPairing& pairing) {
  for (;;) {
    if (auto ran = round(s, conn, pairing); !ran) {
      auto refusal = syncHTTPError::from(ran.error());
      if (refusal && refusal->Code == kSyncNotPairedCode) {
        syncPairing copy = pairing;
        copy.Complete = false;
        auto stored = withSessionCommit(s, [&] { return writePairing(*s.ctx, conn, copy); });
        if (!stored) return std::unexpected(failSession(s, stored.error()));
        return {};
      }
      return std::unexpected(failOnline(s, conn, &pairing, ran.error()));
    }
    if (!waitNextPull(s, nextWait())) return {};
    const syncHooks::credentials cr = creds();
    if (cr.server != s.owner->creds.server || cr.token != s.owner->creds.token ||
        cr.fingerprint != s.owner->creds.fingerprint) {
      return {};
    }
    if (!dsn().ready) return {};
  }
}

base::Duration localSyncer::impl::nextWait() {
  std::function<bool()> live, pushed, saving;
  {
    std::lock_guard lock(mu);
    live = hooks.live;
    pushed = hooks.pushed;
    saving = hooks.saving;
  }
  const bool isLive = live ? live() : true;
  const bool isPushed = pushed ? pushed() : false;
  const bool isSaving = saving ? saving() : false;
  if (isLive && !isPushed) return isSaving ? base::Duration(10s) : base::Duration(3s);
  return isSaving ? base::Duration(300s) : base::Duration(60s);
}

bool localSyncer::impl::waitNextPull(const syncSession& s, base::Duration pause) {
  auto waited = self.wake.waitFor(*s.ctx, clock, pause);
  if (waited == base::WakeSignal::WaitResult::kContextDone) return false;
  if (waited == base::WakeSignal::WaitResult::kWoken && dbNotified.exchange(false)) {
    return base::sleepFor(clock, *s.ctx, 300ms);
  }
  return true;
}

}  // namespace rizodiv::localrt
