// The CLI session manager's private runtime folder: made under a root with a
// unique "nimbrook-cli-" name, held by a lock for as long as its owner lives,
// and removed with everything in it when the owner ends. A folder whose owner
// ended without removing it (a killed program) is removed by a later owner.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/private_file.h"

namespace rizodiv::cli {

class runtimeFolder {
 public:
  // A new folder (0700) under `root`, held from now on.
  static base::Result<runtimeFolder> make(const std::string& root);
  runtimeFolder(runtimeFolder&& other) noexcept
      : path_(std::exchange(other.path_, {})), lock_(std::move(other.lock_)) {}
  runtimeFolder& operator=(runtimeFolder&&) = delete;
  // Removes the folder and what is in it.
  ~runtimeFolder();

  const std::string& path() const { return path_; }

 private:
  runtimeFolder(std::string path, base::UniqueFd lock)
      : path_(std::move(path)), lock_(std::move(lock)) {}

  std::string path_;
  base::UniqueFd lock_;
};

// How long a folder without an owner's lock, as made before owners held one,
// must have been left unchanged before it counts as left over.
inline constexpr std::chrono::hours kUnheldFolderAge{1};

// Removes the runtime folders under `root` that this user's ended owners left:
// a held folder once no one holds it, with what is in it; an unheld one only
// when it is empty and older than kUnheldFolderAge. Folders of other users, of
// live owners and anything else are left alone. The number removed.
size_t sweepRuntimeFolders(const std::string& root);

}  // namespace rizodiv::cli
