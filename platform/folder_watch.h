// Tells what was made, removed or moved in a set of folders, so that what was
// read of them is known to still hold without reading them again.
#pragma once

#include <sys/types.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/private_file.h"

namespace platform {

class FolderWatch {
 public:
  // One entry made, removed or moved in or out of a watched folder, or the
  // watched folder itself removed or moved.
  struct Change {
    // The entry's path (the watched folder's path joined with its name), or the
    // watched folder's own path.
    std::string path;
    // The entry is a folder, or the change is of the watched folder itself.
    bool folder = false;
    // Removed or moved away; else made or moved in.
    bool gone = false;
  };
  struct Changes {
    // Some changes were not kept (the system's queue for them overflowed):
    // anything may have changed.
    bool lost = false;
    std::vector<Change> changes;
  };

  // Null when the system gives no watch (its limit of watchers is reached).
  static std::unique_ptr<FolderWatch> create();

  // Starts watching `folder` (a link to a folder is followed); false when it
  // cannot be watched: it is no folder any more, or the system's limit of
  // watched folders is reached. Watching it before reading it leaves no moment
  // in which a change is neither read nor told.
  bool add(const std::string& folder);

  // The changes since the last call, without waiting.
  Changes take();

 private:
  explicit FolderWatch(base::UniqueFd fd) : fd_(std::move(fd)) {}

  base::UniqueFd fd_;
  // The paths each watch stands for: one folder reached by two paths (through
  // a link) is one watch.
  std::map<int, std::vector<std::string>> paths_;
};

}  // namespace platform
