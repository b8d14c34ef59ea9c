// Files the program keeps for itself: private folders (0700) and files (0600),
// and whole-file replacement through a temporary file and a rename, so a crash
// or a failed write never leaves a half-written file in place of a good one.
//
// Errors name the operation and the path the way they are logged elsewhere,
// e.g. "open /home/u/.nimbrook/state.json: Permission denied", and keep errno.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Owns one file descriptor and closes it on destruction. Move-only.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor held now (if any) and takes `fd`.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// Creates `path` and any missing parents with mode 0700. Folders that already
// exist keep their mode. Fails when `path` or a parent exists and is not a folder.
Status ensurePrivateDir(const std::string& path);

// Writes all of `data` to `fd`, going on after short writes and EINTR; false on
// any other failure (errno tells which).
bool writeAll(int fd, std::string_view data);

// Replaces `path` with `data` as a 0600 file (whatever the umask) in a private
// folder made by ensurePrivateDir. A symbolic link at `path` is replaced, never
// written through. On failure the old file is untouched and no temporary remains.
Status writePrivateFile(const std::string& path, std::string_view data);

// As writePrivateFile, for the file `name` of the folder open (for reading) at `dir`,
// named `folderName` in errors: the temporary file and the rename stay within that
// folder, whatever its path comes to name meanwhile (a folder another user may change).
Status writePrivateFileAt(int dir, const std::string& folderName, const std::string& name,
                          std::string_view data);

// Replaces `path` with `data` as a file of exactly `mode`. The folder must
// exist. Same guarantees as writePrivateFile.
Status writeFileAtomic(const std::string& path, std::string_view data, mode_t mode);

// Reads a regular file of at most `maxBytes` bytes; larger files, folders and
// other kinds of file are refused. A FIFO is refused without blocking.
Result<std::string> readFileCapped(const std::string& path, size_t maxBytes);

}  // namespace base
