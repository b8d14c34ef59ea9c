// The journal of a structured patch transaction and the recovery that rolls an
// interrupted transaction back (or finishes its cleanup) before the next one on
// the same shared folder starts. The journal carries the whole old and new
// content of every file, so recovery never has to trust what it finds on disk:
// it compares identity and content before every move and puts files back only
// through hard links, which fail instead of replacing what someone else put there.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/private_file.h"
#include "rizodiv/files/file_identity.h"
#include "rizodiv/files/patch_workspace.h"

namespace rizodiv::files {

inline constexpr char kPatchPhasePrepared[] = "prepared";
inline constexpr char kPatchPhaseCommitted[] = "committed";

// One file a transaction touches.
struct patchFile {
  // Relative to the shared folder, slash-separated.
  std::string Path;
  // Absent and empty are different: absent means no file.
  std::optional<std::string> Before;
  std::optional<std::string> After;
  uint32_t BeforeMode = 0;
  uint32_t AfterMode = 0;
  std::string Stage;
  // The status when planning read the file; never journaled.
  std::optional<struct stat> info;
  // The owner, group and attributes the new content takes: the old file's, or
  // the moved source's; none for a file that did not exist. Never journaled.
  std::optional<fileIdentity> identity;
};

struct patchJournal {
  int version = 1;
  std::string id;
  std::string rootID;
  std::string phase;
  std::vector<patchFile> files;
  // Folders that did not exist at planning, sorted by bytes.
  std::vector<std::string> dirs;
};

// The private state folder of one shared folder with its lock held; the lock is
// released and both handles closed when this goes away.
class patchStateLock {
 public:
  patchStateLock() = default;
  patchStateLock(base::UniqueFd dir, base::UniqueFd lock)
      : dir_(std::move(dir)), lock_(std::move(lock)) {}
  patchStateLock(patchStateLock&&) = default;
  patchStateLock& operator=(patchStateLock&&) = default;
  ~patchStateLock() {
    if (lock_.valid()) patchUnlock(lock_.get());
  }
  int dir() const { return dir_.get(); }

 private:
  base::UniqueFd dir_;
  base::UniqueFd lock_;
};

// Opens the state folder of the canonical shared folder under the program's data
// folder and takes its lock, waiting as long as another holder keeps it.
base::Result<patchStateLock> patchState(const std::string& canonicalRoot);

// False only when no transaction on the canonical shared folder left a journal
// (looked up without making anything).
bool patchJournalMayExist(const std::string& canonicalRoot);

base::Status patchWriteJournal(int stateFd, const patchJournal& journal);
// Nothing when there is no journal.
base::Result<std::optional<patchJournal>> patchReadJournal(int stateFd);

// Rolls back ("prepared") or cleans up ("committed") what the journal in the
// state folder describes, then removes the journal.
base::Status recover(patchWorkspace& ws, const base::Context& ctx, int stateFd);
base::Status recoverFile(patchWorkspace& ws, const base::Context& ctx, const patchJournal& journal,
                         const patchFile& file);
base::Status patchRemoveOwned(int dirFd, int stageFd, const std::string& baseName,
                              const struct stat& expected);
base::Status cleanupCreatedDirs(patchWorkspace& ws, const base::Context& ctx,
                                const patchJournal& journal, bool removeDirs);

}  // namespace rizodiv::files
