#include "rizodiv/permissions/command_rm.h"

#include <sys/stat.h>

#include "internal/deployment/url.h"
#include "platform/paths.h"
#include "rizodiv/permissions/command_expansion.h"
#include "rizodiv/permissions/command_options.h"
#include "rizodiv/permissions/command_paths.h"

namespace rizodiv::permissions::command_screen {

namespace {

// `path` is a login's home, as the password database has it: its owner's
// (/home/ann, /root). A folder that is not there is no one's home to delete.
bool isOwnersHome(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  const std::string home = platform::homeDirOfUid(st.st_uid);
  return !home.empty() && home != "/" && deployment::cleanPath(home) == path;
}

}  // namespace

bool deletesRootOrHome(const std::vector<std::string_view>& words, size_t program,
                       const std::string& folder, const Screen& s) {
  bool recursive = false;
  bool force = false;
  std::vector<size_t> operands;
  readOptions(
      words, program + 1,
      {"",
       "recursive=r force=f no-preserve-root preserve-root? one-file-system interactive? dir=d "
       "verbose=v"},
      [&](const ReadOption& o) {
        recursive = recursive || o.name == "r" || o.name == "R";
        force = force || o.name == "f";
      },
      &operands);
  if (!recursive || !force) return false;
  for (size_t j : operands) {
    // ~login names that login's home, whatever its last name.
    std::string loginHome;
    if (words[j].starts_with("~")) {
      const std::string_view login = words[j].substr(1, words[j].find('/') - 1);
      if (!login.empty() && login.find_first_of("$`\"'\\") == std::string_view::npos) {
        loginHome = platform::homeDirOf(std::string(login));
        if (!loginHome.empty()) loginHome = deployment::cleanPath(loginHome);
      }
    }
    std::string text = expandKnownParameters(words[j], s.home, folder);
    bool everything = false;
    if (text == "*") {
      text = ".";
      everything = true;
    } else if (text.ends_with("/*")) {
      text.resize(text.size() - 2);
      if (text.empty()) text = "/";
      everything = true;
    }
    if (text.find_first_of("*?[") != std::string::npos) continue;
    if (!everything) {
      const std::string_view bare =
          std::string_view(text).substr(0, text.find_last_not_of('/') + 1);
      const std::string_view last = bare.substr(bare.rfind('/') + 1);
      if (last == "." || last == "..") continue;
    }
    for (const std::string& path : pathsNamed(text, folder, s)) {
      if (path == "/" || path == "/home" ||
          (!s.home.empty() && path == deployment::cleanPath(s.home)) ||
          (!loginHome.empty() && path == loginHome) || isOwnersHome(path)) {
        return true;
      }
    }
  }
  return false;
}
}  // namespace rizodiv::permissions::command_screen
