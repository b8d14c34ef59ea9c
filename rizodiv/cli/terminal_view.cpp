#include "rizodiv/cli/terminal_view.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "base/base64.h"
#include "internal/cliagents/contracts.h"
#include "rizodiv/cli/cli_helper.h"
#include "rizodiv/cli/cli_manager.h"
#include "rizodiv/cli/cli_providers.h"

extern char** environ;

namespace rizodiv::cli {

namespace {

using namespace std::chrono_literals;

// How long one input may wait for a program that does not read its terminal.
constexpr auto kWriteWait = 10s;
// How long the waiter lets the reader take the last output of an ended program
// (a background child still holding the terminal would keep it open).
constexpr auto kDrainWait = 2s;

// The session, when it exists, serves `owner` at `generation` and still has
// its authority.
base::Result<std::shared_ptr<session>> ownedSession(Manager& m, const base::ContextPtr& ctx,
                                                    const std::string& id,
                                                    const std::string& owner,
                                                    uint64_t generation) {
  auto s = m.find(id);
  if (!s) return base::fail(kErrNotFound);
  {
    std::lock_guard lock(s->mu);
    if (s->binding.OwnerID != owner || s->binding.Generation != generation) {
      return base::fail(kErrAuthorityEnded);
    }
  }
  if (auto ok = s->check(ctx); !ok) return base::fail(kErrAuthorityEnded);
  return s;
}

bool alive(const session& s) { return s.ctx.context && !s.ctx.context->done(); }

// This process's environment with the terminal's type set.
std::vector<std::string> terminalEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    std::string_view entry(*e);
    if (entry.starts_with("TERM=") || entry.starts_with("COLORTERM=")) continue;
    env.emplace_back(entry);
  }
  env.emplace_back("TERM=xterm-256color");
  env.emplace_back("COLORTERM=truecolor");
  return env;
}

}  // namespace

nlohmann::json toJson(const TerminalViewPage& p) {
  return {{"viewId", p.ViewID},
          {"data", base::base64Encode(p.Data)},
          {"next", p.Next},
          {"closed", p.Closed},
          {"truncated", p.Truncated}};
}

base::Status checkTerminalSize(int cols, int rows) {
  if (cols < kTerminalMinCols || cols > kTerminalMaxCols || rows < kTerminalMinRows ||
      rows > kTerminalMaxRows) {
    return base::fail("invalid terminal dimensions");
  }
  return {};
}

// --- terminalView ---

terminalView::terminalView(std::string id, platform::PtyProcess program, int cols, int rows,
                           base::Clock& clock, const base::ContextPtr& sessionCtx)
    : id_(std::move(id)),
      clock_(clock),
      process_(std::move(program.process)),
      terminal_(std::move(program.terminal)),
      viewCtx_(base::withCancel(sessionCtx)),
      lastRead_(clock.now()),
      cols_(cols),
      rows_(rows) {}

std::shared_ptr<terminalView> terminalView::start(std::string id, platform::PtyProcess program,
                                                  int cols, int rows, base::Clock& clock,
                                                  const base::ContextPtr& sessionCtx) {
  std::shared_ptr<terminalView> v(
      new terminalView(std::move(id), std::move(program), cols, rows, clock, sessionCtx));
  // Input waits with a deadline instead of blocking on a program that reads nothing.
  if (v->terminal_.valid()) {
    int flags = ::fcntl(v->terminal_.get(), F_GETFL);
    if (flags >= 0) ::fcntl(v->terminal_.get(), F_SETFL, flags | O_NONBLOCK);
  }
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) == 0) {
    v->wakeRead_ = base::UniqueFd(wake[0]);
    v->wakeWrite_ = base::UniqueFd(wake[1]);
  }
  v->reader_ = std::thread([p = v.get()] { p->readLoop(); });
  v->waiter_ = std::thread([p = v.get()] { p->waitLoop(); });
  v->watchdog_ = std::thread([p = v.get()] { p->watchLoop(); });
  return v;
}

terminalView::~terminalView() {
  close();
  for (std::thread* t : {&reader_, &waiter_, &watchdog_}) {
    if (t->joinable()) t->join();
  }
}

void terminalView::readLoop() {
  std::string buf(kTerminalReadBytes, '\0');
  const int fd = terminal_.get();
  while (fd >= 0) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
    int n = ::poll(fds, wakeRead_.valid() ? 2 : 1, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (wakeRead_.valid() && fds[1].revents != 0) break;
    if (fds[0].revents == 0) continue;
    ssize_t got = ::read(fd, buf.data(), buf.size());
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;  // end of file, or EIO once the program's side is gone
    std::lock_guard lock(mu_);
    if (closed_) break;
    ++seq_;
    chunks_.emplace_back(seq_, std::string(buf.data(), static_cast<size_t>(got)));
    bytes_ += static_cast<size_t>(got);
    while (bytes_ > kTerminalRingBytes && !chunks_.empty()) {
      bytes_ -= chunks_.front().second.size();
      chunks_.pop_front();
    }
  }
  {
    std::lock_guard lock(fdMu_);
    terminal_.reset();
  }
  {
    std::lock_guard lock(mu_);
    readerDone_ = true;
  }
  readerEnded_.notify_all();
}

void terminalView::waitLoop() {
  process_.wait();
  {
    std::unique_lock lock(mu_);
    readerEnded_.wait_for(lock, kDrainWait, [this] { return readerDone_; });
  }
  close();
}

void terminalView::watchLoop() {
  while (base::sleepFor(clock_, *viewCtx_.context, kTerminalIdleCheck)) {
    std::unique_lock lock(mu_);
    if (closed_ || clock_.now() - lastRead_ > kTerminalIdle) break;
  }
  // Idle, closed, or the session's context ended.
  close();
}

void terminalView::close() {
  std::call_once(once_, [this] {
    if (!process_.killGroup(SIGKILL)) (void)process_.kill(SIGKILL);
    if (wakeWrite_.valid()) {
      char byte = 1;
      [[maybe_unused]] ssize_t n = ::write(wakeWrite_.get(), &byte, 1);
    }
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    viewCtx_.cancel();
  });
}

bool terminalView::closed() const {
  std::lock_guard lock(mu_);
  return closed_;
}

base::Result<TerminalViewPage> terminalView::read(uint64_t after, int cols, int rows) {
  if (auto ok = checkTerminalSize(cols, rows); !ok) return base::fail(ok.error());
  std::lock_guard lock(mu_);
  lastRead_ = clock_.now();
  if (!closed_ && (cols != cols_ || rows != rows_)) {
    std::lock_guard fdLock(fdMu_);
    if (terminal_.valid()) {
      if (auto ok = platform::resizePty(terminal_.get(), cols, rows); !ok) {
        return base::fail(ok.error());
      }
    }
    cols_ = cols;
    rows_ = rows;
  }
  if (after > seq_) return base::fail(kErrAuthorityEnded);
  TerminalViewPage page;
  page.ViewID = id_;
  page.Next = after;
  page.Truncated = !chunks_.empty() && after + 1 < chunks_.front().first;
  for (const auto& [seq, data] : chunks_) {
    if (seq <= after) continue;
    page.Data += data;
    page.Next = seq;
    if (page.Data.size() > kTerminalPageBytes) break;
  }
  page.Closed = closed_ && page.Next == seq_;
  return page;
}

base::Status terminalView::write(const std::string& input) {
  if (input.empty() || input.size() > kTerminalInputBytes) {
    return base::fail("invalid terminal input");
  }
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::fail(kTerminalClosed);
  }
  // Not under the view's lock: a program slow to read its input must not hold
  // up the reader that drains its output.
  std::lock_guard fdLock(fdMu_);
  if (!terminal_.valid()) return base::fail(kTerminalClosed);
  auto deadline = std::chrono::steady_clock::now() + kWriteWait;
  size_t done = 0;
  while (done < input.size()) {
    ssize_t n = ::write(terminal_.get(), input.data() + done, input.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) {
      return base::fail(base::Error::fromErrno("write to the terminal", errno));
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left <= 0ms) return base::fail("write to the terminal: the program does not read its input");
    pollfd p{terminal_.get(), POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 100)));
  }
  return {};
}

// --- TerminalViews ---

TerminalViews::TerminalViews(Manager& manager, base::Clock& clock, Starter starter)
    : manager_(manager), clock_(clock), starter_(std::move(starter)) {}

TerminalViews::~TerminalViews() {
  std::map<std::string, std::shared_ptr<slot>> slots;
  {
    std::lock_guard lock(mu_);
    slots.swap(slots_);
  }
  for (auto& [id, sl] : slots) {
    std::lock_guard lock(sl->viewMu);
    sl->view.reset();
  }
}

std::shared_ptr<TerminalViews::slot> TerminalViews::slotFor(const std::string& sessionID) {
  std::lock_guard lock(mu_);
  auto& sl = slots_[sessionID];
  if (!sl) sl = std::make_shared<slot>();
  return sl;
}

base::Result<TerminalViewPage> TerminalViews::Open(const base::ContextPtr& ctx,
                                                   const std::string& sessionID,
                                                   const std::string& owner, uint64_t generation,
                                                   int cols, const std::string& connectionID,
                                                   const std::string& connectionGeneration,
                                                   int rows) {
  auto s = ownedSession(manager_, ctx, sessionID, owner, generation);
  if (!s) return base::fail(s.error());
  auto sl = slotFor(sessionID);
  std::lock_guard viewLock(sl->viewMu);
  std::string nativeID, mode, provider, cwd, dir;
  Binding b;
  {
    std::lock_guard lock((*s)->mu);
    nativeID = (*s)->nativeID;
    mode = (*s)->mode;
    provider = (*s)->provider;
    cwd = (*s)->cwd;
    dir = (*s)->dir;
    b = (*s)->binding;
  }
  if (b.ConnectionID != connectionID || b.ConnectionGeneration != connectionGeneration ||
      !alive(**s)) {
    return base::fail(kErrAuthorityEnded);
  }
  if (provider != cliagents::kCodexProvider || !matchesNativeSessionID(nativeID)) {
    return base::fail(kErrCapability);
  }
  if (auto ok = checkTerminalSize(cols, rows); !ok) return base::fail(ok.error());
  auto program = manager_.executable(ctx, cliagents::kCodexProvider);
  if (!program) return base::fail(program.error());

  const std::string address = codexRemoteAddress(mode, dir);
  base::SpawnOptions opts;
  opts.argv = {*program, cliagents::kCodexRemote, address, cliagents::kCodexResume, nativeID};
  opts.env = terminalEnvironment();
  opts.workingDir = cwd;
  auto started = starter_(opts, cols, rows);
  if (!started) {
    return base::fail(base::Error::wrap(
        "could not open the connected Codex terminal: " + started.error().message(),
        started.error()));
  }
  if (sl->view) sl->view->close();
  auto view = terminalView::start(randomID(), std::move(*started), cols, rows, clock_,
                                  (*s)->ctx.context);
  sl->view = view;
  TerminalViewPage page;
  page.ViewID = view->id();
  return page;
}

base::Result<std::shared_ptr<terminalView>> TerminalViews::viewFor(const base::ContextPtr& ctx,
                                                                   const std::string& sessionID,
                                                                   const std::string& owner,
                                                                   uint64_t generation,
                                                                   const std::string& viewID) {
  auto s = ownedSession(manager_, ctx, sessionID, owner, generation);
  if (!s) return base::fail(s.error());
  auto sl = slotFor(sessionID);
  std::lock_guard viewLock(sl->viewMu);
  if (!sl->view || sl->view->id() != viewID || !alive(**s)) return base::fail(kErrAuthorityEnded);
  return sl->view;
}

base::Result<TerminalViewPage> TerminalViews::Read(const base::ContextPtr& ctx,
                                                   const std::string& sessionID,
                                                   const std::string& owner, uint64_t generation,
                                                   uint64_t after, const std::string& viewID,
                                                   int cols, int rows) {
  auto view = viewFor(ctx, sessionID, owner, generation, viewID);
  if (!view) return base::fail(view.error());
  return (*view)->read(after, cols, rows);
}

base::Status TerminalViews::Write(const base::ContextPtr& ctx, const std::string& sessionID,
                                  const std::string& owner, uint64_t generation,
                                  const std::string& viewID, const std::string& input) {
  auto view = viewFor(ctx, sessionID, owner, generation, viewID);
  if (!view) return base::fail(view.error());
  return (*view)->write(input);
}

base::Status TerminalViews::Close(const base::ContextPtr& ctx, const std::string& sessionID,
                                  const std::string& owner, uint64_t generation,
                                  const std::string& viewID) {
  auto view = viewFor(ctx, sessionID, owner, generation, viewID);
  if (!view) return base::fail(view.error());
  (*view)->close();
  return {};
}

}  // namespace rizodiv::cli
