#include "rizodiv/activity_log.h"

#include <chrono>

#include "base/time_format.h"
#include "rizodiv/app.h"

namespace rizodiv {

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
  e.Agent = extras.requester.label;
  e.Purpose = extras.requester.purpose;
  e.Chat = extras.requester.conversationTitle;

  Stats stats;
  {
    std::lock_guard lock(app.mu);
    e.ID = std::to_string(++app.logSequence);
    app.logs.push_back(e);
    if (app.logs.size() > kActivityRingSize) {
      app.logs.erase(app.logs.begin(), app.logs.end() - kActivityRingSize);
    }
    if (action != "connect" && action != "disconnect") {
      ++app.commandCount;
      app.lastActivity = now;
      if (status != "ok") ++app.errorCount;
    }
    stats = statsLocked(app);
  }
  if (app.hasWindowContext()) {
    auto ctx = app.windowContext();
    ctx->frontend->emitEvent("log", toJson(e));
    ctx->frontend->emitEvent("stats", toJson(stats));
  }
}

Stats statsLocked(const App& app) {
  Stats s;
  s.commandCount = app.commandCount;
  s.errorCount = app.errorCount;
  s.blockedCount = app.blockedCount;
  if (app.lastActivity != base::TimePoint{}) s.lastActivity = base::formatClock(app.lastActivity);
  if (app.status == "connected" && app.connectedAt != base::TimePoint{}) {
    s.connectedSecs =
        std::chrono::duration_cast<std::chrono::seconds>(app.clock->now() - app.connectedAt)
            .count();
  }
  return s;
}

std::vector<LogEntry> GetLogs(App& app) {
  std::lock_guard lock(app.mu);
  return app.logs;
}

Stats GetStats(App& app) {
  std::lock_guard lock(app.mu);
  return statsLocked(app);
}

}  // namespace rizodiv
