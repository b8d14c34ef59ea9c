// Files compiled into the program (the page under "frontend/dist/", the
// browser helper under "browser_helper/" and the website runner's script) and
// served from memory, so the program never depends on files installed beside it.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace base {

struct EmbeddedFile {
  // Relative to the repository root, "/"-separated: "frontend/dist/index.html".
  std::string_view path;
  // The file's bytes, valid for the life of the process.
  std::string_view data;
};

// The contents of the embedded file at exactly `path`; nullopt when there is
// none. Paths are matched as stored: a leading "/", "." or ".." segments or a
// folder name never match.
std::optional<std::string_view> embeddedFile(std::string_view path);

// Every embedded file whose path begins with `prefix` (pass "folder/" for a
// folder), in path order.
std::vector<EmbeddedFile> embeddedFiles(std::string_view prefix = {});

}  // namespace base
