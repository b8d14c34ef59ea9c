#include "rizodiv/cli/codex_daemon.h"

#include <fmt/format.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/process.h"
#include "base/strings.h"
#include "base/websocket.h"
#include "rizodiv/cli/cli_manager.h"

namespace rizodiv::cli {
namespace {

using namespace std::chrono_literals;

constexpr size_t kProxyStderrCap = 4096;
constexpr auto kProxyHandshake = 5s;
constexpr auto kProxyExitWait = 1s;
constexpr size_t kProxyDetailCap = 200;

// The proxy process of one connection: its standard error captured, ended with
// the context it was started for or with the connection.
class codexProxy {
 public:
  ~codexProxy() { close(); }

  static base::Result<std::shared_ptr<codexProxy>> start(const base::ContextPtr& ctx,
                                                         const std::string& program, int& in,
                                                         int& out) {
    base::SpawnOptions opts;
    opts.argv = {program, "app-server", "proxy"};
    opts.stdinMode = base::StdioMode::kPipe;
    opts.stdoutMode = base::StdioMode::kPipe;
    opts.stderrMode = base::StdioMode::kPipe;
    auto proc = base::Process::spawn(opts);
    if (!proc) return base::fail(base::Error(kCodexDaemonUnavailable));
    auto p = std::make_shared<codexProxy>();
    in = proc->stdinFd().release();
    out = proc->stdoutFd().release();
    p->err_ = std::move(proc->stderrFd());
    p->proc_ = std::make_unique<base::Process>(std::move(*proc));
    p->waiter_ = std::thread([raw = p.get()] {
      raw->proc_->wait();
      raw->exited_.raise();
    });
    p->reader_ = std::thread([raw = p.get()] { raw->readStderr(); });
    p->bound_ = ctx->onDone([raw = p.get()] { (void)raw->proc_->kill(); });
    return p;
  }

  // Kills the proxy and waits for its end; once only.
  void close() {
    std::call_once(once_, [this] {
      bound_.release();
      (void)proc_->kill();
      if (waiter_.joinable()) waiter_.join();
      stop_ = true;
      if (reader_.joinable()) reader_.join();
    });
  }

  // Waits up to `wait` for the proxy's own end, then what it wrote to standard error.
  std::string stderrAfterExit(std::chrono::milliseconds wait) {
    exited_.waitUntil(*base::background(), std::chrono::steady_clock::now() + wait);
    close();
    return text_.String();
  }

 private:
  void readStderr() {
    char buf[4096];
    for (;;) {
      pollfd p{err_.get(), POLLIN, 0};
      int r = ::poll(&p, 1, 50);
      if (r < 0 && errno != EINTR) return;
      if (r <= 0) {
        // After the end, what is still buffered was read; a grandchild that
        // holds the pipe open is not waited for.
        if (stop_) return;
        continue;
      }
      ssize_t n = ::read(err_.get(), buf, sizeof buf);
      if (n <= 0) return;
      text_.write(std::string_view(buf, static_cast<size_t>(n)));
    }
  }

  std::unique_ptr<base::Process> proc_;
  base::UniqueFd err_;
  boundedText text_;
  oneShot exited_;
  std::thread waiter_, reader_;
  std::atomic<bool> stop_{false};
  base::DoneRegistration bound_;
  std::once_flag once_;
};

}  // namespace

size_t boundedText::write(std::string_view data) {
  std::lock_guard lock(mu_);
  if (text_.size() < kProxyStderrCap)
    text_.append(data.substr(0, kProxyStderrCap - text_.size()));
  return data.size();
}

std::string boundedText::String() const {
  std::lock_guard lock(mu_);
  return text_;
}

base::Error codexProxyFailure(const std::string& stderrText, const base::Error& handshake) {
  for (const char* down : {"failed to connect to socket", "os error 2", "os error 61"}) {
    if (stderrText.find(down) != std::string::npos) return base::Error(kCodexDaemonUnavailable);
  }
  std::string detail(base::trimSpace(stderrText));
  if (detail.size() > 6 && detail.starts_with("Error: ")) detail = detail.substr(7);
  detail = detail.substr(0, detail.find('\n'));
  detail = cleanText(std::string(base::trimSpace(detail)));
  if (detail.size() > kProxyDetailCap) detail = cleanText(detail.substr(0, kProxyDetailCap));
  if (detail.empty()) detail = handshake.message();
  return base::Error(fmt::format(
      "codex_daemon_handshake: Codex's shared session service refused the connection ({})",
      detail));
}

base::Result<std::shared_ptr<rpcClient>> dialCodexProxy(const base::ContextPtr& ctx,
                                                        const std::string& program) {
  int in = -1, out = -1;
  auto proxy = codexProxy::start(ctx, program, in, out);
  if (!proxy) return base::fail(proxy.error());
  base::DialOptions options;
  options.timeout = kProxyHandshake;
  options.cancel = ctx.get();
  auto ws = base::WebSocketConn::dialOver(out, in, "ws://localhost/", options);
  if (!ws) return base::fail(codexProxyFailure((*proxy)->stderrAfterExit(kProxyExitWait), ws.error()));
  return rpcClient::make(std::move(*ws), nullptr, [p = *proxy] { p->close(); });
}

base::Result<std::shared_ptr<rpcClient>> sharedCodex(const base::ContextPtr& ctx, Manager& m,
                                                     const std::string& provider) {
  if (provider != "codex_cli") return base::fail(kErrCapability);
  auto program = m.executable(ctx, provider);
  if (!program) return base::fail(program.error());
  auto client = dialCodexProxy(ctx, *program);
  if (client) (*client)->setCallTimeout(m.options().CodexCallTimeout);
  return client;
}

}  // namespace rizodiv::cli
