#include "internal/autoupdate/handoff.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/file_status.h"
#include "base/hash.h"
#include "base/private_file.h"
#include "base/process.h"
#include "base/random.h"
#include "internal/autoupdate/installer.h"
#include "internal/autoupdate/manifest.h"

namespace autoupdate {
namespace {

constexpr auto kStartLimit = std::chrono::seconds(90);
constexpr auto kPollPause = std::chrono::milliseconds(25);
constexpr size_t kMaxMessageBytes = 4096;

void removeTree(const std::string& path) {
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// A folder made with an unpredictable name beginning with `prefix`.
base::Result<std::string> makeTempDir(const std::string& prefix) {
  std::string templ = prefix + "XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) {
    return base::fail(base::Error::fromErrno("mkdir " + templ, errno));
  }
  return templ;
}

// Whether the helper has said it is ready for exactly this attempt and a newer
// version; anything else is not (yet) an acknowledgement.
bool helperAcknowledged(const std::string& workDir, const Plan& plan) {
  auto text = readHelperMessage(base::joinPath(workDir, "ready-" + plan.attempt + ".json"));
  if (!text || text->size() > kMaxMessageBytes) return false;
  auto ready = nlohmann::json::parse(*text, nullptr, /*allow_exceptions=*/false);
  if (!ready.is_object()) return false;
  auto attempt = ready.find("attempt");
  auto version = ready.find("version");
  if (attempt == ready.end() || !attempt->is_string() || *attempt != plan.attempt) return false;
  if (version == ready.end() || !version->is_string()) return false;
  return Newer(version->get<std::string>(), plan.current_version);
}

class Handoff final : public HelperHandoff, public std::enable_shared_from_this<Handoff> {
 public:
  Handoff(base::Process helper, base::ContextPtr ctx, std::string stageDir, std::string helperDir)
      : helper_(std::move(helper)),
        ctx_(std::move(ctx)),
        stageDir_(std::move(stageDir)),
        helperDir_(std::move(helperDir)) {}

  // The two watchers: one for the helper's exit, one for the context.
  void watch() {
    auto self = shared_from_this();
    std::thread([self] {
      base::ExitStatus status = self->helper_.wait();
      std::lock_guard lock(self->mu_);
      self->exited_ = true;
      self->exitStatus_ = status;
      self->cv_.notify_all();
    }).detach();
    auto [watchCtx, stop] = base::withCancel(ctx_);
    stopWatch_ = [stop] { stop(); };
    std::thread([self, watchCtx] {
      watchCtx->wait();
      if (!self->stopping_) self->abortItself();
      std::lock_guard lock(self->mu_);
      self->watchDone_ = true;
      self->cv_.notify_all();
    }).detach();
  }

  bool Commit() override {
    {
      std::unique_lock lock(mu_);
      if (committed_) return true;
      if (!aborted_ && !exited_ && !ctx_->done()) {
        committed_ = true;
        lock.unlock();
        stopWatcher();
        return true;
      }
    }
    Abort();
    return false;
  }

  void Abort() override {
    abortItself();
    stopWatcher();
  }

  bool exited() {
    std::lock_guard lock(mu_);
    return exited_;
  }
  base::ExitStatus exitStatus() {
    std::lock_guard lock(mu_);
    return exitStatus_;
  }

 private:
  void stopWatcher() {
    std::call_once(watchOnce_, [this] {
      stopping_ = true;
      if (stopWatch_) stopWatch_();
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return watchDone_; });
    });
  }

  void abortItself() {
    {
      std::lock_guard lock(mu_);
      if (committed_) return;
      aborted_ = true;
    }
    std::call_once(abortOnce_, [this] {
      if (!exited()) (void)helper_.kill();
      {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return exited_; });
      }
      removeTree(stageDir_);
      removeTree(helperDir_);
    });
  }

  base::Process helper_;
  base::ContextPtr ctx_;
  std::string stageDir_;
  std::string helperDir_;
  std::mutex mu_;  // guards the flags and the exit status
  std::condition_variable cv_;
  bool committed_ = false;
  bool aborted_ = false;
  bool exited_ = false;
  bool watchDone_ = false;
  base::ExitStatus exitStatus_;
  std::atomic<bool> stopping_{false};
  std::function<void()> stopWatch_;
  std::once_flag abortOnce_;
  std::once_flag watchOnce_;
};

}  // namespace

base::Result<std::string> Target(const std::string& exe) {
  struct stat st {};
  if (::lstat(exe.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || !verifyPlatform(exe) ||
      ::access(base::dirName(exe).c_str(), W_OK | X_OK) != 0 || ::access(exe.c_str(), W_OK) != 0) {
    return base::fail(kNotReplaceable);
  }
  return exe;
}

base::Result<std::string> prepareHelperContext(const base::ContextPtr& ctx, const std::string& exe,
                                               const std::string& target,
                                               const std::string& helperDir) {
  (void)target;
  std::string helper = base::joinPath(helperDir, kHelperName);
  if (auto r = copyFileContext(ctx, exe, helper, 0700); !r) return base::fail(r.error());
  return helper;
}

base::Result<std::string> readHelperMessage(const std::string& path) {
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0) {
    return base::fail(base::Error::fromErrno("lstat " + path, errno));
  }
  if (!S_ISREG(before.st_mode)) return base::fail(kNotRegularMessage);
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::fail(base::Error::fromErrno("open " + path, errno));
  base::UniqueFd owned(fd);
  struct stat opened {};
  if (::fstat(fd, &opened) != 0) return base::fail(base::Error::fromErrno("stat " + path, errno));
  if (!S_ISREG(opened.st_mode) || opened.st_dev != before.st_dev ||
      opened.st_ino != before.st_ino) {
    return base::fail(kChangedMessage);
  }
  std::string text;
  char buf[kMaxMessageBytes + 1];
  while (text.size() < sizeof buf) {
    ssize_t n = ::read(fd, buf, sizeof buf - text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::Error::fromErrno("read " + path, errno));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

base::Result<std::shared_ptr<HelperHandoff>> startHelperContext(
    const base::ContextPtr& parent, const std::string& workDir, const std::string& currentVersion,
    const std::string& exe, const TargetFn& targetFn, const PrepareFn& prepare) {
  auto [ctx, cancel] = base::withTimeout(parent, kStartLimit, base::Clock::real());
  // The limit is for the start alone.
  struct CancelAtEnd {
    base::CancelFn& c;
    ~CancelAtEnd() { c(); }
  } cancelAtEnd{cancel};
  if (auto e = parent->err()) return base::fail(*e);

  char* resolved = ::realpath(exe.c_str(), nullptr);
  if (resolved == nullptr) return base::fail(base::Error::fromErrno("resolve " + exe, errno));
  std::string running = resolved;
  ::free(resolved);
  auto target = targetFn(running);
  if (!target) return base::fail(target.error());

  auto stage = makeTempDir(base::joinPath(base::dirName(*target), kStagePrefix));
  if (!stage) {
    return base::fail(base::Error::wrap("app location is not writable: " + stage.error().message(),
                                        stage.error()));
  }
  std::string helperDir;
  auto cleanUp = [&] {
    removeTree(*stage);
    removeTree(helperDir);
  };

  auto random = base::secureRandomBytes(32);
  if (!random) {
    cleanUp();
    return base::fail(random.error());
  }
  Plan plan{base::hexLower(*random), ::getpid(), currentVersion, *target, workDir, *stage};
  nlohmann::json planJson = {{"attempt", plan.attempt},
                             {"parent_pid", plan.parent_pid},
                             {"current_version", currentVersion},
                             {"target", plan.target},
                             {"work_dir", workDir},
                             {"stage_dir", plan.stage_dir}};
  std::string planPath = base::joinPath(workDir, "plan-" + plan.attempt + ".json");
  if (auto r = base::writeFileAtomic(planPath, planJson.dump(), 0600); !r) {
    cleanUp();
    return base::fail(r.error());
  }

  auto madeHelperDir = makeTempDir(base::joinPath(workDir, "helper-" + plan.attempt + "-"));
  if (!madeHelperDir) {
    cleanUp();
    return base::fail(madeHelperDir.error());
  }
  helperDir = *madeHelperDir;
  auto helperPath = prepare(ctx, running, *target, helperDir);
  if (!helperPath) {
    cleanUp();
    return base::fail(helperPath.error());
  }
  if (auto e = ctx->err()) {
    cleanUp();
    return base::fail(*e);
  }

  // The helper's output and error go to installer.log, made private before the
  // helper writes to it.
  std::string logPath = base::joinPath(workDir, kHelperLog);
  int logFd = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (logFd < 0) {
    cleanUp();
    return base::fail(base::Error::fromErrno("open " + logPath, errno));
  }
  ::close(logFd);
  base::SpawnOptions options;
  // The paths are arguments of the shell, never part of its script.
  options.argv = {"/bin/sh",
                  "-c",
                  "log=$1; shift; exec \"$@\" >>\"$log\" 2>&1",
                  "sh",
                  logPath,
                  *helperPath,
                  "--apply-update",
                  planPath};
  // A session of its own: the helper outlives the program it replaces.
  options.newSession = true;
  auto helper = base::Process::spawn(options);
  if (!helper) {
    cleanUp();
    return base::fail(helper.error());
  }
  auto handoff = std::make_shared<Handoff>(std::move(*helper), parent, *stage, helperDir);
  handoff->watch();

  while (true) {
    if (helperAcknowledged(workDir, plan)) {
      return std::shared_ptr<HelperHandoff>(handoff);
    }
    if (handoff->exited()) {
      base::Error failure("");
      if (auto e = ctx->err()) {
        failure = *e;
      } else if (auto text =
                     readHelperMessage(base::joinPath(workDir, "error-" + plan.attempt + ".json"));
                 text && !text->empty()) {
        failure = base::Error(*text);
      } else {
        failure = base::Error("update helper exited before it was ready: " +
                              handoff->exitStatus().text());
      }
      handoff->Abort();
      return base::fail(failure);
    }
    if (auto e = ctx->err()) {
      handoff->Abort();
      return base::fail(*e);
    }
    std::this_thread::sleep_for(kPollPause);
  }
}

}  // namespace autoupdate
