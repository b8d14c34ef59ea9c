// The user's well-known folders (documents, downloads, pictures, ...) as the
// XDG user-directory settings name them, in whatever language the folders were
// created. The settings file is parsed here, never run through a shell.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace platform {

// $XDG_CONFIG_HOME/user-dirs.dirs when that variable is absolute, else
// <home>/.config/user-dirs.dirs.
std::string userDirsFile(const std::string& home);

class UserDirs {
 public:
  UserDirs() = default;
  // Reads `file`; a missing or unreadable file names no folder.
  static UserDirs load(const std::string& file, const std::string& home);
  // Lines `XDG_<NAME>_DIR="$HOME/sub"` or `XDG_<NAME>_DIR="/abs"`; later lines
  // win, anything else is skipped. A folder set to the home folder itself is how
  // the settings switch one off, and counts as not named.
  static UserDirs parse(std::string_view content, const std::string& home);

  // The folder named for `name` ("DOCUMENTS", "DOWNLOAD", "PICTURES", "DESKTOP"),
  // else `fallback`.
  std::string get(std::string_view name, const std::string& fallback) const;

 private:
  std::map<std::string, std::string, std::less<>> dirs_;
};

// The user's download folder: the one the settings name for "DOWNLOAD" (a
// French or Romanian desktop does not call it "Downloads"), else
// <home>/Downloads. Empty when `home` is.
std::string downloadDir(const std::string& home);

}  // namespace platform
