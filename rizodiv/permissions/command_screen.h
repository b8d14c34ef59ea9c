// What one screening of a command knows as it goes: the folders the command
// moves through, the descriptors it opens, the files downloads write, and what
// was screened already.
#pragma once

#include <chrono>
#include <cstddef>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "rizodiv/permissions/shell_syntax.h"

namespace rizodiv::permissions {
class overrideState;
}

namespace rizodiv::permissions::command_screen {

// How deep scripts inside scripts ($(…), sh -c, eval) are followed.
constexpr int kMaxNesting = 6;
constexpr size_t kMaxFolders = 16;

struct Screen {
  const overrideState& state;
  std::string home;
  // The command's working folder, and the folders its cd commands name.
  std::string cwd;
  std::vector<std::string> folders;
  // Names of the files that downloads or decoders write; a download whose file
  // name is chosen by the server makes every script file suspect.
  std::set<std::string> written;
  bool unknownWritten = false;
  // Scripts already screened, so a script found two ways is read once, and
  // paths already found open, so a word said again costs no new look-up.
  std::set<std::string> screened;
  std::set<std::string> passed;
  // Where the walk of the command's cd, pushd and popd stands, and the
  // descriptors it opens on paths (by number, as written).
  std::string current;
  std::vector<std::pair<std::string, std::string>> descriptors;
  // Descriptors the command opens on bash's own network paths (exec 3<>/dev/tcp/…).
  std::set<std::string> networkDescriptors;
  // What is left of the screen's work: bytes of script text it may still read,
  // and the time it may take. A command that needs more is refused, never let
  // through unread.
  size_t workLeft = 0;
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // What each path looked up on disk is: "" when it is not there, a lone NUL
  // when it is no link, else the link's target. Paths of one command share most of
  // their names, so each is looked up once.
  mutable std::unordered_map<std::string, std::string> disk;
  // Set when a part of the screen ran out of that work before the command's end.
  bool gaveUp = false;
};

// The words' texts of one simple command.
inline std::vector<std::string_view> wordTexts(const ShellCommand& c) {
  std::vector<std::string_view> out;
  out.reserve(c.words.size());
  for (const ShellWord& w : c.words) out.emplace_back(w.text);
  return out;
}

}  // namespace rizodiv::permissions::command_screen
