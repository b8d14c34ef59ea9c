// A websocket peer for tests: the Python server testing/ws_peer.py on loopback,
// over plain ws or over wss with a certificate authority made for the test run.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>

#include "base/process.h"
#include "base/testing/temp_dir.h"

namespace base {

// A certificate authority and a server certificate for 127.0.0.1, made once for
// all tests of this file. Its folder holds private keys: it goes when the test
// program exits, so it is an object with a destructor, never a leaked pointer.
class TestCA {
 public:
  static const TestCA& get() {
    static const TestCA ca;
    return ca;
  }
  std::string caFile() const { return dir_.join("ca.pem"); }
  std::string certFile() const { return dir_.join("server.pem"); }
  std::string keyFile() const { return dir_.join("server.key"); }

 private:
  TestCA() {
    std::ofstream(dir_.join("ext.cnf")) << "subjectAltName=IP:127.0.0.1,DNS:localhost\n";
    const std::string d = dir_.path();
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::string cmd =
        "cd " + d + " && (openssl req -x509" + ec +
        " -keyout ca.key -out ca.pem -days 1 -subj /CN=RizodivTestCA && openssl req" + ec +
        " -keyout server.key -out server.csr -subj /CN=127.0.0.1 && openssl x509 -req -in "
        "server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 1 "
        "-extfile ext.cnf)";
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) != 0) {
      throw std::runtime_error("making the test CA failed");
    }
  }
  TempDir dir_;
};

// The Python websocket peer, running until the test ends.
class Peer {
 public:
  explicit Peer(bool tls) {
    SpawnOptions options;
    options.argv = {"/usr/bin/python3", std::string(RIZODIV_SOURCE_DIR) + "/testing/ws_peer.py"};
    if (tls) {
      const TestCA& ca = TestCA::get();
      options.argv.insert(options.argv.end(), {"--cert", ca.certFile(), "--key", ca.keyFile()});
    }
    options.stdinMode = StdioMode::kPipe;
    options.stdoutMode = StdioMode::kPipe;
    options.stderrMode = StdioMode::kInherit;
    auto process = Process::spawn(options);
    if (!process) throw std::runtime_error(process.error().message());
    process_.emplace(std::move(*process));
    std::string line;
    char c = 0;
    while (::read(process_->stdoutFd().get(), &c, 1) == 1 && c != '\n') line += c;
    if (std::sscanf(line.c_str(), "%d %d", &port_, &silentPort_) != 2) {
      throw std::runtime_error("peer did not report its ports: " + line);
    }
    scheme_ = tls ? "wss" : "ws";
  }

  std::string url(const std::string& path) const {
    return scheme_ + "://127.0.0.1:" + std::to_string(port_) + path;
  }
  // A port that accepts connections and never answers.
  std::string silentURL() const {
    return scheme_ + "://127.0.0.1:" + std::to_string(silentPort_) + "/";
  }

 private:
  std::optional<Process> process_;
  std::string scheme_;
  int port_ = 0;
  int silentPort_ = 0;
};

}  // namespace base
