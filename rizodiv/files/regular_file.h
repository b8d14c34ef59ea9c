// The only way file commands touch a file's content: only regular files are read
// or written (never a folder, device, pipe or socket, also when the path changes
// kind between the check and the open), a read never returns more than 10 MiB,
// and long reads stop once the command's context ends.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/private_file.h"

namespace rizodiv::files {

// Sentinels callers recognise with `Error::is`.
inline const base::Error& kNotRegularFile =
    *new base::Error(base::Error::sentinel("Only regular files may be read or written"));
inline const base::Error& kFileTooLarge =
    *new base::Error(base::Error::sentinel("File too large (max 10MB)"));

inline constexpr int64_t kMaxRegularFileRead = 10485760;

// Opens `path` (links followed) with the usual open `flags` only when it is, or
// with O_CREAT will become, a regular file; the type is checked before and after
// the open. Never blocks on a pipe.
base::Result<base::UniqueFd> openRegularFile(const std::string& path, int flags, mode_t mode);

// A reader over an open descriptor that stops once the context ends: each
// `Read` first tests the context, then reads at most 64 KiB. Owns nothing.
struct cancellableFileReader {
  const base::Context& ctx;
  int fd;

  // The bytes read (0 at the end), the context's error once it has ended, or the
  // read's own error.
  base::Result<size_t> Read(char* buffer, size_t size);
};

// Everything `fd` still holds, read in chunks through a `cancellableFileReader`;
// more than `maxBytes` (10 MiB unless given) is kFileTooLarge, never a partial
// content. Other bounds keep that sentinel and callers word it themselves.
base::Result<std::string> readFileContents(
    const base::Context& ctx, int fd, size_t maxBytes = static_cast<size_t>(kMaxRegularFileRead));
// The same for a file whose status the caller has just taken (`measured`), which
// then sizes the answer without asking the file system again.
base::Result<std::string> readFileContents(
    const base::Context& ctx, int fd, const struct stat& measured,
    size_t maxBytes = static_cast<size_t>(kMaxRegularFileRead));

// The whole content of a regular file of at most 10 MiB.
base::Result<std::string> readRegularFile(const base::Context& ctx, const std::string& path);

// Makes `content` the file's whole content, creating missing parent folders (0755)
// and the file, as `writeInFolder` does; a link to a regular file is followed and
// the file it names is written.
base::Status writeRegularFile(const base::Context& ctx, const std::string& path,
                              std::string_view content);

// A write's temporary file beside its target: kWriteTempPrefix followed by
// kWriteTempHexDigits lower-case hexadecimal digits. Listing and search hide
// such names.
inline constexpr std::string_view kWriteTempPrefix = ".nimbrook-write-";
inline constexpr size_t kWriteTempHexDigits = 32;
// True for a name of that shape, in any letter case.
bool writeTempName(std::string_view name);

// Where a write notes each temporary file while it exists, so that one a crash
// left behind is removed at the next start (`sweepWriteTemps`): a file in `dir`
// named by the temporary's digits, holding `folder`. An empty `dir` notes nothing.
struct writeTempNote {
  std::string dir;
  // The absolute path of the folder the file is written in.
  std::string folder;
};

// Makes `content` the whole content of `name` in the folder open as `dirFd`, the
// way a careful editor saves, so that permissions keep their meaning:
// - an existing file is refused exactly when it cannot be opened for writing (its
//   own permission), never for the folder's;
// - it is replaced through a temporary file and a rename only when that keeps
//   it whole: one link, no extended attributes (ACLs, capabilities) that a new
//   file would lose, and its owner, group and mode (less setuid and setgid)
//   carried over; a failed write then leaves the old content untouched;
// - otherwise it is written in place: room is reserved first, then the content
//   written from the start, the rest cut off, and the length checked;
// - a new file is made through a temporary and appears whole, with the mode
//   0666 less the umask;
// - the file and, when a name changed, the folder are flushed to disk.
// `shownPath` names the file in errors. Links are never followed at `name`.
base::Status writeInFolder(const base::Context& ctx, int dirFd, const std::string& name,
                           std::string_view content, const std::string& shownPath,
                           const writeTempNote& note);

// Removes every temporary that the notes in `dir` name and that a crash left
// behind, and the notes themselves.
void sweepWriteTemps(const std::string& dir);

// Opens the folder `name` inside the folder open as `dirFd` only while it is the
// folder `expected` describes: the lookups (links not followed) before and after
// the open and the open handle itself must all be that folder, same device and
// inode; else `changed`. A failed open is `openOp` and the name, with errno.
base::Result<base::UniqueFd> openExpectedDirectory(int dirFd, const std::string& name,
                                                   const struct stat& expected,
                                                   const base::Error& changed,
                                                   std::string_view openOp);

// Opens `name` read-only inside the folder open as `rootFd`. Links are followed
// only while they stay inside that folder's tree; a name or link that leads out of
// it is refused. Never blocks on a pipe.
base::Result<base::UniqueFd> openHistoryFile(int rootFd, const std::string& name);

}  // namespace rizodiv::files
