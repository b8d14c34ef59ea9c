// Running a local app: its run token from the cloud, the checks before a start,
// its process (in a cgroup v2 leaf of its own where the machine lets us, else
// as leader of a session of its own), its health probe, what happens when it
// ends (restart with back-off, or giving up), and stopping one app or all.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "base/go_format.h"
#include "base/hash.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/log.h"
#include "base/private_file.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "internal/deployment/url.h"
#include "platform/cgroup.h"
#include "rizodiv/app.h"
#include "rizodiv/apps/apps_runtime.h"
#include "rizodiv/apps/folder_rules.h"
#include "rizodiv/entry.h"
#include "rizodiv/files/shell_supervisor.h"
#include "rizodiv/i18n.h"
#include "rizodiv/localrt/local_services.h"
#include "rizodiv/permissions/grant_requests.h"
#include "rizodiv/permissions/prompt_services.h"

namespace rizodiv::apps {

// One started process of an app. `stopping` and `timedOut` are guarded by the
// apps mutex; the rest is set before the record is shared.
struct appProc {
  std::string slug;
  uint64_t epoch = 0;
  std::shared_ptr<appLog> log;
  bool stopping = false;
  bool timedOut = false;
  std::shared_ptr<base::Process> process;
  // Where the app's whole tree lives, when the machine let us make one.
  std::shared_ptr<platform::CgroupLeaf> leaf;
  // Done once the exit has been handled.
  base::CancelableContext exited = base::withCancel(base::background());
  base::ExitStatus status;
  // Set once the process has been reaped (after `status`).
  std::atomic<bool> hasStatus{false};
};

// A start waiting for its run token.
struct tokenWaiter {
  std::mutex mu;
  std::optional<nlohmann::json> reply;
  base::CancelFn wake;
};

namespace {

constexpr auto kOutputAfterExit = std::chrono::seconds(3);
constexpr auto kForcedWait = std::chrono::seconds(5);
constexpr auto kShutdownForcedWait = std::chrono::seconds(3);
constexpr auto kHealthTimeout = std::chrono::seconds(2);
constexpr size_t kHealthBodyCap = 64 << 10;
constexpr auto kExitWindow = std::chrono::minutes(10);
constexpr int kMaxRestarts = 5;
constexpr char kLeafPrefix[] = "nimbrook-app-";

int64_t unixSeconds(base::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Ends what is left of the app's tree: gently asks the group to end, or kills
// the whole leaf (else the group and everything below the app) when forced.
void endTree(const appProc& proc, bool force) {
  if (!proc.process) return;
  if (!force) {
    (void)proc.process->killGroup(SIGTERM);
    return;
  }
  if (proc.leaf) {
    (void)proc.leaf->kill();
  } else if (!proc.hasStatus.load()) {
    // Without a leaf, what left the app's group is found below the app.
    files::killDescendants(proc.process->pid());
  }
  (void)proc.process->killGroup(SIGKILL);
}

// Makes every start and pending restart of the run stale and marks its process
// as asked to stop; the process, if any. The caller holds the apps mutex.
std::shared_ptr<appProc> haltLocked(appRun& run) {
  ++run.epoch;
  run.startClaimed = false;
  if (run.cancelStart) (*run.cancelStart)();
  if (run.cancelBackoff) (*run.cancelBackoff)();
  run.cancelStart.reset();
  run.cancelBackoff.reset();
  if (run.proc) run.proc->stopping = true;
  return run.proc;
}

std::string describeExit(const appProc& proc) {
  if (!proc.hasStatus) return "exited";
  if (proc.status.exited) {
    const auto code = static_cast<unsigned>(proc.status.code);
    if (code >= 65536) return base::sprintf("exit status 0x%x", code);
    return base::sprintf("exit status %d", proc.status.code);
  }
  if (proc.status.signal != 0) return base::sprintf("killed by signal %d", proc.status.signal);
  return "exited";
}

std::string capitalize(std::string_view text) {
  if (text.empty()) return {};
  const base::DecodedRune r = base::decodeRune(text);
  if (r.codepoint < 128) {
    return std::string(1, static_cast<char>(std::toupper(text[0]))) + std::string(text.substr(1));
  }
  return std::string(text);
}

std::string shortSeconds(base::Duration d) {
  return base::formatFloat(std::chrono::duration<double>(d).count(), 'g', -1);
}

bool appServerOK(const std::string& server) {
  auto u = deployment::parseURL(server);
  if (!u || u->hostname.empty()) return false;
  if (u->scheme == "https") return true;
  return u->scheme == "http" &&
         (u->hostname == "::1" || u->hostname == "127.0.0.1" || u->hostname == "localhost");
}

bool portFree(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  base::UniqueFd closer(fd);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 && ::listen(fd, 1) == 0;
}

// Reads the app's output into its log until the pipe closes or `stop` is set.
void pumpOutput(int fd, const std::shared_ptr<appLog>& log, const std::atomic<bool>& stop) {
  char buf[16384];
  while (!stop.load()) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    log->Write(std::string_view(buf, static_cast<size_t>(n)));
  }
}

// The leaf of one app, named after the apps root as well, so that programs
// with apps roots of their own (other users in one cgroup, tests) never take
// each other's leaves for leftovers.
std::string leafName(const std::string& root, const std::string& slug) {
  return base::sprintf("%s%08x-%s", kLeafPrefix, base::fnv1a32(root), slug);
}

// The tree keeper to start apps under; empty when there is none.
std::string keeperExecutable() {
  auto exe = appExecutable();
  return exe ? files::treeKeeperExecutable(*exe) : std::string();
}

std::string leafDirFor(const std::string& root, const std::string& slug) {
  auto dir = platform::ownCgroupV2Dir();
  if (!dir) return {};
  return *dir + "/" + leafName(root, slug);
}

}  // namespace

// --- small services ----------------------------------------------------------------

bool appsRuntime::isReleased() const {
  std::lock_guard lock(mu_);
  return released_;
}

std::vector<std::string> appsRuntime::appEnv(const appRunToken& token,
                                             const std::string& dataFolder,
                                             const appRecord& rec) const {
  std::vector<std::string> env{"PATH=/usr/bin:/bin", "HOME=" + dataFolder,
                               "TMPDIR=" + dataFolder + "/tmp"};
  for (const char* name : {"LANG", "TZ"}) {
    if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
  }
  std::string server = rec.Server;
  while (server.ends_with('/')) server.pop_back();
  auto folders = nlohmann::ordered_json::array();
  for (const auto& f : canonical(rec.Permissions).Folders) {
    folders.push_back({{"name", f.Name}, {"path", f.Path}, {"mode", f.Mode}});
  }
  env.push_back("NIMBROOK_APP_TOKEN=" + token.Token);
  env.push_back("NIMBROOK_API_BASE=" + server + "/api/apps/v1");
  env.push_back("NIMBROOK_APP_PORT=" + std::to_string(rec.Port));
  env.push_back("NIMBROOK_APP_DATA_DIR=" + dataFolder);
  env.push_back("NIMBROOK_APP_SLUG=" + rec.Slug);
  env.push_back("NIMBROOK_APP_ID=" + rec.ID);
  env.push_back("NIMBROOK_APP_VERSION=" + rec.Version);
  env.push_back("NIMBROOK_RUN_ID=" + token.RunID);
  env.push_back("NIMBROOK_APP_FOLDERS=" + folders.dump());
  return env;
}

void appsRuntime::launchLater(const std::string& id) {
  std::weak_ptr<appsRuntime> weak = weak_from_this();
  spawn([weak, id] {
    if (auto self = weak.lock()) self->launchFn(id);
  });
}

// --- refusals ------------------------------------------------------------------------

void appsRuntime::releaseClaim(const std::string& id, uint64_t epoch) {
  std::lock_guard lock(mu_);
  auto it = runs_.find(id);
  if (it == runs_.end() || it->second.epoch != epoch) return;
  it->second.startClaimed = false;
  if (it->second.cancelStart) (*it->second.cancelStart)();
  it->second.cancelStart.reset();
}

void appsRuntime::failStart(const std::string& id, uint64_t epoch, const std::string& state,
                            const std::string& message, const std::string& status,
                            const std::function<void(appRecord&)>& also) {
  std::string slug;
  {
    std::lock_guard lock(mu_);
    auto it = runs_.find(id);
    appRecord* r = findLocked(id);
    if (it == runs_.end() || r == nullptr || it->second.epoch != epoch || released_) return;
    r->State = state;
    r->LastError = localrt::serviceText(message, 300);
    if (also) also(*r);
    slug = r->Slug;
    if (state == "waiting_cloud") {
      it->second.startClaimed = false;
      if (it->second.cancelStart) (*it->second.cancelStart)();
      it->second.cancelStart.reset();
    }
  }
  if (app_ != nullptr) logLine(*app_, "app_run", slug, status, message, {});
  changed();
}

// --- the run token -------------------------------------------------------------------

void appsRuntime::onRunToken(const nlohmann::json& msg) {
  if (!msg.is_object()) return;
  const std::string runID = base::jsonString(msg, "run_id");
  std::shared_ptr<tokenWaiter> waiter;
  {
    std::lock_guard lock(mu_);
    if (auto it = waiters_.find(runID); it != waiters_.end()) waiter = it->second;
  }
  if (!waiter) return;
  {
    std::lock_guard lock(waiter->mu);
    if (waiter->reply) return;
    waiter->reply = msg;
  }
  waiter->wake();
}

// --- launch ------------------------------------------------------------------------------

void appsRuntime::launchRun(const std::string& id, std::optional<appRunToken> token,
                            uint64_t givenEpoch, bool restart) {
  uint64_t epoch = 0;
  base::ContextPtr startCtx;
  appRecord rec;
  {
    std::lock_guard lock(mu_);
    appRecord* r = findLocked(id);
    if (r == nullptr || released_ || !inScopeLocked(*r) || !r->Enabled || !r->installed()) return;
    appRun& run = runs_[id];
    if (run.proc || run.startClaimed || run.swapping) return;
    if (!restart && busyState(r->State)) return;
    if (restart && run.epoch != givenEpoch) return;
    run.startClaimed = true;
    epoch = ++run.epoch;
    auto made = base::withCancel(ctx_);
    run.cancelStart = made.cancel;
    startCtx = made.context;
    r->State = "starting";
    if (!restart) r->LastError.clear();
    rec = *r;
  }
  changed();
  struct claimEnd {
    appsRuntime* rt;
    std::string id;
    uint64_t epoch;
    ~claimEnd() { rt->releaseClaim(id, epoch); }
  } endClaim{this, id, epoch};

  const std::string slug = rec.Slug;
  if (!checkAppFile(binPath(slug), rec.Artifact.SHA256, rec.Artifact.Size)) {
    return failStart(id, epoch, "failed",
                     "The app's file on this computer is not the one that was installed. "
                     "Reinstall the app.",
                     "failed");
  }
  // Makes the folders while the start is still wanted; false to stop quietly.
  auto prepareIfWanted = [&]() -> bool {
    base::Status made;
    {
      std::lock_guard lock(mu_);
      auto it = runs_.find(id);
      const appRecord* r = findLocked(id);
      if (it == runs_.end() || it->second.epoch != epoch || released_ || r == nullptr ||
          !r->Enabled || !r->installed() || r->State == "uninstalling" || r->State == "removed") {
        return false;
      }
      made = prepareDirs(slug);
    }
    if (made) return true;
    std::string msg = made.error().is(errAppFolderChanged())
                          ? errAppFolderChanged().message()
                          : "The app's folder could not be prepared: " +
                                std::string(base::cutRunes(made.error().message(), 120));
    failStart(id, epoch, "failed", msg, "failed");
    return false;
  };
  if (!prepareIfWanted()) return;
  if (rec.Consent.At == 0) {
    return failStart(id, epoch, "failed",
                     "This app is waiting for you to allow it again. Choose its folder again in "
                     "Nimbrook.",
                     "failed");
  }
  if (auto bad = checkStoredFolders(rootDir(), rec.Permissions)) {
    if (bad->error.is(errFolderChanged())) {
      return failStart(
          id, epoch, "failed",
          base::sprintf("The folder %q this app may use is not the folder that was agreed to any "
                        "more (it was moved, renamed or replaced). The app was not started. "
                        "Choose its folder again in Nimbrook to allow it again.",
                        bad->name),
          "folder_changed", [](appRecord& r) { r.Consent = {}; });
    }
    return failStart(id, epoch, "failed",
                     base::sprintf("The folder %q this app may use cannot be used now. %s The app "
                                   "was not started.",
                                   bad->name, bad->error.message()),
                     "folder_unusable");
  }
  if (!appServerOK(rec.Server)) {
    return failStart(id, epoch, "failed",
                     "The Nimbrook server this computer is signed in to is not an https address, "
                     "which an app refuses to talk to. The app was not started.",
                     "failed");
  }
  if (!token) {
    const std::string runID = permissions::newGrantID();
    auto waiter = std::make_shared<tokenWaiter>();
    auto wait = base::withTimeout(startCtx, tokenWait, clock());
    waiter->wake = wait.cancel;
    {
      std::lock_guard lock(mu_);
      waiters_[runID] = waiter;
    }
    struct unfile {
      appsRuntime* rt;
      std::string runID;
      ~unfile() {
        std::lock_guard lock(rt->mu_);
        rt->waiters_.erase(runID);
      }
    } dropWaiter{this, runID};
    auto message = base::dumpJson(nlohmann::ordered_json{{"type", "app.run.start"},
                                                         {"app_id", rec.ID},
                                                         {"run_id", runID},
                                                         {"version_id", rec.VersionID}});
    auto send = statusSender ? statusSender() : nullptr;
    if (!message || !send || !send(*message)) {
      return failStart(id, epoch, "waiting_cloud", "Waiting for the Nimbrook cloud.",
                       "waiting_cloud");
    }
    wait.context->wait();
    std::optional<nlohmann::json> reply;
    {
      std::lock_guard lock(waiter->mu);
      reply = waiter->reply;
    }
    if (!reply) {
      if (startCtx->done()) return;
      return failStart(id, epoch, "waiting_cloud",
                       "The Nimbrook cloud did not answer. Waiting for it.", "waiting_cloud");
    }
    if (base::jsonString(*reply, "code") == "app_disabled") {
      return failStart(id, epoch, "stopped", "The Nimbrook cloud has switched this app off.",
                       "app_disabled", [this, id](appRecord& r) {
                         r.Enabled = false;
                         if (auto it = runs_.find(id); it != runs_.end()) it->second.exits.clear();
                       });
    }
    const std::string error = base::jsonString(*reply, "error");
    const std::string got = base::jsonString(*reply, "token");
    if (!error.empty() || got.empty()) {
      return failStart(id, epoch, "failed",
                       error.empty() ? "The Nimbrook cloud would not start this app." : error,
                       "failed");
    }
    appRunToken t;
    t.Token = got;
    t.RunID = runID;
    if (auto at = reply->find("expires_at"); at != reply->end() && at->is_number_integer()) {
      t.ExpiresAt = at->get<int64_t>();
    }
    token = t;
  }
  if (!isRunToken(token->Token) || (!token->RunID.empty() && !isAppID(token->RunID))) {
    return failStart(id, epoch, "failed",
                     "The Nimbrook cloud sent a run token this version cannot use.", "failed");
  }
  if (token->RunID.empty()) token->RunID = permissions::newGrantID();
  reapOrphan(slug);
  if (!portFree(static_cast<int>(rec.Port))) {
    return failStart(id, epoch, "port_in_use",
                     base::sprintf("Port %d is in use by another program.", rec.Port),
                     "port_in_use");
  }
  if (!prepareIfWanted()) return;

  auto log = logFor(id, slug);
  log->addSecret(token->Token);
  base::SpawnOptions options;
  // A keeper holds the app's whole tree, daemons that double-fork away from
  // the app's session included, and ends it with the app or with the program,
  // however the program ends; without one the app itself dies with the thread
  // that waits for it.
  const std::string keeper = keeperExecutable();
  options.argv = files::keptArgv(keeper, {binPath(slug)});
  options.env = appEnv(*token, dataDir(slug), rec);
  options.workingDir = dataDir(slug);
  options.stdoutMode = base::StdioMode::kPipe;
  options.stderrMode = base::StdioMode::kPipe;
  options.newSession = true;
  options.killOnParentDeath = keeper.empty();

  auto proc = std::make_shared<appProc>();
  proc->slug = slug;
  proc->epoch = epoch;
  proc->log = log;
  {
    std::lock_guard lock(mu_);
    auto it = runs_.find(id);
    const appRecord* r = findLocked(id);
    if (it == runs_.end() || it->second.epoch != epoch || released_ || r == nullptr ||
        !r->Enabled) {
      return;
    }
  }
  // The process is started, and then waited for, on one task of its own: the
  // kernel ties the parent-death signal to the thread that started the child.
  auto started = std::make_shared<std::promise<std::string>>();
  auto startedFuture = started->get_future();
  std::weak_ptr<appsRuntime> weak = weak_from_this();
  const int port = static_cast<int>(rec.Port);
  const std::string leaf = leafName(rootDir(), slug);
  spawn([weak, id, proc, options, started, port, leaf] {
    auto self = weak.lock();
    if (!self) {
      started->set_value("the apps runtime is gone");
      return;
    }
    std::optional<platform::CgroupLeaf> made;
    if (auto created = files::cgroupLeavesWanted() ? platform::CgroupLeaf::create(leaf)
                                                   : base::Result<platform::CgroupLeaf>(
                                                         base::fail("cgroup leaves are off"))) {
      made.emplace(std::move(*created));
    }
    auto child = files::spawnInLeaf(options, made);
    if (!child) {
      started->set_value(child.error().message());
      return;
    }
    if (made) proc->leaf = std::make_shared<platform::CgroupLeaf>(std::move(*made));
    proc->process = std::make_shared<base::Process>(std::move(*child));
    // Both output streams go into the log; the second pump reads standard error.
    std::atomic<bool> stopPumps{false};
    auto pumps = std::make_shared<base::CancelableContext>(base::withCancel(base::background()));
    auto outFd = std::make_shared<base::UniqueFd>(std::move(proc->process->stdoutFd()));
    auto errFd = std::make_shared<base::UniqueFd>(std::move(proc->process->stderrFd()));
    auto pending = std::make_shared<std::atomic<int>>(2);
    for (const auto& fd : {outFd, errFd}) {
      self->spawn([fd, proc, pumps, pending, &stopPumps] {
        pumpOutput(fd->get(), proc->log, stopPumps);
        if (pending->fetch_sub(1) == 1) pumps->cancel();
      });
    }
    bool registered = false;
    {
      std::lock_guard lock(self->mu_);
      auto it = self->runs_.find(id);
      if (it != self->runs_.end() && it->second.epoch == proc->epoch && !self->released_) {
        it->second.proc = proc;
        it->second.startedAt = unixSeconds(self->now());
        registered = true;
      }
    }
    started->set_value("");
    if (!registered) {
      endTree(*proc, true);
    } else {
      self->spawn([weak, id, proc, port] {
        if (auto rt = weak.lock()) rt->watchHealth(id, proc, port);
      });
      const pid_t pid = proc->process->pid();
      files::procStat st;
      if (files::readProcStat(pid, st)) {
        (void)base::writeFileAtomic(
            self->appDir(proc->slug) + "/run.pid",
            std::to_string(pid) + "\n" + std::to_string(st.startTicks) + "\n", 0600);
      }
    }
    // Exit watcher: the pidfd tells when the app ends.
    proc->status = proc->process->wait();
    proc->hasStatus = true;
    // What the app left running ends with it.
    if (proc->leaf) {
      (void)proc->leaf->remove();
    } else {
      (void)proc->process->killGroup(SIGKILL);
    }
    if (!pumps->context->waitFor(kOutputAfterExit)) stopPumps.store(true);
    pumps->context->wait();
    proc->log->flush();
    if (registered) {
      self->onExit(id, proc);
    } else {
      proc->exited.cancel();
    }
  });
  if (std::string err = startedFuture.get(); !err.empty()) {
    failStart(id, epoch, "failed",
              "The app could not be started: " + std::string(base::cutRunes(err, 120)), "failed");
  }
}

// --- health ----------------------------------------------------------------------------

void appsRuntime::watchHealth(const std::string& id, const std::shared_ptr<appProc>& proc,
                              int port) {
  const base::TimePoint start = clock().now();
  const base::Context& exited = *proc->exited.context;
  while (!exited.done()) {
    base::HttpRequest req;
    req.url = "http://127.0.0.1:" + std::to_string(port) + "/health";
    req.timeout = kHealthTimeout;
    req.maxResponseBytes = kHealthBodyCap;
    req.cancel = &exited;
    // Another user's program on the app's port does not pass for the app: the
    // client sends nothing to it and the call fails.
    if (auto res = base::httpDo(req); res && res->status == 200) {
      markRunning(id, proc, port);
      return;
    }
    if (exited.done()) return;
    if (clock().now() - start >= healthWindow) {
      {
        std::lock_guard lock(mu_);
        auto it = runs_.find(id);
        if (it == runs_.end() || it->second.proc != proc) return;
        proc->timedOut = true;
      }
      endTree(*proc, true);
      return;
    }
    if (!base::sleepFor(clock(), exited, healthEvery)) return;
  }
}

void appsRuntime::markRunning(const std::string& id, const std::shared_ptr<appProc>& proc,
                              int port) {
  {
    std::lock_guard lock(mu_);
    auto it = runs_.find(id);
    appRecord* r = findLocked(id);
    if (it == runs_.end() || it->second.proc != proc || r == nullptr || r->State != "starting") {
      return;
    }
    r->State = "running";
    r->LastError.clear();
  }
  if (app_ != nullptr) {
    logLine(*app_, "app_run", proc->slug, "ok", base::sprintf("running on port %d", port), {});
  }
  changed();
}

// --- exits -----------------------------------------------------------------------------

void appsRuntime::onExit(const std::string& id, const std::shared_ptr<appProc>& proc) {
  struct raise {
    const std::shared_ptr<appProc>& proc;
    ~raise() { proc->exited.cancel(); }
  } raiseExited{proc};
  ::unlink((appDir(proc->slug) + "/run.pid").c_str());
  enum class outcome { none, stopped, disabled, restart, gaveUp } what = outcome::none;
  std::string slug, name, detail;
  bool announce = true;
  int64_t delay = 0;
  {
    std::lock_guard lock(mu_);
    auto it = runs_.find(id);
    if (it == runs_.end() || it->second.proc != proc) return;
    appRun& run = it->second;
    run.proc.reset();
    run.startedAt = 0;
    appRecord* r = findLocked(id);
    if (r == nullptr) return;
    slug = r->Slug;
    name = r->Name;
    if (proc->stopping || released_) {
      if (r->State == "starting" || r->State == "running") r->State = "stopped";
      what = outcome::stopped;
      announce = !released_;
    } else {
      endTree(*proc, true);
      const int code = proc->hasStatus && proc->status.exited ? proc->status.code : -1;
      if (code == 3) {
        r->Enabled = false;
        r->State = "stopped";
        r->LastError = "The Nimbrook cloud has switched this app off.";
        run.exits.clear();
        what = outcome::disabled;
      } else {
        const base::TimePoint t = now();
        std::erase_if(run.exits, [&](base::TimePoint e) { return t - e >= kExitWindow; });
        run.exits.push_back(t);
        const int count = static_cast<int>(run.exits.size());
        const std::string reason =
            proc->timedOut ? "it did not answer /health within " + shortSeconds(healthWindow) + " s"
                           : describeExit(*proc);
        detail = reason;
        if (proc->log) {
          if (std::string last = proc->log->lastLine(); !last.empty()) {
            detail += " — last line: " + last;
          }
        }
        if (count <= kMaxRestarts) {
          delay = int64_t{1} << (count - 1);
          r->State = proc->timedOut ? "health_timeout" : "starting";
          r->LastError = localrt::serviceText(
              capitalize(reason) + base::sprintf("; starting it again in %d s.", delay), 300);
          auto backoff = base::withCancel(ctx_);
          run.cancelBackoff = backoff.cancel;
          const uint64_t epoch = run.epoch;
          std::weak_ptr<appsRuntime> weak = weak_from_this();
          auto ctx = backoff.context;
          auto cancel = backoff.cancel;
          what = outcome::restart;
          spawn([weak, id, ctx, cancel, epoch, delay] {
            auto self = weak.lock();
            if (!self) return;
            const bool slept = base::sleepFor(self->clock(), *ctx, std::chrono::seconds(delay));
            cancel();
            if (slept) self->launchRun(id, std::nullopt, epoch, true);
          });
        } else {
          r->State = "crashed";
          r->LastError = localrt::serviceText(
              base::sprintf("It stopped %d times in %d minutes (%s) and was not restarted.", count,
                            10, reason),
              300);
          detail += " — giving up";
          what = outcome::gaveUp;
        }
      }
    }
  }
  if (what == outcome::stopped) {
    if (announce) changed();
    return;
  }
  if (app_ != nullptr) {
    if (what == outcome::disabled) {
      logLine(*app_, "app_run", slug, "app_disabled",
              "the app ended because the cloud switched it off", {});
    } else {
      logLine(*app_, "app_crash", slug, "crashed", detail, {});
    }
  }
  changed();
  if (what == outcome::gaveUp && notify) {
    std::string lang;
    if (app_ != nullptr) {
      std::lock_guard lock(app_->mu);
      lang = app_->language;
    }
    notify(uiString(lang, "apps.notify.title"),
           uiString(lang, "apps.notify.crashed", {{"name", name}}));
  }
}

// --- stopping ------------------------------------------------------------------------

void appsRuntime::stop(const std::string& id) {
  std::shared_ptr<appProc> proc;
  {
    std::lock_guard lock(mu_);
    auto it = runs_.find(id);
    if (it == runs_.end()) return;
    proc = haltLocked(it->second);
  }
  if (!proc) return;
  endTree(*proc, false);
  if (proc->exited.context->waitFor(killGrace)) return;
  endTree(*proc, true);
  (void)proc->exited.context->waitFor(kForcedWait);
}

void appsRuntime::stopAll(base::Duration grace) {
  std::vector<std::shared_ptr<appProc>> procs;
  std::vector<std::string> slugs;
  {
    std::lock_guard lock(mu_);
    released_ = true;
    for (auto& [id, run] : runs_) {
      if (auto proc = haltLocked(run)) procs.push_back(std::move(proc));
    }
    for (auto& [id, flow] : flows_) {
      if (flow->cancel) (*flow->cancel)();
      if (flow->timer) flow->timer->cancel();
      flow->timer.reset();
      slugs.push_back(flow->offer.Slug);
    }
  }
  if (app_ != nullptr) {
    for (const auto& slug : slugs) {
      if (const std::string prompt = pendingPromptID("app:" + slug); !prompt.empty()) {
        permissions::resolveGrant(*app_, prompt, false, false, 0, permissions::kViaTimeout, false);
      }
    }
  }
  for (const auto& p : procs) endTree(*p, false);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  bool all = true;
  for (const auto& p : procs) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= base::Duration::zero() ? !p->exited.context->done()
                                       : !p->exited.context->waitFor(left)) {
      all = false;
      break;
    }
  }
  if (all) return;
  for (const auto& p : procs) {
    if (!p->exited.context->done()) endTree(*p, true);
  }
  for (const auto& p : procs) (void)p->exited.context->waitFor(kShutdownForcedWait);
}

// --- pid files and leftovers ---------------------------------------------------------

bool appsRuntime::runsProcess(const std::string& slug, int64_t pid) const {
  std::lock_guard lock(mu_);
  for (const auto& [id, run] : runs_) {
    if (run.proc && run.proc->slug == slug && run.proc->process &&
        run.proc->process->pid() == pid) {
      return true;
    }
  }
  return false;
}

void appsRuntime::reapOrphan(const std::string& slug) {
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, run] : runs_) {
      if (run.proc && run.proc->slug == slug) return;
    }
  }
  const std::string pidFile = appDir(slug) + "/run.pid";
  if (auto text = base::readFileCapped(pidFile, 256)) {
    std::istringstream in(*text);
    int64_t pid = 0;
    unsigned long long ticks = 0;
    in >> pid >> ticks;
    // Only the very process that was started then, leading its own group.
    files::procStat st;
    if (pid > 1 && ticks > 0 && files::readProcStat(static_cast<pid_t>(pid), st) &&
        st.startTicks == ticks) {
      // What left its group was kept below it.
      files::killDescendants(static_cast<pid_t>(pid));
      ::kill(-static_cast<pid_t>(pid), SIGKILL);
      ::kill(static_cast<pid_t>(pid), SIGKILL);
    }
    ::unlink(pidFile.c_str());
  }
  // A leaf left by an earlier run of the program holds only that run's app.
  if (const std::string leaf = leafDirFor(rootDir(), slug);
      !leaf.empty() && ::access(leaf.c_str(), F_OK) == 0) {
    std::ofstream(leaf + "/cgroup.kill") << "1";
    for (int i = 0; i < 100 && ::rmdir(leaf.c_str()) != 0 && errno == EBUSY; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
}

void appsRuntime::reapAllOrphans() {
  std::error_code ec;
  std::filesystem::directory_iterator it(rootDir(), ec);
  if (ec) return;
  for (const auto& entry : it) {
    std::error_code typeErr;
    if (!entry.is_directory(typeErr) || entry.is_symlink(typeErr)) continue;
    const std::string name = entry.path().filename().string();
    if (isAppSlug(name)) reapOrphan(name);
  }
}

}  // namespace rizodiv::apps
