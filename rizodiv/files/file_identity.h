// What a file is besides its bytes: its owner, group, permission bits, access
// list and user attributes. A write that puts new content in a new file (a
// temporary renamed over the old one, a patch's staged file linked in its place)
// gives the new file the old one's identity, so the file stays what it was; a
// file that did not exist gets what an ordinary program's new file gets.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace rizodiv::files {

// The mode a new file is created with; the umask (or the folder's default access
// list) then takes its share, as for any program's new file.
inline constexpr mode_t kNewFileCreateMode = 0666;

struct fileIdentity {
  uid_t uid = 0;
  gid_t gid = 0;
  // Permission bits and the sticky bit; setuid and setgid never pass to new
  // content.
  mode_t mode = 0;
  // Name and value of each attribute a new file takes over: the access list and
  // the "user." attributes. Security labels, capabilities and the system's own
  // ("trusted.") attributes belong to the old content and stay with it.
  std::vector<std::pair<std::string, std::string>> attributes;
};

// The identity of the open file `fd`, whose status is `st`.
base::Result<fileIdentity> readFileIdentity(int fd, const struct stat& st);

// Gives the open file `fd` the identity `id` (owner and group first, then the
// attributes, then the mode). Fails, with the system's error, when any part
// cannot be given: a changed owner or a lost access list is never half done
// silently.
base::Status giveFileIdentity(int fd, const fileIdentity& id);

// The permission bits a file created now with kNewFileCreateMode gets under the
// process's umask (without the folder's default access list).
mode_t newFileMode();

}  // namespace rizodiv::files
