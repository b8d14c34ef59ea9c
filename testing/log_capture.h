// Sends the process log to a private file for one test, and reads it back.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <string>

#include "base/log.h"
#include "base/testing/file_contents.h"
#include "base/testing/temp_dir.h"

namespace testing_peers {

class LogCapture {
 public:
  LogCapture() : path_(dir_.join("log")) {
    base::setLogFile(::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  }
  ~LogCapture() { base::setLogFile(-1); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text() const { return base::fileContents(path_); }
  bool contains(const std::string& s) const { return text().find(s) != std::string::npos; }
  // Forgets what was logged so far (the log is opened for appending).
  void clear() const { (void)::truncate(path_.c_str(), 0); }

 private:
  base::TempDir dir_;
  std::string path_;
};

}  // namespace testing_peers
