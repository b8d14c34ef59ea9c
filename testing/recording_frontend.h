// A window for tests: records the UI events it is sent and the window operations
// the program asks of it.
#pragma once

#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "rizodiv/webhost/frontend.h"

namespace testing_peers {

class RecordingFrontend : public rizodiv::webhost::Frontend {
 public:
  using Events = std::vector<std::pair<std::string, nlohmann::json>>;

  void emitEvent(const std::string& name, const nlohmann::ordered_json& payload) override {
    std::lock_guard lock(mu);
    events.emplace_back(name, payload);
    orderedEvents.emplace_back(name, payload);
  }
  void show() override { record("show"); }
  void hide() override { record("hide"); }
  void unminimise() override { record("unminimise"); }
  void quit() override { record("quit"); }
  void setMediaOrigins(const std::vector<std::string>& origins) override {
    std::lock_guard lock(mu);
    media.push_back(origins);
  }
  int64_t clearPortalCache(const std::string& origin, base::Duration limit) override {
    std::lock_guard lock(mu);
    cleared.emplace_back(origin, limit);
    return clearAnswer;
  }
  base::Status openURL(const std::string& url) override {
    record("open " + url);
    return {};
  }

  // The events so far, emptying the record.
  Events take() {
    std::lock_guard lock(mu);
    orderedEvents.clear();
    return std::exchange(events, {});
  }
  std::vector<std::string> eventNames() {
    std::lock_guard lock(mu);
    std::vector<std::string> names;
    for (const auto& e : events) names.push_back(e.first);
    return names;
  }

  // Guards everything below.
  std::mutex mu;
  Events events;
  // The same events with their keys in the order they were sent.
  std::vector<std::pair<std::string, nlohmann::ordered_json>> orderedEvents;
  std::vector<std::string> ops;
  // Each list of origins the window was told may use the microphone.
  std::vector<std::vector<std::string>> media;
  // Each origin whose cached pages were cleared, with the time allowed; and the answer.
  std::vector<std::pair<std::string, base::Duration>> cleared;
  int64_t clearAnswer = kPortalCacheUnsupported;

 private:
  void record(const std::string& op) {
    std::lock_guard lock(mu);
    ops.push_back(op);
  }
};

}  // namespace testing_peers
