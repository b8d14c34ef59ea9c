#include "internal/cliagents/helper.h"

#include <poll.h>
#include <sys/prctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <thread>

#include "base/process.h"
#include "internal/cliagents/channel.h"
#include "internal/cliagents/contracts.h"

namespace cliagents {
namespace {

using namespace std::chrono_literals;

constexpr char kUsage[] =
    "usage: nimbrook-peers list | nimbrook-peers send <slug> <connection_id> <message>";
constexpr auto kPeerCallDeadline = 150s;

void print(int fd, std::string_view text) {
  std::string line(text);
  line += '\n';
  (void)base::writeAll(fd, line);
}

// Reads `fd` to its end, failing past `cap` bytes.
base::Result<std::string> readCapped(int fd, size_t cap) {
  std::string data;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::fail(base::Error::fromErrno("read", errno));
    if (n == 0) return data;
    if (data.size() + static_cast<size_t>(n) > cap) return base::fail("input too long");
    data.append(buf, static_cast<size_t>(n));
  }
}

// Lines of standard input, split as the channel splits them.
class LineInput {
 public:
  explicit LineInput(int fd) : fd_(fd) {}
  // The next line; nullopt at the end, on an error or past `maxLine`.
  std::optional<std::string> next(size_t maxLine) {
    while (true) {
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        if (nl > maxLine) return std::nullopt;
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      if (buf_.size() > maxLine) return std::nullopt;
      char chunk[kFrameStartBuffer];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
};

// Relays JSON lines both ways until either side stops.
int runMCPHelper(const std::shared_ptr<Channel>& ch) {
  struct Stop {
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
    void raise() {
      std::lock_guard lock(mu);
      stopped = true;
      cv.notify_all();
    }
  };
  auto stop = std::make_shared<Stop>();
  std::thread fromProgram([ch, stop] {
    while (true) {
      auto v = ch->decode(kMaxFrameLine);
      if (!v || !base::writeAll(STDOUT_FILENO, encodeFrame(*v))) break;
    }
    stop->raise();
  });
  // A read of standard input cannot be woken, so this task keeps what it uses
  // alive and ends with the process.
  std::thread([ch, stop] {
    LineInput in(STDIN_FILENO);
    while (true) {
      auto line = in.next(kMaxFrameLine);
      if (!line) break;
      auto v = nlohmann::json::parse(*line, nullptr, false);
      if (v.is_discarded() || !ch->send(v)) break;
    }
    stop->raise();
  }).detach();
  {
    std::unique_lock lock(stop->mu);
    stop->cv.wait(lock, [&] { return stop->stopped; });
  }
  ch->shutdown();
  fromProgram.join();
  return 0;
}

int runHook(Channel& ch) {
  auto data = readCapped(STDIN_FILENO, kMaxHookInput);
  if (data) {
    auto value = nlohmann::json::parse(*data, nullptr, false);
    if (!value.is_discarded()) {
      if (auto hook = parseClaudeHook(value)) {
        if (ch.send(toJson(*hook))) (void)ch.decode(kMaxFrameLine);
      }
    }
  }
  print(STDOUT_FILENO, "{}");
  return 0;
}

// Makes the CLI's process group the terminal's foreground group, so it may read
// the keyboard, and gives it back afterwards.
class ForegroundTerminal {
 public:
  explicit ForegroundTerminal(pid_t group) {
    if (!::isatty(STDIN_FILENO)) return;
    own_ = ::getpgrp();
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGTTOU, &ignore, &old);
    active_ = ::tcsetpgrp(STDIN_FILENO, group) == 0;
    ::sigaction(SIGTTOU, &old, nullptr);
    // A CLI that touched the terminal before it was handed over was stopped.
    ::kill(-group, SIGCONT);
  }
  ~ForegroundTerminal() {
    if (!active_) return;
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGTTOU, &ignore, &old);
    ::tcsetpgrp(STDIN_FILENO, own_);
    ::sigaction(SIGTTOU, &old, nullptr);
  }

 private:
  bool active_ = false;
  pid_t own_ = 0;
};

int runTerminal(Channel& ch) {
  auto plan = ch.decode(kMaxFrameLine);
  if (!plan || !plan->is_object()) return 1;
  auto text = [&](const char* key) {
    auto it = plan->find(key);
    return it != plan->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  std::string exe = text(kPlanExecutable), cwd = text(kPlanCwd);
  if (exe.empty() || exe[0] != '/' || cwd.empty() || cwd[0] != '/') return 1;
  base::SpawnOptions opts;
  opts.argv = {exe};
  if (auto it = plan->find(kPlanArgs); it != plan->end() && !it->is_null()) {
    if (!it->is_array()) return 1;
    for (const auto& a : *it) {
      if (!a.is_string()) return 1;
      opts.argv.push_back(a.get<std::string>());
    }
  }
  opts.workingDir = cwd;
  opts.stdinMode = opts.stdoutMode = opts.stderrMode = base::StdioMode::kInherit;
  opts.newProcessGroup = true;
  ch.setDeadline(std::nullopt);
  // What leaves the CLI's group and parentage (setsid, double forks) comes to
  // us rather than to init, so the session's whole tree ends with it.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  auto child = base::Process::spawn(opts);
  if (!child) return 1;
  ForegroundTerminal foreground(child->pid());
  if (!ch.send({{"type", kTerminalReady}})) {
    (void)child->kill();
    child->wait();
    return 1;
  }

  std::mutex mu;
  std::condition_variable cv;
  bool cliEnded = false, channelSpoke = false;
  base::ExitStatus status;
  std::thread cliWatch([&] {
    auto st = child->wait();
    std::lock_guard lock(mu);
    status = st;
    cliEnded = true;
    cv.notify_all();
  });
  std::thread channelWatch([&] {
    (void)ch.readLine(kMaxFrameLine);
    std::lock_guard lock(mu);
    channelSpoke = true;
    cv.notify_all();
  });
  bool cliFirst;
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return cliEnded || channelSpoke; });
    cliFirst = cliEnded;
  }
  int code = 0;
  if (!cliFirst) {
    // The CLI's whole group at once: what it started (tools, its own helpers)
    // must not outlive the session that was stopped.
    (void)child->killGroup();
    (void)child->kill();
  } else {
    code = (status.exited && status.code == 0) ? 0 : 1;
  }
  cliWatch.join();
  // Whatever the CLI left running, in its group or not, ends with the session.
  base::killAllChildren();
  (void)ch.send({{"type", kTerminalExit}});
  ch.shutdown();
  channelWatch.join();
  return code;
}

}  // namespace

std::string helperDialFailure(const base::Error& err) {
  if (err.hasErrno(EPERM) || err.hasErrno(EACCES))
    return "nimbrook-peers: this terminal's sandbox blocked the connection to Nimbrook Rizodiv. "
           "Ask the person to approve running this command outside the sandbox.";
  return "nimbrook-peers: Nimbrook Rizodiv is not reachable; is it running?";
}

int runPeers(const std::vector<std::string>& args, int in, int out, int err) {
  if (args.size() < 2) {
    print(err, kUsage);
    return 2;
  }
  const std::string& verb = args[1];
  std::string tool;
  nlohmann::json arguments = nlohmann::json::object();
  if (verb == "list" && args.size() == 2) {
    tool = kToolListPeers;
  } else if (verb == "send" && args.size() >= 5) {
    std::string message;
    for (size_t i = 4; i < args.size(); ++i) message += (i > 4 ? " " : "") + args[i];
    if (message == "-") {
      auto read = readCapped(in, kMaxPeerArgument);
      if (!read) {
        print(err, "nimbrook-peers: message too long");
        return 2;
      }
      message = *read;
    }
    tool = kToolSendMessage;
    arguments = {{"to_slug", args[2]}, {"connection_id", args[3]}, {"message", message}};
  } else {
    print(err, kUsage);
    return 2;
  }
  auto d = readDescriptor(args[0]);
  if (!d) {
    print(err, "nimbrook-peers: this terminal is no longer connected to Nimbrook");
    return 1;
  }
  auto ch = connectHelper(*d, kKindMCP);
  if (!ch) {
    print(err, helperDialFailure(ch.error()));
    return 1;
  }
  (*ch)->setDeadline(Channel::Clock::now() + kPeerCallDeadline);
  nlohmann::json call = {{"jsonrpc", "2.0"},
                         {"id", 1},
                         {"method", "tools/call"},
                         {"params", {{"name", tool}, {"arguments", arguments}}}};
  if (!(*ch)->send(call)) {
    print(err, "nimbrook-peers: Nimbrook Rizodiv closed the connection");
    return 1;
  }
  auto reply = (*ch)->decode(kMaxFrameLine);
  if (!reply || !reply->is_object()) {
    print(err, "nimbrook-peers: refused (this terminal may have been disconnected)");
    return 1;
  }
  if (auto e = reply->find("error"); e != reply->end() && !e->is_null()) {
    std::string message;
    if (e->is_object() && e->contains("message") && (*e)["message"].is_string())
      message = (*e)["message"].get<std::string>();
    print(err, "nimbrook-peers: " + cleanText(message));
    return 1;
  }
  const auto& result = (*reply)["result"];
  if (result.is_object() && result.contains("content") && result["content"].is_array()) {
    for (const auto& item : result["content"]) {
      if (item.is_object() && item.contains("text") && item["text"].is_string())
        print(out, item["text"].get<std::string>());
    }
  }
  return 0;
}

HelperResult HandleHelper(const std::vector<std::string>& args) {
  if (args.empty()) return {};
  const std::string& mode = args[0];
  if (mode == kModePeers) {
    std::vector<std::string> rest(args.begin() + 1, args.end());
    return {true, runPeers(rest, STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO)};
  }
  if (mode != kModeTerminal && mode != kModeMCP && mode != kModeHook) return {};
  if (args.size() != 2) return {true, 2};
  auto d = readDescriptor(args[1]);
  if (!d) return {true, 1};
  const std::string kind = mode.substr(std::string_view(kModePrefix).size());
  auto ch = connectHelper(*d, kind);
  if (!ch) {
    if (mode == kModeHook) {
      print(STDOUT_FILENO, "{}");
      return {true, 0};
    }
    return {true, 1};
  }
  if (mode == kModeHook) return {true, runHook(**ch)};
  if (mode == kModeTerminal) return {true, runTerminal(**ch)};
  (*ch)->setDeadline(std::nullopt);
  return {true, runMCPHelper(std::shared_ptr<Channel>(std::move(*ch)))};
}

}  // namespace cliagents
