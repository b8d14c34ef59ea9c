#include "rizodiv/app_log.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include "base/file_status.h"
#include "base/log.h"
#include "base/private_file.h"
#include "base/utf8.h"
#include "rizodiv/app_data.h"
#include "rizodiv/build_info.h"

namespace rizodiv {
namespace {

// Characters (code points) of a page line that reach the log.
constexpr size_t kUILogRunes = 300;

struct MigrationLog {
  // Orders migration messages against the replay; guards the two fields below.
  std::mutex mu;
  std::vector<std::string> buffered;
  bool replayed = false;
};

MigrationLog& migrationState() {
  static MigrationLog state;
  return state;
}

}  // namespace

std::string appLogPath() {
  std::string dir = appDataDir();
  return dir.empty() ? std::string() : dir + "/app.log";
}

void startAppLog() {
  if (quietBuild()) return;
  std::string path = appLogPath();
  if (path.empty()) return;
  std::string dir = base::dirName(path);
  if (!base::ensurePrivateDir(dir)) return;
  if (auto st = base::statPath(path); st && st->size > kAppLogRotateBytes) {
    (void)base::renamePath(path, path + ".1");
  }
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  base::setLogFile(fd);
  base::logf("Nimbrook Rizodiv %s started", std::string(buildVersion()));
}

void migrationLog(std::string_view message) {
  auto& state = migrationState();
  std::lock_guard lock(state.mu);
  if (!state.replayed) state.buffered.emplace_back(message);
  base::logLine(message);
}

void replayMigrationLogs() {
  auto& state = migrationState();
  std::lock_guard lock(state.mu);
  // Before the log file opened these went to standard error only; now they go to
  // both, so the file holds the whole start-up story.
  for (const auto& m : state.buffered) base::logLine(m);
  state.buffered.clear();
  state.replayed = true;
}

void UILog(std::string_view text) { base::logf("ui: %s", base::cutRunes(text, kUILogRunes)); }

}  // namespace rizodiv
