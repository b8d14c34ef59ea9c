#include "internal/autoupdate/installer.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>
#include <thread>
#include <utility>
#include <vector>

#include "base/file_status.h"
#include "base/helper_executables.h"
#include "base/log.h"
#include "base/private_file.h"
#include "base/process.h"
#include "internal/autoupdate/manifest.h"
#include "internal/deployment/deployment.h"
#include "internal/deployment/url.h"

namespace autoupdate {
namespace {

using Json = nlohmann::json;
constexpr size_t kMaxPlanBytes = 65536;
constexpr size_t kMaxManifestRead = kMaxEnvelopeBytes + 1;
constexpr size_t kCopyChunk = 64 * 1024;

bool isHexText(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

std::string exitText(const base::ExitStatus& s) {
  if (s.exited) return "exit status " + std::to_string(s.code);
  return "signal " + std::to_string(s.signal);
}

// Starts a program in a session of its own and lets it run on without us.
base::Status launchApp(const std::string& path, std::vector<std::string> args) {
  base::SpawnOptions options;
  options.argv = {path};
  for (auto& a : args) options.argv.push_back(std::move(a));
  options.newSession = true;
  auto p = base::Process::spawn(options);
  if (!p) return base::fail(p.error());
  p->detach();
  return {};
}

base::Status renameRetry(const std::string& from, const std::string& to,
                         const ApplySettings& settings) {
  base::Status last;
  for (int i = 0; i < settings.renameAttempts; ++i) {
    if (i > 0) std::this_thread::sleep_for(settings.renamePause);
    last = base::renamePath(from, to);
    if (last) return {};
  }
  return last;
}

// The new version confirms by writing `healthy`; it must do so before it exits
// and within the wait.
base::Status startAndConfirm(const std::string& target, const std::string& healthy,
                             const ApplySettings& settings) {
  base::SpawnOptions options;
  options.argv = {target, kConfirmFlag, healthy};
  options.newSession = true;
  auto p = base::Process::spawn(options);
  if (!p) return base::fail(p.error());
  auto deadline = std::chrono::steady_clock::now() + settings.confirmWait;
  while (true) {
    struct stat st {};
    if (::lstat(healthy.c_str(), &st) == 0) {
      p->detach();
      return {};
    }
    if (auto ended = p->waitFor(std::chrono::milliseconds(0))) {
      return base::fail("new app exited before startup: " + exitText(*ended));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      p->kill();
      p->wait();
      return base::fail("new app did not confirm startup within " +
                        std::to_string(settings.confirmWait.count() / 1000) + " seconds");
    }
    std::this_thread::sleep_for(settings.confirmPoll);
  }
}

// A descriptor that becomes readable when the starter exits; a reused process
// id cannot stand in for it once it is open.
base::Result<base::UniqueFd> waitForParent(pid_t pid) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return base::fail(base::Error::fromErrno("open the app's process", errno));
  return base::UniqueFd(fd);
}

bool exitedWithin(const base::UniqueFd& pidfd, std::chrono::milliseconds wait) {
  auto deadline = std::chrono::steady_clock::now() + wait;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() < 0) left = std::chrono::milliseconds(0);
    pollfd p{pidfd.get(), POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return false;
  }
}

// Everything after the plan was read; a failure is the helper's error message.
base::Status applyPlan(const Plan& plan, std::string_view publicKey,
                       const ApplySettings& settings) {
  auto envelope =
      base::readFileCapped(base::joinPath(plan.work_dir, kManifestFile), kMaxManifestRead);
  if (!envelope) return base::fail(envelope.error());
  auto manifest = VerifyForBase(*envelope, publicKey, settings.now(), settings.updateBaseURL);
  if (!manifest) return base::fail(manifest.error());
  if (!Newer(manifest->version, plan.current_version)) return base::fail(kDowngrade);
  auto entry = manifest->artifacts.find(std::string(kArtifactKey));
  if (entry == manifest->artifacts.end()) return base::fail(kNoArtifact);
  std::string artifact = base::joinPath(plan.work_dir, kArtifactFile);
  if (auto r = CheckFile(artifact, entry->second); !r) return r;

  std::string staged = base::joinPath(plan.stage_dir, base::baseName(plan.target));
  if (auto r = copyFileContext(base::background(), artifact, staged, 0700); !r) return r;
  if (auto r = verifyPlatform(staged); !r) return r;

  auto parent = waitForParent(plan.parent_pid);
  if (!parent) return base::fail(parent.error());
  Json ready = {{"attempt", plan.attempt}, {"version", manifest->version}};
  if (auto r = writeHelperMessage(plan.work_dir, "ready", plan.attempt, ready.dump()); !r) {
    return r;
  }
  if (!exitedWithin(*parent, settings.parentExitWait)) return base::fail(kAppDidNotExit);

  // The swap: the target is renamed over, never written in place, so it is the
  // old or the new executable at every moment.
  std::string backup = staged + ".previous";
  if (auto r = copyFileContext(base::background(), plan.target, backup, 0700); !r) {
    (void)launchApp(plan.target, {});
    return r;
  }
  // The helpers beside the program are the replaced version's: they go into the
  // stage folder, and the new program runs their modes itself.
  std::vector<std::pair<std::string, std::string>> helpersAside;
  auto restoreHelpers = [&] {
    for (const auto& [beside, aside] : helpersAside) (void)renameRetry(aside, beside, settings);
  };
  for (std::string_view name : base::kHelperExecutables) {
    const std::string beside = base::joinPath(base::dirName(plan.target), std::string(name));
    struct stat st {};
    if (::lstat(beside.c_str(), &st) != 0) continue;
    const std::string aside = base::joinPath(plan.stage_dir, std::string(name) + ".previous");
    if (auto r = renameRetry(beside, aside, settings); !r) {
      restoreHelpers();
      (void)launchApp(plan.target, {});
      return r;
    }
    helpersAside.emplace_back(beside, aside);
  }
  if (auto r = renameRetry(staged, plan.target, settings); !r) {
    restoreHelpers();
    (void)launchApp(plan.target, {});
    return r;
  }

  std::string updateRoot = base::dirName(plan.work_dir);
  std::string failedVersion = base::joinPath(updateRoot, kFailedVersionFile);
  auto confirmed =
      startAndConfirm(plan.target, base::joinPath(plan.work_dir, kHealthyFile), settings);
  if (!confirmed) {
    std::string why = "version " + manifest->version +
                      " failed to start; restored previous version: " + confirmed.error().message();
    base::Error failure = base::Error::wrap(why, confirmed.error());
    restoreHelpers();
    if (auto restored = renameRetry(backup, plan.target, settings); !restored) {
      return base::fail(base::Error::wrap("update failed (" + failure.message() +
                                              "), restore from " + backup +
                                              " failed: " + restored.error().message(),
                                          restored.error()));
    }
    (void)base::writeFileAtomic(failedVersion, manifest->version, 0600);
    (void)launchApp(plan.target, {});
    return base::fail(failure);
  }

  ::unlink(backup.c_str());
  for (const auto& helper : helpersAside) ::unlink(helper.second.c_str());
  ::rmdir(plan.stage_dir.c_str());
  ::unlink(failedVersion.c_str());
  ::unlink(artifact.c_str());
  return {};
}

}  // namespace

ApplySettings defaultApplySettings() {
  ApplySettings s;
  s.updateBaseURL = deployment::Current().UpdateBaseURL;
  s.now = [] { return std::chrono::system_clock::now(); };
  return s;
}

base::Result<Plan> readPlan(const std::string& planPath) {
  // The plan says which file gets replaced: a link could point it anywhere.
  struct stat st {};
  if (::lstat(planPath.c_str(), &st) != 0) {
    return base::fail(base::Error::fromErrno("lstat " + planPath, errno));
  }
  if (!S_ISREG(st.st_mode)) return base::fail(kInvalidPlan);
  int fd = ::open(planPath.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::fail(base::Error::fromErrno("open " + planPath, errno));
  base::UniqueFd owned(fd);
  std::string text;
  char buf[4096];
  while (text.size() <= kMaxPlanBytes) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::Error::fromErrno("read " + planPath, errno));
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  Json doc = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return base::fail(kInvalidPlan);
  Plan plan;
  try {
    plan.attempt = doc.value("attempt", "");
    auto pid = doc.value("parent_pid", Json());
    if (!pid.is_null()) {
      if (!pid.is_number_integer() || pid.get<int64_t>() > INT32_MAX)
        return base::fail(kInvalidPlan);
      plan.parent_pid = static_cast<pid_t>(pid.get<int64_t>());
    }
    plan.current_version = doc.value("current_version", "");
    plan.target = doc.value("target", "");
    plan.work_dir = doc.value("work_dir", "");
    plan.stage_dir = doc.value("stage_dir", "");
  } catch (const nlohmann::json::exception&) {
    return base::fail(kInvalidPlan);
  }
  if (plan.attempt.size() != 64 || !isHexText(plan.attempt) || plan.parent_pid < 1 ||
      !plan.target.starts_with('/') || !plan.work_dir.starts_with('/') ||
      deployment::cleanPath(base::dirName(plan.stage_dir)) !=
          deployment::cleanPath(base::dirName(plan.target)) ||
      !base::baseName(plan.stage_dir).starts_with(kStagePrefix)) {
    return base::fail(kInvalidPlan);
  }
  return plan;
}

base::Status Apply(const std::string& planPath, std::string_view publicKey) {
  return Apply(planPath, publicKey, defaultApplySettings());
}

base::Status Apply(const std::string& planPath, std::string_view publicKey,
                   const ApplySettings& settings) {
  auto plan = readPlan(planPath);
  if (!plan) return base::fail(plan.error());
  auto applied = applyPlan(*plan, publicKey, settings);
  if (!applied) {
    if (auto w =
            writeHelperMessage(plan->work_dir, "error", plan->attempt, applied.error().message());
        !w) {
      base::logf("update: write the error message: %v", w.error());
    }
  }
  return applied;
}

base::Status verifyPlatform(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::fail(base::Error::fromErrno("open " + path, errno));
  base::UniqueFd owned(fd);
  unsigned char h[20] = {};
  size_t got = 0;
  while (got < sizeof h) {
    ssize_t n = ::read(fd, h + got, sizeof h - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  // ELF, 64-bit, little-endian; an executable or position-independent
  // executable; for x86-64.
  unsigned type = h[16] | (h[17] << 8);
  unsigned machine = h[18] | (h[19] << 8);
  if (got < sizeof h || h[0] != 0x7f || h[1] != 'E' || h[2] != 'L' || h[3] != 'F' || h[4] != 2 ||
      h[5] != 1 || (type != 2 && type != 3) || machine != 62) {
    return base::fail(kNotExecutable);
  }
  return {};
}

base::Status copyFileContext(const base::ContextPtr& ctx, const std::string& from,
                             const std::string& to, mode_t mode) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::fail(base::Error::fromErrno("open " + from, errno));
  base::UniqueFd src(in);
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (out < 0) return base::fail(base::Error::fromErrno("create " + to, errno));
  base::UniqueFd dst(out);
  if (::fchmod(out, mode) != 0) return base::fail(base::Error::fromErrno("chmod " + to, errno));
  std::vector<char> buf(kCopyChunk);
  while (true) {
    if (auto e = ctx->err()) return base::fail(*e);
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::Error::fromErrno("read " + from, errno));
    if (n == 0) break;
    if (!base::writeAll(out, std::string_view(buf.data(), static_cast<size_t>(n)))) {
      return base::fail(base::Error::fromErrno("write " + to, errno));
    }
  }
  if (auto e = ctx->err()) return base::fail(*e);
  if (::fsync(out) != 0) return base::fail(base::Error::fromErrno("sync " + to, errno));
  if (::close(dst.release()) != 0) return base::fail(base::Error::fromErrno("close " + to, errno));
  return {};
}

base::Status writeHelperMessage(const std::string& workDir, std::string_view kind,
                                std::string_view attempt, std::string_view text) {
  std::string name = std::string(kind) + "-" + std::string(attempt) + ".json";
  return base::writeFileAtomic(base::joinPath(workDir, name), text, 0600);
}

}  // namespace autoupdate
