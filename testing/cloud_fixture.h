// A test with a fresh `App` on a manual clock that talks to the fake cloud
// service over TLS: the service's test authority is trusted through
// SSL_CERT_FILE, UI events are recorded, and the lane loop is ended and waited
// for when the test ends.
#pragma once

#include <algorithm>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/task_runner.h"
#include "base/testing/scoped_env.h"
#include "rizodiv/activity_log.h"
#include "rizodiv/app.h"
#include "rizodiv/cloud_lane.h"
#include "rizodiv/lane_protocol.h"
#include "rizodiv/ui_events.h"
#include "testing/app_fixture.h"
#include "testing/fake_cloud.h"
#include "testing/fake_tokens.h"

namespace testing_peers {

using namespace std::chrono_literals;

// Polls `done` in real time; true once it holds, false after `timeout`. The default
// is wide: it only costs time when the test fails, and a loaded machine is slow.
inline bool eventually(const std::function<bool()>& done, base::Duration timeout = 30s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

class CloudFixture : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    caEnv_.emplace("SSL_CERT_FILE", cloud_.caFile());
    std::lock_guard lock(app_->mu);
    app_->uiEvent = [this](const std::string& name, const nlohmann::ordered_json& payload) {
      std::lock_guard events(eventsMu_);
      uiEvents_.emplace_back(name, payload);
    };
  }

  void TearDown() override {
    rizodiv::Disconnect(*app_);
    EXPECT_TRUE(base::waitForSpawnedTasks(10s)) << "a lane task did not end";
  }

  // testing_peers::deviceToken, named here so that tests outside this namespace
  // reach it unqualified.
  static std::string deviceToken(const std::string& sub = "u1", int64_t exp = 0,
                                 const std::string& jti = "j1") {
    return testing_peers::deviceToken(sub, exp, jti);
  }
  int64_t unixNow() const {
    return std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch())
        .count();
  }

  // Stores a sign-in to the fake service without saving anything.
  void signIn(const std::string& token, const std::string& agent = "") {
    std::lock_guard lock(app_->mu);
    app_->server = cloud_.server();
    app_->token = token;
    app_->agent = agent;
  }

  // The requests the fake service received at `path`, oldest first.
  std::vector<nlohmann::json> httpCalls(std::string_view path) {
    std::vector<nlohmann::json> out;
    for (const auto& e : cloud_.events()) {
      if (e["kind"] == "http" && e["path"] == path) out.push_back(e);
    }
    return out;
  }
  // Sends `command` to the program as the "fs.command" numbered `id` and waits
  // for its "fs.result"; null when none came within `timeout`.
  nlohmann::json commandResult(nlohmann::json command, const std::string& id,
                               base::Duration timeout = 60s) {
    command["type"] = "fs.command";
    command["id"] = id;
    EXPECT_TRUE(cloud_.send(command));
    auto reply = cloud_.waitFor(
        [&](const nlohmann::json& e) {
          return e.value("kind", "") == "message" && e["json"].is_object() &&
                 e["json"].value("type", "") == "fs.result" && e["json"].value("id", "") == id;
        },
        timeout);
    return reply ? (*reply)["json"] : nlohmann::json();
  }

  // The sign-in token the program holds now.
  std::string heldToken() {
    std::lock_guard lock(app_->mu);
    return app_->token.str();
  }

  std::string status() { return rizodiv::GetStatus(*app_); }
  bool waitStatus(const std::string& want) {
    return eventually([&] { return status() == want; });
  }

  static bool isHello(const nlohmann::json& e) {
    return e.value("kind", "") == "message" && e["json"].is_object() &&
           e["json"].value("type", "") == "device.hello";
  }

  // The hello of the next connection, once the service has it.
  std::optional<nlohmann::json> waitHello() {
    auto event = cloud_.waitFor(isHello, 30s);
    if (!event) return std::nullopt;
    return (*event)["json"];
  }
  // After a drop, lets each wait armed on the clock below `below` pass, one at a
  // time, until the lane dials again, and answers that connection's hello. What
  // the dropped connection carried (a page's one-second retry, say) may sleep on
  // the clock beside the redial's wait, and be due first.
  std::optional<nlohmann::json> helloAfterWaits(base::Duration below) {
    for (int step = 0; step < 20; ++step) {
      auto wait = armedWait(below);
      if (!wait) return std::nullopt;
      clock_.advance(*wait);
      auto event = cloud_.waitFor(isHello, 2s);
      if (event) return (*event)["json"];
    }
    return std::nullopt;
  }
  std::optional<nlohmann::json> waitUpgrade() { return cloud_.waitForKind("upgrade", 10s); }

  // Waits until the lane sleeps on the clock between attempts, and answers that
  // wait: the first timer due sooner than `below`. A dial in progress has only
  // its 45 s limit armed and every wait between attempts is shorter; after a
  // drop, pass the longest wait the test accepts, since the dead connection's
  // own timers (pinger, read deadline) may linger a moment.
  std::optional<base::Duration> armedWait(base::Duration below = rizodiv::kLaneDialTimeout) {
    std::optional<base::Duration> wait;
    eventually([&] {
      auto due = clock_.pendingDeadlines();
      if (due.empty() || due.front() - clock_.now() >= below) return false;
      wait = due.front() - clock_.now();
      return true;
    });
    return wait;
  }

  std::vector<std::pair<std::string, nlohmann::ordered_json>> uiEvents() {
    std::lock_guard lock(eventsMu_);
    return uiEvents_;
  }
  void clearUIEvents() {
    std::lock_guard lock(eventsMu_);
    uiEvents_.clear();
  }
  std::optional<nlohmann::ordered_json> waitUIEvent(const std::string& name) {
    std::optional<nlohmann::ordered_json> found;
    eventually([&] {
      for (const auto& [n, payload] : uiEvents()) {
        if (n == name) {
          found = payload;
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // Activity entries with `action`, oldest first.
  std::vector<rizodiv::LogEntry> entries(const std::string& action) {
    std::vector<rizodiv::LogEntry> out;
    for (const auto& e : rizodiv::GetLogs(*app_)) {
      if (e.Action == action) out.push_back(e);
    }
    return out;
  }

  // Waits until no write is in flight: a write's deadline sits one write wait
  // ahead, and moving the clock past it would time the write out.
  bool writesSettled() {
    return eventually([&] {
      for (base::TimePoint due : clock_.pendingDeadlines()) {
        if (due - clock_.now() <= rizodiv::kLaneWriteWait) return false;
      }
      return true;
    });
  }

  // Waits until a timer is armed exactly `fromNow` ahead.
  bool timerArmed(base::Duration fromNow) {
    return eventually([&] {
      for (base::TimePoint due : clock_.pendingDeadlines()) {
        if (due - clock_.now() == fromNow) return true;
      }
      return false;
    });
  }

  // Waits until there are `n` activity entries with `action`.
  bool waitEntries(const std::string& action, size_t n) {
    return eventually([&] { return entries(action).size() >= n; });
  }

  FakeCloud cloud_;
  std::optional<base::ScopedEnv> caEnv_;
  std::mutex eventsMu_;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> uiEvents_;
};

}  // namespace testing_peers
