#include "rizodiv/activity_log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "base/file_status.h"
#include "base/json.h"
#include "base/private_file.h"
#include "base/time_format.h"
#include "base/utf8.h"
#include "internal/deployment/url.h"
#include "rizodiv/app.h"
#include "rizodiv/app_data.h"
#include "rizodiv/files/regular_file.h"
#include "rizodiv/platform_services.h"
#include "rizodiv/ui_events.h"

namespace rizodiv {
namespace {

constexpr size_t kActionCap = 256;
constexpr size_t kPathCap = 4096;
constexpr size_t kStatusCap = 4096;
constexpr size_t kDetailCap = 8192;
constexpr size_t kThumbCap = 4096;
constexpr size_t kAgentCap = 512;
constexpr size_t kPurposeCap = 2048;
constexpr size_t kChatCap = 512;
constexpr std::string_view kTruncatedMark = "… [truncated]";

constexpr char kActivityLogName[] = "activity.log";
constexpr char kPreviousGenerationSuffix[] = ".1";

// Entries that describe the connection, not something an agent did: they change
// neither the counters nor the last activity.
constexpr char kActionConnect[] = "connect";
constexpr char kActionDisconnect[] = "disconnect";
constexpr char kStatusOk[] = "ok";
constexpr char kUrlArg[] = "url";

// The activity-file lock: serialises writers of the file and its rotation, so a
// rotation never loses a line another writer is appending.
std::mutex activityFileMu;
// The activity file as last opened, kept open between lines so that a line costs
// one lstat and one write. It is used only while the path still names that very
// file (same device and inode, a regular file); anything else at the path, a
// rotation or another home folder opens afresh. Guarded by activityFileMu.
struct openActivityFile {
  std::string path;
  base::UniqueFd fd;
  dev_t dev = 0;
  ino_t ino = 0;
};
openActivityFile& activityFile() {
  static openActivityFile* file = new openActivityFile;  // outlives exit-time writers
  return *file;
}
std::atomic<uint64_t> rotationCount{0};
std::atomic<uint64_t> rotationRemovedBytes{0};

// Moves the file to its previous generation, replacing an older one. False when
// the line must not be written.
bool rotateActivityFile(const std::string& path) {
  std::string previous = path + kPreviousGenerationSuffix;
  uint64_t removed = 0;
  if (auto st = base::lstatPath(previous); st && st->size > 0) {
    removed = static_cast<uint64_t>(st->size);
  }
  if (::unlink(previous.c_str()) != 0 && errno != ENOENT) return false;
  if (!base::renamePath(path, previous)) return false;
  rotationCount.fetch_add(1);
  if (removed > 0) rotationRemovedBytes.fetch_add(removed);
  return true;
}

// The file's line of an entry already cut to its caps, stamped `now`: the keys in
// byte order, the optional ones only when set, texts escaped for a page. These are
// the bytes a JSON object of those fields dumps to, written without building one.
std::string activityLine(const LogEntry& e, base::TimePoint now) {
  const std::string ts = base::formatRfc3339(now);
  std::string line;
  line.reserve(96 + e.Action.size() + e.Agent.size() + e.Chat.size() + e.Detail.size() +
               e.Path.size() + e.Purpose.size() + e.Status.size() + e.Thumb.size());
  // `lead` is the separator and the quoted key, which need no escaping.
  auto text = [&line](std::string_view lead, std::string_view value) {
    line += lead;
    base::appendJsonString(line, value, base::JsonEscape::kHtml);
  };
  text("{\"action\":", e.Action);
  if (!e.Agent.empty()) text(",\"agent\":", e.Agent);
  if (!e.Chat.empty()) text(",\"chat\":", e.Chat);
  text(",\"detail\":", e.Detail);
  text(",\"path\":", e.Path);
  if (!e.Purpose.empty()) text(",\"purpose\":", e.Purpose);
  if (e.Returncode) {
    line += ",\"returncode\":";
    line += std::to_string(*e.Returncode);
  }
  text(",\"status\":", e.Status);
  if (!e.Thumb.empty()) text(",\"thumb\":", e.Thumb);
  text(",\"ts\":", ts);
  line += "}\n";
  return line;
}

// Writes `lines` in order under the file lock. Each line is tested as if it came
// alone: the file is rotated first when that line would take it past the limit,
// and a failed rotation or open loses that line only. Lines that fit go out in
// one write; the path is looked at again before each write, so a file removed,
// moved aside or replaced since the last one is never written to.
void writeActivityLines(std::vector<std::string>& lines) {
  std::lock_guard lock(activityFileMu);
  const std::string path = activityLogPath();
  if (path.empty()) return;
  const int64_t limit = activityLogLimit();
  openActivityFile& file = activityFile();
  std::string out;
  size_t next = 0;
  while (next < lines.size()) {
    const std::string& line = lines[next];
    struct stat st {};
    const bool exists = ::lstat(path.c_str(), &st) == 0;
    if (!exists && errno != ENOENT) return;
    if (exists && !S_ISREG(st.st_mode)) return;
    const bool same = exists && file.fd.valid() && file.path == path && file.dev == st.st_dev &&
                      file.ino == st.st_ino;
    if (!same) file.fd.reset();
    int64_t size = exists ? st.st_size : 0;
    if (exists && size + static_cast<int64_t>(line.size()) > limit) {
      file.fd.reset();
      if (!rotateActivityFile(path)) {
        ++next;
        continue;
      }
      size = 0;
    }
    if (!file.fd.valid()) {
      auto opened = [&]() -> bool {
        if (!base::ensurePrivateDir(base::dirName(path))) return false;
        auto fd = files::openRegularFile(path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW, 0600);
        if (!fd) return false;
        struct stat made {};
        if (::fstat(fd->get(), &made) != 0) return false;
        file.path = path;
        file.dev = made.st_dev;
        file.ino = made.st_ino;
        file.fd = std::move(*fd);
        return true;
      };
      if (!opened()) {
        ++next;
        continue;
      }
    }
    // This line, and those after it that still fit under the limit.
    out.clear();
    do {
      out += lines[next];
      size += static_cast<int64_t>(lines[next].size());
      ++next;
    } while (next < lines.size() && size + static_cast<int64_t>(lines[next].size()) <= limit);
    (void)base::writeAll(file.fd.get(), out);
  }
}

// Lines handed over and not yet written, oldest first, and whether a caller is
// writing them out. A caller that finds another one writing leaves its line to
// it instead of waiting for the file lock: with many commands ending at once,
// each would otherwise sleep and be woken in turn, and the one writing takes
// every line that came meanwhile in one write.
std::mutex pendingLinesMu;  // guards the two below; held alone, never with activityFileMu
std::vector<std::string> pendingLines;
bool pendingLinesTaken = false;

// Appends a finished line after every line handed over before it. Returns once
// the line is written, or once another caller, which writes everything handed
// over before it returns, has it.
void appendActivityLine(std::string line) {
  std::vector<std::string> batch;
  {
    std::lock_guard lock(pendingLinesMu);
    pendingLines.push_back(std::move(line));
    if (pendingLinesTaken) return;
    pendingLinesTaken = true;
  }
  for (;;) {
    {
      std::lock_guard lock(pendingLinesMu);
      batch.clear();
      batch.swap(pendingLines);
      if (batch.empty()) {
        pendingLinesTaken = false;
        return;
      }
    }
    try {
      writeActivityLines(batch);
    } catch (...) {
      // The lines after this batch find nobody writing and are written by the
      // next caller.
      std::lock_guard lock(pendingLinesMu);
      pendingLinesTaken = false;
      throw;
    }
  }
}

}  // namespace

nlohmann::ordered_json toJson(const LogEntry& e) {
  nlohmann::ordered_json j;
  if (!e.ID.empty()) j["id"] = e.ID;
  j["time"] = e.Time;
  j["action"] = e.Action;
  j["path"] = e.Path;
  j["status"] = e.Status;
  j["detail"] = e.Detail;
  if (e.Returncode) j["returncode"] = *e.Returncode;
  if (!e.Thumb.empty()) j["thumb"] = e.Thumb;
  if (!e.Agent.empty()) j["agent"] = e.Agent;
  if (!e.Purpose.empty()) j["purpose"] = e.Purpose;
  if (!e.Chat.empty()) j["chat"] = e.Chat;
  return j;
}

nlohmann::ordered_json toJson(const Stats& s) {
  return {{"commandCount", s.commandCount},
          {"errorCount", s.errorCount},
          {"blockedCount", s.blockedCount},
          {"lastActivity", s.lastActivity},
          {"connectedSecs", s.connectedSecs}};
}

std::string activityText(std::string_view text, size_t cap) {
  bool cut = text.size() > cap;
  if (!cut && base::isValidUtf8(text)) return std::string(text);
  std::string repaired = base::repairUtf8(cut ? base::cutBytesAtBoundary(text, cap) : text);
  // Each invalid byte grows to three, so a text that fitted may no longer fit.
  if (!cut && repaired.size() <= cap) return repaired;
  std::string out(base::cutBytesAtBoundary(repaired, cap - kTruncatedMark.size()));
  out += kTruncatedMark;
  return out;
}

LogEntry boundedActivityEntry(LogEntry e) {
  e.Action = activityText(e.Action, kActionCap);
  e.Path = activityText(e.Path, kPathCap);
  e.Status = activityText(e.Status, kStatusCap);
  e.Detail = activityText(e.Detail, kDetailCap);
  e.Thumb = activityText(e.Thumb, kThumbCap);
  e.Agent = activityText(e.Agent, kAgentCap);
  e.Purpose = activityText(e.Purpose, kPurposeCap);
  e.Chat = activityText(e.Chat, kChatCap);
  return e;
}

void addLogFullThumbWho(App& app, const std::string& action, const std::string& path,
                        const std::string& status, const std::string& detail,
                        const LogExtras& extras) {
  auto now = app.clock->now();
  LogEntry e;
  e.Time = base::formatClock(now);
  e.Action = action;
  e.Path = path;
  e.Status = status;
  e.Detail = detail;
  e.Returncode = extras.returncode;
  e.Thumb = extras.thumb;
  e.Agent = extras.requester.Label();
  e.Purpose = extras.requester.Purpose;
  e.Chat = extras.requester.ConversationTitle;
  e = boundedActivityEntry(std::move(e));

  Stats stats;
  webhost::RuntimeContextPtr window;
  {
    std::lock_guard lock(app.mu);
    e.ID = std::to_string(++app.logSequence);
    app.logs.push_back(e);
    while (app.logs.size() > kActivityRingSize) app.logs.pop_front();
    if (action != kActionConnect && action != kActionDisconnect) {
      ++app.commandCount;
      app.lastActivity = now;
      if (status != kStatusOk) ++app.errorCount;
    }
    stats = windowStatsLocked(app);
    window = app.ctx;
  }
  appendActivityLine(activityLine(e, now));
  // Both go straight to the window; the event sink is not consulted for them.
  if (window && window->frontend) {
    window->frontend->emitEvent(kEventLog, toJson(e));
    emitStats(app, window->frontend, stats);
  }
}

Stats windowStatsLocked(App& app) {
  Stats s = statsLocked(app);
  s.snapshot = ++app.statsSnapshots;
  return s;
}

void emitStats(App& app, const webhost::FrontendRef& window, const Stats& stats) {
  std::lock_guard lock(app.statsEmitMu);
  if (stats.snapshot <= app.statsEmitted) return;
  app.statsEmitted = stats.snapshot;
  window->emitEvent(kEventStats, toJson(stats));
}

Stats statsLocked(const App& app) {
  Stats s;
  s.commandCount = app.commandCount;
  s.errorCount = app.errorCount;
  s.blockedCount = app.blockedCount;
  if (app.lastActivity != base::TimePoint{}) s.lastActivity = base::formatClock(app.lastActivity);
  // The stored status, not the effective one: time connected measures the cloud
  // lane only.
  if (app.status == kStatusConnected && app.connectedAt != base::TimePoint{}) {
    s.connectedSecs =
        std::chrono::duration_cast<std::chrono::seconds>(app.clock->now() - app.connectedAt)
            .count();
  }
  return s;
}

std::vector<LogEntry> GetLogs(App& app) {
  std::lock_guard lock(app.mu);
  return {app.logs.begin(), app.logs.end()};
}

std::string GetActivityCursor(App& app) {
  std::lock_guard lock(app.mu);
  return std::to_string(app.logSequence);
}

Stats GetStats(App& app) {
  std::lock_guard lock(app.mu);
  return statsLocked(app);
}

std::string logDomain(const nlohmann::json& args) {
  std::string raw = base::jsonString(args, kUrlArg);
  if (raw.empty()) return {};
  auto url = deployment::parseURL(raw);
  if (!url || url->hostname.empty()) return {};
  std::string host = url->hostname;
  if (host.find(':') != std::string::npos) {
    // An IPv6 literal is written back in brackets, its zone's "%" escaped.
    std::string escaped;
    for (char c : host) escaped += c == '%' ? std::string("%25") : std::string(1, c);
    host = "[" + escaped + "]";
  }
  if (!url->port.empty()) host += ":" + url->port;
  return host;
}

std::string activityLogPath() {
  std::string dir = appDataDir();
  return dir.empty() ? std::string() : base::joinPath(dir, kActivityLogName);
}

std::string LogFilePath() { return activityLogPath(); }

void writeActivityLine(const LogEntry& entry, base::TimePoint now) {
  appendActivityLine(activityLine(boundedActivityEntry(entry), now));
}

ActivityRotations takeActivityRotations() {
  return {rotationCount.exchange(0), rotationRemovedBytes.exchange(0)};
}

std::string OpenLogFile(const OpenPathFn& openPath) {
  std::string path = activityLogPath();
  if (path.empty()) return kActivityLogUnavailable;
  auto st = base::lstatPath(path);
  if (!st && st.error().isNotExist()) {
    if (auto made = base::ensurePrivateDir(base::dirName(path)); !made) {
      return made.error().message();
    }
    base::UniqueFd fd(
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd.valid() && errno != EEXIST) {
      return base::Error::fromErrno("open " + path, errno).message();
    }
  }
  auto opened = openPath(path);
  return opened ? std::string() : opened.error().message();
}

std::string OpenLogFile() {
  return OpenLogFile([](const std::string& path) { return openPath(path); });
}

}  // namespace rizodiv
