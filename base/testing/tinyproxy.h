// Runs /usr/bin/tinyproxy, a real HTTP proxy, on a free loopback port for
// tests of code that reaches servers through a proxy. It tunnels CONNECT to
// every port, logs each request to a file the test can read, and optionally
// demands basic authentication. The proxy is killed when the TinyProxy goes.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/private_file.h"
#include "base/process.h"
#include "base/testing/file_contents.h"
#include "base/testing/temp_dir.h"

namespace base {

class TinyProxy {
  struct Key {
    explicit Key() = default;
  };

 public:
  // tinyproxy's configuration only takes [-a-zA-Z0-9._] in both.
  struct BasicAuth {
    std::string user;
    std::string password;
  };

  static Result<std::unique_ptr<TinyProxy>> start(std::optional<BasicAuth> auth = std::nullopt) {
    auto proxy = std::make_unique<TinyProxy>(Key{});
    std::string lastError;
    // The free port we find may be taken again before tinyproxy binds it.
    for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
      auto port = freePort();
      if (!port) return fail(port.error());
      auto started = proxy->run(*port, auth);
      if (started) return proxy;
      lastError = started.error().message();
    }
    return fail("tinyproxy did not start: " + lastError);
  }

  explicit TinyProxy(Key) {}
  TinyProxy(const TinyProxy&) = delete;
  TinyProxy& operator=(const TinyProxy&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>", without credentials.
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // What the proxy has logged so far: a "Request" line per request, e.g.
  // "CONNECT 127.0.0.1:443 HTTP/1.1".
  std::string log() const { return fileContents(dir_.join("tinyproxy.log")); }

 private:
  static constexpr int kStartAttempts = 5;
  static constexpr auto kStartWait = std::chrono::seconds(10);

  static Result<int> freePort() {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return fail(Error::fromErrno("socket", errno));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
        ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return fail(Error::fromErrno("bind", errno));
    }
    return ntohs(addr.sin_port);
  }

  static bool accepts(int port) {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return fd.valid() && ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }

  Status run(int port, const std::optional<BasicAuth>& auth) {
    const std::string config = dir_.join("tinyproxy.conf");
    {
      std::ofstream out(config);
      // No ConnectPort line: CONNECT may reach any port, as test servers sit
      // on random ones.
      out << "Port " << port << "\n"
          << "Listen 127.0.0.1\n"
          << "Timeout 30\n"
          << "Allow 127.0.0.1\n"
          << "LogLevel Connect\n"
          << "LogFile \"" << dir_.join("tinyproxy.log") << "\"\n";
      if (auth) out << "BasicAuth " << auth->user << " " << auth->password << "\n";
      if (!out) return fail("cannot write " + config);
    }
    // As root, tinyproxy only warns that it keeps running as root; no User or
    // Group line is needed, and leaving them out keeps the log file writable.
    SpawnOptions options;
    options.argv = {"/usr/bin/tinyproxy", "-d", "-c", config};
    options.stdoutMode = StdioMode::kNull;
    options.stderrMode = StdioMode::kInherit;  // configuration errors show in the test output
    options.killOnParentDeath = true;
    auto process = Process::spawn(options);
    if (!process) return fail(process.error());
    const auto deadline = std::chrono::steady_clock::now() + kStartWait;
    while (!accepts(port)) {
      if (auto ended = process->waitFor(std::chrono::milliseconds(20))) {
        return fail("tinyproxy exited with status " + std::to_string(ended->exitCodeLikeShell()));
      }
      if (std::chrono::steady_clock::now() > deadline) {
        return fail("tinyproxy does not accept connections on port " + std::to_string(port));
      }
    }
    // Whoever answered, it was not tinyproxy if tinyproxy has gone (it lost
    // the port to another program).
    if (auto ended = process->waitFor(std::chrono::milliseconds(50))) {
      return fail("tinyproxy exited with status " + std::to_string(ended->exitCodeLikeShell()));
    }
    process_.emplace(std::move(*process));
    port_ = port;
    return {};
  }

  TempDir dir_;
  std::optional<Process> process_;
  int port_ = 0;
};

}  // namespace base
