// A private X server (Xvfb) for tests that need a real display: it picks a free display
// number itself and ends with the object. Tests skip when Xvfb is not installed.
#pragma once

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/private_file.h"
#include "base/process.h"

namespace testing_peers {

inline constexpr char kXvfbProgram[] = "/usr/bin/Xvfb";

class XvfbDisplay {
 public:
  static bool installed() { return ::access(kXvfbProgram, X_OK) == 0; }

  // One screen of `width` x `height`; its name (":N") once it accepts clients.
  // `extra` goes to the server's command line (e.g. {"-extension", "XTEST"}).
  static base::Result<XvfbDisplay> start(int width = 1280, int height = 1024,
                                         const std::vector<std::string>& extra = {}) {
    base::SpawnOptions o;
    // -displayfd: Xvfb writes the display it took to our pipe once it is listening.
    o.argv = {kXvfbProgram, "-displayfd", "1", "-screen", "0",
              std::to_string(width) + "x" + std::to_string(height) + "x24", "-nolisten", "tcp",
              // A desktop always has clients; without them the server would reset and
              // drop what a test set up between two of its own connections.
              "-noreset"};
    o.argv.insert(o.argv.end(), extra.begin(), extra.end());
    o.stdoutMode = base::StdioMode::kPipe;
    auto process = base::Process::spawn(o);
    if (!process) return base::fail(process.error());
    XvfbDisplay display(std::move(*process));
    std::string number;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (number.empty() || number.back() != '\n') {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      pollfd p{display.process_.stdoutFd().get(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        return base::fail("Xvfb did not start in time");
      }
      char c;
      if (::read(p.fd, &c, 1) != 1) return base::fail("Xvfb ended before it listened");
      number.push_back(c);
    }
    number.pop_back();
    display.name_ = ":" + number;
    return display;
  }

  XvfbDisplay(XvfbDisplay&&) noexcept = default;
  XvfbDisplay& operator=(XvfbDisplay&& other) noexcept {
    if (this != &other) {
      end();
      process_ = std::move(other.process_);
      name_ = std::move(other.name_);
    }
    return *this;
  }
  ~XvfbDisplay() { end(); }

  const std::string& name() const { return name_; }

 private:
  explicit XvfbDisplay(base::Process process) : process_(std::move(process)) {}

  // Asked to end, the server removes its socket in /tmp/.X11-unix and its lock file,
  // which a killed one leaves behind; one that does not end in time is killed.
  void end() {
    (void)process_.kill(SIGTERM);
    (void)process_.waitFor(std::chrono::seconds(15));
  }

  base::Process process_;  // kills what is left of the server's group when destroyed
  std::string name_;
};

// The name of a display that no X server of this machine serves (neither its
// socket nor its lock file is there), as a DISPLAY inherited from a desktop
// that has ended names one; empty when every number tried is taken.
inline std::string displayNobodyServes() {
  for (int n = 901; n < 1000; ++n) {
    const std::string number = std::to_string(n);
    if (!std::filesystem::exists("/tmp/.X11-unix/X" + number) &&
        !std::filesystem::exists("/tmp/.X" + number + "-lock")) {
      return ":" + number;
    }
  }
  return "";
}

// An X display that takes every connection and never says a word, as a frozen
// X server or an ssh X11 forward whose session hangs does. It listens on the
// abstract socket libxcb tries first, so it leaves no file behind.
class SilentDisplay {
 public:
  SilentDisplay() {
    for (int n = 901; n < 1000 && name_.empty(); ++n) {
      base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      const std::string path = "/tmp/.X11-unix/X" + std::to_string(n);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::memcpy(addr.sun_path + 1, path.data(), path.size());
      const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
      if (std::filesystem::exists(path) ||
          std::filesystem::exists("/tmp/.X" + std::to_string(n) + "-lock") ||
          ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), length) != 0 ||
          ::listen(fd.get(), 64) != 0) {
        continue;
      }
      listener_ = std::move(fd);
      name_ = ":" + std::to_string(n);
    }
    if (name_.empty()) return;
    thread_ = std::thread([this] {
      for (;;) {
        pollfd p{listener_.get(), POLLIN, 0};
        if (::poll(&p, 1, 50) < 0 || stop_) return;
        if ((p.revents & POLLIN) == 0) continue;
        base::UniqueFd client(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (client.valid()) held_.push_back(std::move(client));
      }
    });
  }
  ~SilentDisplay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  SilentDisplay(const SilentDisplay&) = delete;
  SilentDisplay& operator=(const SilentDisplay&) = delete;

  // ":N"; empty when no display number was free.
  const std::string& name() const { return name_; }

 private:
  base::UniqueFd listener_;
  std::string name_;
  std::atomic<bool> stop_{false};
  std::vector<base::UniqueFd> held_;  // the connections taken, kept open and unanswered
  std::thread thread_;
};

}  // namespace testing_peers
