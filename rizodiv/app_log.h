// The app log, "app.log" in the program's folder: the program's own diagnostic
// lines. Messages of the start-up migrations are written before it opens, so they
// are kept and replayed into it once it does.
#pragma once

#include <string>
#include <string_view>

#include "base/go_format.h"

namespace rizodiv {

// Path of "app.log"; empty when the program's folder cannot be found.
std::string appLogPath();

// Opens the app log (rotating an oversized one to "app.log.1" first) and writes
// the start line. Does nothing in a quiet build; failures leave logging on
// standard error only.
void startAppLog();

// One migration message: written now and, until the replay, kept for it.
void migrationLog(std::string_view message);
template <class... Args>
void migrationLogf(std::string_view format, const Args&... args) {
  migrationLog(base::sprintf(format, args...));
}
// Writes the kept migration messages into the log, in order, once.
void replayMigrationLogs();

// Bound: one line from the page, "ui: <text>", the text cut to its first 300
// characters.
void UILog(std::string_view text);

// Size above which an existing app log is rotated at start.
inline constexpr long long kAppLogRotateBytes = 4 * 1024 * 1024;

}  // namespace rizodiv
