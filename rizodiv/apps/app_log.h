// Each app's log: its standard output and error as lines, with run tokens
// redacted and long lines cut, the last lines kept in memory and appended to
// logs/app.log, which turns into app.log.1 at 5 MiB.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "rizodiv/apps/registry.h"

namespace rizodiv::apps {

// Every run token the service gives out begins with these three characters.
inline constexpr char kRunTokenPrefix[] = "rt_";
// The prefix and 16 to 256 of A-Z, a-z, 0-9, "_" and "-".
bool isRunToken(std::string_view token);

class appLog {
 public:
  static constexpr int64_t kMaxFile = 5 << 20;
  static constexpr size_t kMaxLine = 8192;
  static constexpr size_t kRingLines = 500;

  // Opens app.log in `dir`; when it cannot be opened the lines stay in memory
  // only (and one line says so in the program's log, naming `slug`).
  appLog(std::string dir, const std::string& slug, int64_t maxFile = kMaxFile);
  appLog(const appLog&) = delete;
  appLog& operator=(const appLog&) = delete;

  // A text to redact; shorter than 8 bytes is ignored.
  void addSecret(const std::string& text);
  // Takes all of `bytes`; never fails.
  void Write(std::string_view bytes);
  // Emits the unfinished line, if any.
  void flush();
  std::vector<std::string> tail(int n);
  std::string lastLine();
  // Flushes and closes the file; the lines in memory stay.
  void close();

 private:
  void openLocked();
  void emitLocked(std::string line);
  void rotateLocked();

  std::mutex mu_;
  const std::string dir_;
  const std::string path_;
  const int64_t maxFile_;
  filePtr file_;
  int64_t size_ = 0;
  std::deque<std::string> ring_;
  std::string partial_;
  std::vector<std::string> secrets_;
  bool warned_ = false;
};

// Where a line longer than the limit is cut: never inside a character, and
// inside a run of letters, digits, "_" and "-" only when the run fills the
// whole window.
size_t logCutPoint(std::string_view text);

// The last `n` lines of the file, from its last 256 KiB; none on any error.
std::vector<std::string> tailFile(const std::string& path, int n);

}  // namespace rizodiv::apps
