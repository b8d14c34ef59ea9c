// Test helpers of the command road: a lane writer over a socket that keeps what
// it is sent, a temporary shared folder, and a wait for the n-th message.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "rizodiv/lane_writer.h"

namespace rizodiv::road_testing {

using namespace std::chrono_literals;

class KeepingSocket : public laneSocket {
 public:
  base::Status writeText(std::string_view data, base::TimePoint) override {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return !hold_; });
    frames_.emplace_back(data);
    changed_.notify_all();
    return {};
  }
  void setReadLimit(size_t) override {}
  void closeTransport() override {}

  // Writes wait from hold() to release(), as they do on a peer that reads slowly.
  void hold() {
    std::lock_guard lock(mu_);
    hold_ = true;
  }
  void release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    changed_.notify_all();
  }

  std::vector<std::string> frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }
  // The text of the `n`-th frame (0-based) once it was written, in real time.
  std::optional<std::string> waitFrame(size_t n, base::Duration timeout = 10s) {
    std::unique_lock lock(mu_);
    if (!changed_.wait_for(lock, timeout, [&] { return frames_.size() > n; })) return std::nullopt;
    return frames_[n];
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<std::string> frames_;
  bool hold_ = false;
};

// A writer whose sent messages the test reads back.
struct KeptLane {
  explicit KeptLane(base::Clock& clock)
      : socket(std::make_shared<KeepingSocket>()),
        writer(newWSWriter(socket, std::chrono::seconds(10), clock)) {}

  // The `n`-th message sent, parsed.
  nlohmann::json message(size_t n, base::Duration timeout = 10s) {
    auto frame = socket->waitFrame(n, timeout);
    if (!frame) return nullptr;
    auto parsed = base::parseJson(*frame);
    return parsed ? *parsed : nlohmann::json();
  }

  std::shared_ptr<KeepingSocket> socket;
  std::shared_ptr<wsWriter> writer;
};

}  // namespace rizodiv::road_testing
