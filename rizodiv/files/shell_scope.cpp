#include "rizodiv/files/shell_scope.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <optional>
#include <thread>

#include "base/go_format.h"
#include "base/private_file.h"
#include "rizodiv/entry.h"
#include "rizodiv/files/shell_supervisor.h"

namespace rizodiv::files {

namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxStatusBytes = 8192;
constexpr auto kTick = 10ms;
constexpr base::Duration kOutputGrace = 200ms;
// Ticks between two counts of the process tree once the reply has gone.
constexpr int kTreePollTicks = 25;
constexpr size_t kCopyChunk = 64 * 1024;

nlohmann::json errorReply(const std::string& error) { return {{"error", error}}; }

// What the supervisor reports on its control pipe, one JSON object per line.
struct shellStatus {
  std::optional<int64_t> returnCode;
  std::string error;
  bool done = false;
};

// A capped buffer that still takes every byte, so the copier keeps draining the
// pipe and the shell never blocks on a full one.
class shellOutput {
 public:
  explicit shellOutput(size_t limit) : limit_(limit) { data_.reserve(limit); }
  void write(const char* p, size_t n) {
    std::lock_guard lock(mu_);
    size_t room = limit_ - data_.size();
    if (n > room) {
      truncated_ = true;
      n = room;
    }
    data_.append(p, n);
  }
  std::pair<std::string, bool> snapshot() {
    std::lock_guard lock(mu_);
    return {data_, truncated_};
  }

 private:
  std::mutex mu_;  // guards data_ and truncated_ between the copier and the monitor
  const size_t limit_;
  std::string data_;
  bool truncated_ = false;
};

base::Status makePipe(base::UniqueFd& readEnd, base::UniqueFd& writeEnd) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::fail(base::Error::fromErrno("pipe", errno));
  readEnd.reset(fds[0]);
  writeEnd.reset(fds[1]);
  return {};
}

}  // namespace

struct shellScope::shellProcess {
  shellJob job;
  shellOutput out{kShellStdoutLimit};
  shellOutput err{kShellStderrLimit};
  // The parent's ends; the supervisor's ends are closed once it has started.
  base::UniqueFd gate, control, stdinWrite, stdoutRead, stderrRead;
  std::vector<std::thread> workers;
  base::TimePoint started;
  bool usePty = false;

  std::mutex mu;  // guards the fields below; after the scope's mu_
  std::condition_variable cv;
  std::deque<shellStatus> statuses;
  bool statusesClosed = false;
  int outputsOpen = 2;
  std::optional<nlohmann::json> reply;

  base::Status start(const std::string& command, const std::string& cwd,
                     const std::string& stdinText, bool pty, const std::vector<std::string>& env,
                     base::Clock& clock, const base::Context& scopeCtx);
  void cleanup();
  void deliver(const shellStatus& final);
};

base::Status shellScope::shellProcess::start(const std::string& command, const std::string& cwd,
                                             const std::string& stdinText, bool pty,
                                             const std::vector<std::string>& env,
                                             base::Clock& clock, const base::Context& scopeCtx) {
  auto exe = appExecutable();
  if (!exe) return base::fail(exe.error());
  usePty = pty;
  base::UniqueFd controlWrite, gateRead, stdinRead, stdoutWrite, stderrWrite;
  for (auto [r, w] : {std::pair{&control, &controlWrite}, std::pair{&gateRead, &gate},
                      std::pair{&stdinRead, &stdinWrite}, std::pair{&stdoutRead, &stdoutWrite},
                      std::pair{&stderrRead, &stderrWrite}}) {
    if (auto s = makePipe(*r, *w); !s) return s;
  }
  started = clock.now();
  shellSupervisorFds fds{stdinRead.get(), stdoutWrite.get(), stderrWrite.get(), controlWrite.get(),
                         gateRead.get()};
  auto spawned = startShellSupervisor(shellSupervisorExecutable(*exe), command, cwd, env, fds, pty);
  if (!spawned) return base::fail(spawned.error());
  job = std::move(*spawned);
  // From here only the supervisor and its descendants hold these ends, so their
  // end is the end of the output and of the control pipe.
  controlWrite.reset();
  gateRead.reset();
  stdinRead.reset();
  stdoutWrite.reset();
  stderrWrite.reset();

  auto copier = [this](int fd, shellOutput& into) {
    std::string buf(kCopyChunk, '\0');
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      into.write(buf.data(), static_cast<size_t>(n));
    }
    std::lock_guard lock(mu);
    --outputsOpen;
    cv.notify_all();
  };
  workers.emplace_back(copier, stdoutRead.get(), std::ref(out));
  workers.emplace_back(copier, stderrRead.get(), std::ref(err));
  // No input: the shell sees its end at once, with no writer to start.
  if (stdinText.empty()) stdinWrite.reset();
  if (!stdinText.empty()) workers.emplace_back([this, text = stdinText] {
    // A shell that exits without reading its input must not kill us with SIGPIPE.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    base::writeAll(stdinWrite.get(), text);
    // The shell sees the end of its input; the descriptor number stays taken by
    // /dev/null until cleanup so it cannot be reused under another thread.
    int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (null >= 0) {
      ::dup3(null, stdinWrite.get(), O_CLOEXEC);
      ::close(null);
    }
  });
  workers.emplace_back([this] {
    std::string pending;
    size_t total = 0;
    char buf[1024];
    bool ok = true;
    while (ok) {
      ssize_t n = ::read(control.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      total += static_cast<size_t>(n);
      if (total > kMaxStatusBytes) break;
      pending.append(buf, static_cast<size_t>(n));
      for (size_t nl; ok && (nl = pending.find('\n')) != std::string::npos;) {
        auto value = nlohmann::json::parse(pending.substr(0, nl), nullptr, false);
        pending.erase(0, nl + 1);
        if (!value.is_object()) {
          ok = false;
          break;
        }
        shellStatus st;
        if (auto rc = value.find("returncode"); rc != value.end()) {
          if (!rc->is_number_integer()) {
            ok = false;
            break;
          }
          st.returnCode = rc->get<int64_t>();
        }
        if (auto e = value.find("error"); e != value.end() && e->is_string()) st.error = *e;
        if (auto d = value.find("done"); d != value.end() && d->is_boolean()) st.done = *d;
        std::lock_guard lock(mu);
        statuses.push_back(std::move(st));
        cv.notify_all();
      }
    }
    std::lock_guard lock(mu);
    statusesClosed = true;
    cv.notify_all();
  });

  if (scopeCtx.done()) return base::fail(kShellScopeClosed);
  const char one = 1;
  if (!base::writeAll(gate.get(), std::string_view(&one, 1)))
    return base::fail(base::Error::fromErrno("write", errno));
  return {};
}

void shellScope::shellProcess::cleanup() {
  // Ending the tree closes every writing end of our pipes, which ends the
  // copiers and the decoder; the input writer fails on the closed pipe. Our own
  // ends are closed only after the workers are gone: closing a descriptor another
  // thread still reads would not wake it, and its number could be reused meanwhile.
  job.end();
  for (auto& t : workers) {
    if (t.joinable()) t.join();
  }
  control.reset();
  stdoutRead.reset();
  stderrRead.reset();
  gate.reset();
  stdinWrite.reset();
}

void shellScope::shellProcess::deliver(const shellStatus& final) {
  auto [o, oTrunc] = out.snapshot();
  auto [e, eTrunc] = err.snapshot();
  nlohmann::json r = {{"stdout", std::move(o)},
                      {"stderr", std::move(e)},
                      {"truncated_stdout", oTrunc},
                      {"truncated_stderr", eTrunc}};
  if (usePty) r["pty"] = true;
  if (!final.error.empty()) {
    r["error"] = final.error;
  } else if (final.returnCode) {
    r["returncode"] = *final.returnCode;
  }
  std::lock_guard lock(mu);
  reply = std::move(r);
  cv.notify_all();
}

shellScope::shellScope(base::Clock& clock)
    : clock_(clock), ctx_(base::withCancel(base::background())) {}

shellScope::~shellScope() {
  close();
  std::unique_lock lock(mu_);
  removed_.wait(lock, [&] { return processes_.empty(); });
}

void shellScope::close() {
  std::lock_guard lock(mu_);
  ctx_.cancel();
}

nlohmann::json shellScope::run(const std::string& command, const std::string& cwd,
                               const std::string& stdinText, bool pty, base::Duration timeout,
                               const std::vector<std::string>& env) {
  std::shared_ptr<shellProcess> p;
  {
    std::lock_guard lock(mu_);
    if (ctx_.context->done()) return errorReply(kShellScopeClosed);
    if (processes_.size() >= kMaxShellCommandsPerScope) return errorReply(kShellTooMany);
    p = std::make_shared<shellProcess>();
    processes_.insert(p);
    base::Status started = p->start(command, cwd, stdinText, pty, env, clock_, *ctx_.context);
    if (!started) {
      p->cleanup();
      processes_.erase(p);
      removed_.notify_all();
      return errorReply(kShellCannotStart + started.error().message());
    }
    std::thread(&shellScope::monitor, this, p, timeout).detach();
  }
  std::unique_lock lock(p->mu);
  p->cv.wait(lock, [&] { return p->reply.has_value(); });
  return *p->reply;
}

void shellScope::monitor(std::shared_ptr<shellProcess> p, base::Duration timeout) {
  const base::TimePoint deadline = base::saturatingAdd(p->started, timeout);
  shellStatus final;
  std::optional<base::TimePoint> exitedAt;
  bool replied = false, doneMark = false;
  int ticksSinceReply = 0;
  for (;;) {
    std::unique_lock lock(p->mu);
    // Once the shell has exited, the end of its output is worth waking for too:
    // the reply goes as soon as both streams have ended.
    p->cv.wait_for(lock, kTick, [&] {
      return !p->statuses.empty() || p->statusesClosed ||
             (exitedAt && !replied && p->outputsOpen == 0);
    });
    if (!p->statuses.empty()) {
      shellStatus st = std::move(p->statuses.front());
      p->statuses.pop_front();
      if (st.done) {
        doneMark = true;
      } else {
        final = std::move(st);
        exitedAt = clock_.now();
      }
    } else if (p->statusesClosed) {
      if (!exitedAt) final = shellStatus{std::nullopt, kShellSupervisorGone, false};
      break;
    }
    const bool outputsDone = p->outputsOpen == 0;
    lock.unlock();

    if (ctx_.context->done()) {
      final = shellStatus{std::nullopt, kShellScopeClosed, false};
      break;
    }
    if (!exitedAt) {
      if (clock_.now() >= deadline) {
        double seconds = std::chrono::duration<double>(timeout).count();
        final = shellStatus{std::nullopt,
                            "Command timed out after " + base::formatFloat(seconds, 'g', -1) + "s",
                            false};
        break;
      }
      continue;
    }
    if (!replied && (outputsDone || clock_.now() - *exitedAt >= kOutputGrace)) {
      p->deliver(final);
      replied = true;
    }
    if (replied) {
      if (doneMark) break;
      // What the shell left running keeps the slot until it ends.
      if (ticksSinceReply++ % kTreePollTicks == 0 && p->job.activeProcesses() < 2) break;
    }
  }
  p->cleanup();
  if (!replied) p->deliver(final);
  std::lock_guard lock(mu_);
  processes_.erase(p);
  removed_.notify_all();
}

std::shared_ptr<shellScope> newShellScope() { return std::make_shared<shellScope>(); }

}  // namespace rizodiv::files
