// A scriptable stand-in for the cloud service: testing/fake_cloud.py over TLS
// on loopback, driven through its control port. Tests point the program at
// server(), script upgrade answers, HTTP routes and stalled connections, push
// frames down the device websocket, and read back what the fake saw as events
// ({"seq", "t", "kind", ...}; fake_cloud.py lists every kind and its fields).
//
// Control calls throw std::runtime_error when the fake does not answer or
// rejects the call, so a broken fake fails the test at once. Needs
// RIZODIV_SOURCE_DIR (the source tree) defined for the test.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/process.h"

namespace testing_peers {

class FakeCloud {
 public:
  // Starts the fake with the certificate of base::TestCA. Throws
  // std::runtime_error when it cannot start. The fake dies with the thread
  // that made the handle, so make it on one that outlives the handle.
  FakeCloud();
  // Ends the fake (it is killed if it lingers).
  ~FakeCloud();
  FakeCloud(const FakeCloud&) = delete;
  FakeCloud& operator=(const FakeCloud&) = delete;

  // "https://127.0.0.1:<public port>": the origin the program talks to.
  std::string server() const;
  // The authority that signed the fake's certificate.
  std::string caFile() const;
  // The plain-HTTP control port (fake_cloud.py lists its calls), for test drivers
  // in other languages.
  int controlPort() const { return controlPort_; }

  // Appends answers for the next upgrades of the device websocket, each
  // {"accept": true} or {"status": N, "body": "..."} (see fake_cloud.py); with
  // none queued an upgrade is accepted.
  void queueUpgrades(const nlohmann::json& answers);
  // The next `n` connections to server() are accepted and never answered.
  void stallNext(int n);
  // Closes the held connections, cancels the stalls still pending and lets every
  // body held half-sent (a route answer's "hold_body") and every request held
  // after the first bytes of its body ("hold_request") go on.
  void releaseStalled();
  // Replaces the answers to `method` `path`; the last one repeats.
  void route(std::string method, std::string path, nlohmann::json responses);

  // Each acts on the open device socket `conn`, 0 meaning the newest one, and
  // returns false when there is no such open socket.
  bool send(const nlohmann::json& message, int conn = 0);
  bool sendText(std::string text, int conn = 0);
  // One message of `text` repeated `times` over, made by the service itself, so a
  // message of many MiB costs the control call nothing.
  bool sendRepeated(std::string text, size_t times, int conn = 0);
  bool close(int code, std::string reason, int conn = 0);
  // Aborts the connection without a close frame.
  bool drop(int conn = 0);
  bool ping(int conn = 0);

  // The egress websocket (fake_cloud.py describes the calls and their bodies):
  // `call` is "upgrades", "send" or "close"; false when there is no such open
  // egress socket.
  bool egress(std::string_view call, nlohmann::json body);

  // Every event so far.
  std::vector<nlohmann::json> events();
  // The first event matching `match` after the one the last successful wait
  // returned (so successive waits walk forward through the events), waiting
  // up to `timeout` of real time. Nothing when none came in time; the place
  // then stays where it was.
  std::optional<nlohmann::json> waitFor(std::function<bool(const nlohmann::json&)> match,
                                        base::Duration timeout);
  std::optional<nlohmann::json> waitForKind(std::string_view kind, base::Duration timeout);
  // The ids of the open device sockets, in decimal.
  std::vector<std::string> sockets();

 private:
  // One control call; the parsed answer, or nothing for a 409 (no such socket).
  std::optional<nlohmann::json> call(std::string_view method, std::string_view pathAndQuery,
                                     const nlohmann::json& body, base::Duration timeout);
  bool socketCall(std::string_view path, nlohmann::json body, int conn);

  std::optional<base::Process> process_;
  int publicPort_ = 0;
  int controlPort_ = 0;
  std::mutex cursorMutex_;  // guards cursor_
  int64_t cursor_ = 0;      // seq of the event the last successful waitFor returned
};

// A scripted route's answer: status 200 with `body` as its JSON.
inline nlohmann::json okReply(nlohmann::json body) {
  return {{"status", 200}, {"json", std::move(body)}};
}

}  // namespace testing_peers
