// The activity log: what the service's agents did on this computer, for the
// person. A ring of the last entries in memory, shown live on the page.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace rizodiv {

class App;

struct LogEntry {
  std::string ID;
  std::string Time;
  std::string Action;
  std::string Path;
  std::string Status;
  std::string Detail;
  std::optional<int> Returncode;
  std::string Thumb;
  std::string Agent;
  std::string Purpose;
  std::string Chat;
};
nlohmann::ordered_json toJson(const LogEntry& e);

// Who asked, as the activity log names them.
struct LogRequester {
  std::string label;
  std::string purpose;
  std::string conversationTitle;
};

struct LogExtras {
  std::optional<int> returncode;
  std::string thumb;
  LogRequester requester;
};

struct Stats {
  int64_t commandCount = 0;
  int64_t errorCount = 0;
  int64_t blockedCount = 0;
  std::string lastActivity;
  int64_t connectedSecs = 0;
};
nlohmann::ordered_json toJson(const Stats& s);

inline constexpr size_t kActivityRingSize = 200;

// Appends one entry: numbered, kept in the ring, counted, and emitted as "log"
// then "stats" once the window exists.
void addLogFullThumbWho(App& app, const std::string& action, const std::string& path,
                        const std::string& status, const std::string& detail,
                        const LogExtras& extras = {});
// The counters; the caller holds the App mutex.
Stats statsLocked(const App& app);
std::vector<LogEntry> GetLogs(App& app);
Stats GetStats(App& app);

}  // namespace rizodiv
