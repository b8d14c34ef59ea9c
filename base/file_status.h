// File status the way the rest of the program asks for it: a small record and an
// error that keeps errno, so "does not exist" can be told from other failures.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "base/error.h"

namespace base {

struct FileStatus {
  bool isDir = false;
  bool isRegular = false;
  bool isSymlink = false;
  int64_t size = 0;
  mode_t mode = 0;
};

// stat(2): follows symbolic links. Errors read "stat <path>: <reason>".
Result<FileStatus> statPath(const std::string& path);
// lstat(2): does not follow a final symbolic link.
Result<FileStatus> lstatPath(const std::string& path);
// rename(2). Errors read "rename <from> <to>: <reason>".
Status renamePath(const std::string& from, const std::string& to);

// Path text helpers (no file-system access).
std::string baseName(const std::string& path);
std::string dirName(const std::string& path);
std::string joinPath(const std::string& a, const std::string& b);

}  // namespace base
