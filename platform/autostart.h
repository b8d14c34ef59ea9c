// Launch at login. The program keeps the contract of a named "Run value" (read,
// write, delete a command text by name); on this platform each value is an XDG
// autostart entry "<name>.desktop" in the user's autostart folder whose Exec line
// holds the command.
#pragma once

#include <string>

#include "base/error.h"

namespace platform {

// Named launch-at-login values. A missing value is an error whose isNotExist()
// is true; callers treat it as "launch at login is off".
class RunKeyOps {
 public:
  virtual ~RunKeyOps() = default;
  virtual base::Result<std::string> read(const std::string& name) = 0;
  virtual base::Status write(const std::string& name, const std::string& value) = 0;
  virtual base::Status del(const std::string& name) = 0;
};

class XdgAutostart : public RunKeyOps {
 public:
  // `dir` empty: $XDG_CONFIG_HOME/autostart, else ~/.config/autostart.
  explicit XdgAutostart(std::string dir = {});

  base::Result<std::string> read(const std::string& name) override;
  base::Status write(const std::string& name, const std::string& value) override;
  base::Status del(const std::string& name) override;

  const std::string& dir() const { return dir_; }

 private:
  std::string entryPath(const std::string& name) const;
  std::string dir_;
};

// Exec-line codec, exposed for tests: a command text as the Run value holds it
// (a double-quoted path, or a plain command line) to the Exec value of a desktop
// entry and back.
std::string commandToExec(const std::string& command);
std::string execToCommand(const std::string& exec);

}  // namespace platform
