// The activity log: what the service's agents did on this computer, for the
// person. A ring of the last entries in memory, shown live on the page, and the
// same entries as JSON lines in "activity.log" in the program's folder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "rizodiv/permissions/requester.h"

namespace rizodiv {

class App;
namespace webhost {
class FrontendRef;
}  // namespace webhost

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
// The entry as the page receives it.
nlohmann::ordered_json toJson(const LogEntry& e);

// What a writer adds to an entry besides action, path, status and detail. The
// entry's agent is the requester's label (empty for the zero requester), its
// purpose and chat the requester's purpose and conversation title.
struct LogExtras {
  std::optional<int> returncode;
  std::string thumb;
  permissions::grantRequester requester;
};

struct Stats {
  int64_t commandCount = 0;
  int64_t errorCount = 0;
  int64_t blockedCount = 0;
  std::string lastActivity;
  int64_t connectedSecs = 0;
  // Which snapshot for the window this is (not sent): see emitStats.
  uint64_t snapshot = 0;
};
nlohmann::ordered_json toJson(const Stats& s);

inline constexpr size_t kActivityRingSize = 200;

// `text` as valid UTF-8 (each invalid byte becomes U+FFFD) within `cap` bytes:
// when it does not fit it is cut at a character boundary and ends with
// "… [truncated]". Never longer than `cap`, which must exceed 15.
std::string activityText(std::string_view text, size_t cap);
// `e` with every text cut to its cap.
LogEntry boundedActivityEntry(LogEntry e);

// Appends one entry: numbered, kept in the ring, counted, written to the activity
// file, and emitted as "log" then "stats" once the window exists.
void addLogFullThumbWho(App& app, const std::string& action, const std::string& path,
                        const std::string& status, const std::string& detail,
                        const LogExtras& extras = {});
// The counters; the caller holds the App mutex.
Stats statsLocked(const App& app);
// The counters for the window, numbered after every earlier such snapshot; the
// caller holds the App mutex.
Stats windowStatsLocked(App& app);
// Sends "stats" to the window unless a later snapshot has gone already. Changes
// that end together hand their snapshots over in either order, and the window
// must be left with the newest counts, not with whichever came last.
void emitStats(App& app, const webhost::FrontendRef& window, const Stats& stats);
// Bound: a copy of the ring, oldest first.
std::vector<LogEntry> GetLogs(App& app);
// Bound: the last sequence number given, "0" before the first entry.
std::string GetActivityCursor(App& app);
// Bound: the counters now.
Stats GetStats(App& app);

// The host (with its port, when one is given) of the "url" text of a command's
// arguments; empty when there is none or it does not read as a URL.
std::string logDomain(const nlohmann::json& args);

// The size the activity file may reach before it is rotated to "activity.log.1":
// the retention limit of the activity log (retention.cpp).
int64_t activityLogLimit();

// "activity.log" in the program's folder; empty without a usable home folder.
std::string activityLogPath();
// Bound: the same.
std::string LogFilePath();

// Appends `e` (capped again) as one JSON line stamped `now`, rotating the file
// first when the line would take it past the limit. Failures lose the line
// silently: a missing home folder, anything but a regular file at the path (a
// folder or a link included), a failed rotation or open.
void writeActivityLine(const LogEntry& e, base::TimePoint now);

// Rotations of the activity file and the bytes of older generations they
// removed since the last call; each counter is read and reset in one exchange.
struct ActivityRotations {
  uint64_t rotations = 0;
  uint64_t removedBytes = 0;
};
ActivityRotations takeActivityRotations();

// Opens a file with the default program.
using OpenPathFn = std::function<base::Status(const std::string&)>;
inline constexpr char kActivityLogUnavailable[] =
    "the activity log is not available: the home folder cannot be found";
// Bound: opens the activity file with `openPath`, creating an empty one (in a
// private folder) first when there is none. Answers "" or the error's text.
std::string OpenLogFile(const OpenPathFn& openPath);
// Opens it with the desktop's default program.
std::string OpenLogFile();

}  // namespace rizodiv
