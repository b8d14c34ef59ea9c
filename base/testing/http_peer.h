// Runs testing/http_peer.py, the HTTP(S) server the HTTP client's tests talk
// to, on a free loopback port with a certificate authority of its own made at
// start. The server is killed when the HttpPeer goes. Needs RIZODIV_SOURCE_DIR
// (the source tree) defined for the test.
#pragma once

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/process.h"
#include "base/testing/read_line.h"
#include "base/testing/temp_dir.h"

namespace base {

class HttpPeer {
  struct Key {
    explicit Key() = default;
  };

 public:
  enum class Mode { kTls, kPlain };

  // `bind` and `port`: where to listen instead of a free port of 127.0.0.1.
  static Result<std::unique_ptr<HttpPeer>> start(Mode mode = Mode::kTls,
                                                 const std::string& bind = "", int port = 0) {
    auto peer = std::make_unique<HttpPeer>(Key{});
    peer->tls_ = mode == Mode::kTls;
    SpawnOptions options;
    options.argv = {"/usr/bin/python3", RIZODIV_SOURCE_DIR "/testing/http_peer.py", "--dir",
                    peer->dir_.path()};
    if (!peer->tls_) options.argv.push_back("--plain");
    if (!bind.empty()) options.argv.insert(options.argv.end(), {"--bind", bind});
    if (port > 0) options.argv.insert(options.argv.end(), {"--port", std::to_string(port)});
    options.stdoutMode = StdioMode::kPipe;
    options.stderrMode = StdioMode::kInherit;
    options.killOnParentDeath = true;
    auto process = Process::spawn(options);
    if (!process) return fail(process.error());
    peer->process_.emplace(std::move(*process));
    auto line = readLineBefore(peer->process_->stdoutFd().get(), kStartWait,
                               "http peer did not print its port in time",
                               "http peer ended before printing its port");
    if (!line) return fail(line.error());
    try {
      peer->port_ = std::stoi(*line);
    } catch (const std::exception&) {
      return fail("http peer printed \"" + *line + "\" instead of its port");
    }
    return peer;
  }

  explicit HttpPeer(Key) {}
  HttpPeer(const HttpPeer&) = delete;
  HttpPeer& operator=(const HttpPeer&) = delete;

  int port() const { return port_; }
  // "https://127.0.0.1:<port>" + path (http:// for a plain peer).
  std::string url(const std::string& path) const { return urlFor("127.0.0.1", path); }
  // The same server under another origin: the certificate also names localhost.
  std::string otherOriginUrl(const std::string& path) const { return urlFor("localhost", path); }
  // The authority that signed the server's certificate.
  std::string caFile() const { return dir_.join("ca.pem"); }
  // An authority that signed nothing the server shows.
  std::string otherCaFile() const { return dir_.join("other_ca.pem"); }

 private:
  // python3 and its modules take a while to load on a busy machine.
  static constexpr auto kStartWait = std::chrono::seconds(30);

  std::string urlFor(const std::string& host, const std::string& path) const {
    return std::string(tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_) + path;
  }

  TempDir dir_;  // the peer's certificates; outlives the process
  std::optional<Process> process_;
  bool tls_ = true;
  int port_ = 0;
};

}  // namespace base
