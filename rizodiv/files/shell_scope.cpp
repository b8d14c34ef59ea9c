#include "rizodiv/files/shell_scope.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

}  // namespace

// These two are outside the anonymous namespace because shellScope::shellProcess,
// which has external linkage, holds them as members.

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

namespace {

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

  // What the watcher has seen so far. One thread at a time watches: the caller
  // until the reply, then the thread that waits out the rest of the tree.
  std::string controlPending;
  size_t controlTotal = 0;
  std::optional<nlohmann::json> reply;
  bool controlClosed = false;
  base::Duration timeout{};
  base::TimePoint deadline;
  shellStatus final;
  std::optional<base::TimePoint> exitedAt;
  bool doneMark = false;
  int ticksSinceReply = 0;

  // Waits at most `wait` for the control pipe or the outputs, reads what is
  // there, and answers the statuses read. Sets `controlClosed` once the control
  // pipe has ended or said something that is not a status.
  std::vector<shellStatus> poll(base::Duration wait, bool& controlClosed);
  bool outputsDone() const { return !stdoutRead.valid() && !stderrRead.valid(); }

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
  if (scopeCtx.done()) return base::fail(kShellScopeClosed);
  const char one = 1;
  if (!base::writeAll(gate.get(), std::string_view(&one, 1)))
    return base::fail(base::Error::fromErrno("write", errno));
  return {};
}

std::vector<shellStatus> shellScope::shellProcess::poll(base::Duration wait,
                                                        bool& controlClosed) {
  std::vector<shellStatus> got;
  pollfd fds[3];
  base::UniqueFd* owners[3];
  nfds_t n = 0;
  for (base::UniqueFd* fd : {&control, &stdoutRead, &stderrRead}) {
    if (fd == &control && controlClosed) continue;
    if (!fd->valid()) continue;
    fds[n] = {fd->get(), POLLIN, 0};
    owners[n++] = fd;
  }
  if (n == 0) {
    std::this_thread::sleep_for(wait);
    return got;
  }
  const int ms = static_cast<int>(
      std::max<int64_t>(0, std::chrono::ceil<std::chrono::milliseconds>(wait).count()));
  if (::poll(fds, n, ms) <= 0) return got;
  char buf[kCopyChunk];
  for (nfds_t i = 0; i < n; ++i) {
    if (fds[i].revents == 0) continue;
    ssize_t r;
    do {
      r = ::read(fds[i].fd, buf, sizeof buf);
    } while (r < 0 && errno == EINTR);
    if (owners[i] != &control) {
      if (r <= 0) {
        owners[i]->reset();
      } else {
        (owners[i] == &stdoutRead ? out : err).write(buf, static_cast<size_t>(r));
      }
      continue;
    }
    if (r <= 0 || (controlTotal += static_cast<size_t>(r)) > kMaxStatusBytes) {
      controlClosed = true;
      continue;
    }
    controlPending.append(buf, static_cast<size_t>(r));
    for (size_t nl; !controlClosed && (nl = controlPending.find('\n')) != std::string::npos;) {
      auto value = nlohmann::json::parse(controlPending.substr(0, nl), nullptr, false);
      controlPending.erase(0, nl + 1);
      if (!value.is_object()) {
        controlClosed = true;
        break;
      }
      shellStatus st;
      if (auto rc = value.find("returncode"); rc != value.end()) {
        if (!rc->is_number_integer()) {
          controlClosed = true;
          break;
        }
        st.returnCode = rc->get<int64_t>();
      }
      if (auto e = value.find("error"); e != value.end() && e->is_string()) st.error = *e;
      if (auto d = value.find("done"); d != value.end() && d->is_boolean()) st.done = *d;
      got.push_back(std::move(st));
    }
  }
  return got;
}

void shellScope::shellProcess::cleanup() {
  // Ending the tree closes every writing end of our pipes, so what is left of
  // the output can be read to its end. The input writer fails on the closed
  // pipe; our end of it is closed only after the writer is gone: closing a
  // descriptor another thread still uses would not wake it, and its number
  // could be reused meanwhile.
  job.end();
  for (auto* fd : {&stdoutRead, &stderrRead}) {
    if (!fd->valid()) continue;
    char buf[kCopyChunk];
    for (;;) {
      ssize_t r = ::read(fd->get(), buf, sizeof buf);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      (fd == &stdoutRead ? out : err).write(buf, static_cast<size_t>(r));
    }
  }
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
  reply = std::move(r);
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
    p->timeout = timeout;
    p->deadline = base::saturatingAdd(p->started, timeout);
  }
  // The caller's thread watches until the reply: the supervisor's report wakes
  // it directly. Ending the tree and what it left running are waited for on a
  // thread of their own, after the reply has gone.
  if (watch(*p, true) && !p->reply) {
    finish(p);
    return *p->reply;
  }
  nlohmann::json reply = *p->reply;
  std::thread([this, p] {
    if (!p->doneMark && !p->controlClosed) watch(*p, false);
    finish(p);
  }).detach();
  return reply;
}

void shellScope::finish(const std::shared_ptr<shellProcess>& p) {
  p->cleanup();
  if (!p->reply) p->deliver(p->final);
  std::lock_guard lock(mu_);
  processes_.erase(p);
  removed_.notify_all();
}

bool shellScope::watch(shellProcess& p, bool untilReply) {
  for (;;) {
    if (untilReply && p.reply) return p.doneMark;
    for (shellStatus& st : p.poll(kTick, p.controlClosed)) {
      if (st.done) {
        p.doneMark = true;
      } else {
        p.final = std::move(st);
        p.exitedAt = clock_.now();
      }
    }
    if (p.controlClosed) {
      if (!p.exitedAt) p.final = shellStatus{std::nullopt, kShellSupervisorGone, false};
      return true;
    }
    if (ctx_.context->done()) {
      p.final = shellStatus{std::nullopt, kShellScopeClosed, false};
      return true;
    }
    if (!p.exitedAt) {
      if (clock_.now() >= p.deadline) {
        double seconds = std::chrono::duration<double>(p.timeout).count();
        p.final = shellStatus{std::nullopt,
                              "Command timed out after " + base::formatFloat(seconds, 'g', -1) + "s",
                              false};
        return true;
      }
      continue;
    }
    if (!p.reply && (p.outputsDone() || clock_.now() - *p.exitedAt >= kOutputGrace)) {
      p.deliver(p.final);
    }
    if (p.reply) {
      if (p.doneMark) return true;
      // What the shell left running keeps the slot until it ends.
      if (!untilReply && p.ticksSinceReply++ % kTreePollTicks == 0 &&
          p.job.activeProcesses() < 2) {
        return true;
      }
    }
  }
}

std::shared_ptr<shellScope> newShellScope() { return std::make_shared<shellScope>(); }

}  // namespace rizodiv::files
