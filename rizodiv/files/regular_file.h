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

// The whole content of a regular file of at most 10 MiB.
base::Result<std::string> readRegularFile(const base::Context& ctx, const std::string& path);

// Makes `content` the file's whole content, creating missing parent folders (0755)
// and the file (0644 less the umask). The new content is written beside the file
// and renamed over it, so a failed write leaves the old content in place; a link
// to a regular file is followed and the file it names is replaced.
base::Status writeRegularFile(const base::Context& ctx, const std::string& path,
                              std::string_view content);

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
