// The workspace of one structured patch transaction: a shared folder opened as a
// confined root and everything the engine and its recovery do on disk through it.
// Every lookup names one entry relative to an open directory and never follows a
// link, and every step compares identities (device and inode) again, since other
// programs may change the folder at any moment.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/private_file.h"
#include "rizodiv/files/file_identity.h"

namespace rizodiv {
class App;
}

namespace rizodiv::files {

// Bound of every file a transaction reads or writes.
inline constexpr size_t kPatchFileMaxBytes = 512 * 1024;
// Bound of all the files of one transaction together.
inline constexpr size_t kPatchTotalMaxBytes = 8 * 1024 * 1024;

// A transaction's temporaries beside the files it patches: the staging folder
// of each step, kPatchStagePrefix + id + "-" + the step in kPatchStepDigits
// decimal digits, and the marker inside each folder it made, kPatchCreatedPrefix
// + id. The id is kPatchIdHexDigits lower-case hexadecimal digits. The file
// services hide every name of these shapes, so all of them must agree.
inline constexpr std::string_view kPatchStagePrefix = ".nimbrook-patch-";
inline constexpr std::string_view kPatchCreatedPrefix = ".nimbrook-patch-created-";
inline constexpr size_t kPatchIdBytes = 16;
inline constexpr size_t kPatchIdHexDigits = 2 * kPatchIdBytes;
inline constexpr size_t kPatchStepDigits = 3;
// The original and the new content inside a staging folder.
inline constexpr char kPatchBeforeName[] = "before";
inline constexpr char kPatchAfterName[] = "after";

// A refusal by a sensitive-path rule carries this code prefix followed by the
// override kind that would open it.
inline constexpr std::string_view kPatchShieldCodePrefix = "patch_shield:";

// Names of a transaction's temporaries.
std::string patchStageName(std::string_view txID, size_t index);
std::string patchCreatedMarker(std::string_view txID);

// The status of `name` in `dirFd`, links not followed; none with `err` set to
// errno when the lookup fails (`err` is 0 otherwise).
std::optional<struct stat> patchStatAt(int dirFd, const std::string& name, int& err);

// True for two statuses of the same file.
bool patchSameFile(const struct stat& a, const struct stat& b);
// The low nine permission bits.
uint32_t patchPermBits(const struct stat& st);

// A relative path (slash-separated) that stays inside its folder: not empty, not
// rooted, no NUL, no empty, "." or ".." element. Any other name this system's
// folders can hold is fine, colons and names other systems reserve included.
bool patchLocalPath(std::string_view rel);

// tunnel-connection/<node>/<path> to the path relative to the shared folder.
base::Result<std::string> patchVirtualPath(std::string_view virtualPath, std::string_view node);

// kPatchIdHexDigits lower-case hexadecimal digits from the secure random source.
base::Result<std::string> patchRandomID();

// Makes the entries of the directory durable.
base::Status patchSync(int dirFd);

// A bounded read of `name` in `dirFd`: absent (no bytes, no status) when missing.
struct patchReadResult {
  std::optional<std::string> bytes;
  std::optional<struct stat> info;
  // Read from the same open file as the bytes; absent without a file, or when
  // the file's attributes could not be read.
  std::optional<fileIdentity> identity;
};
// The file must be on the device `deviceID`; mounts of one device are not told apart.
base::Result<patchReadResult> patchReadAt(int dirFd, const std::string& name, bool allowLinks,
                                          uint64_t deviceID);

// Opens (making it with 0700 when `create`) the staging folder `name` in `dirFd`.
base::Result<base::UniqueFd> patchStage(int dirFd, const std::string& name, bool create);
// The staging folder's name in `dirFd` must still be the open `stageFd`.
base::Status patchStageStillAtPath(int dirFd, int stageFd, const std::string& name);

// Opens the subdirectory `name` of `dirFd` only when it is still the directory
// `expected` describes.
base::Result<base::UniqueFd> patchOpenDirectory(int dirFd, const std::string& name,
                                                const struct stat& expected);

// The exclusive lock on the first byte of an open file, held per open file
// description, so that two descriptors in one process exclude each other too.
base::Status patchLock(int fd);
void patchUnlock(int fd);
// "<device>:<inode>" of the folder.
std::string patchRootIdentity(const struct stat& st);

// The directory handles of a walk to a file's parent; closing them is the closer.
struct patchParent {
  std::vector<base::UniqueFd> handles;
  // The file's directory: the last handle, or the root handle for a file in the root.
  int dir = -1;
  std::string base;
};

class patchWorkspace {
 public:
  // `openPatchWorkspace`: the shared folder itself (not a folder inside it).
  // `folders`, when given, are the shared folders to authorise against instead of
  // the program's own list: a folder about to be shared is settled before it is.
  static base::Result<std::unique_ptr<patchWorkspace>> open(
      App& app, const std::string& rootPath,
      std::optional<std::vector<std::string>> folders = std::nullopt);

  // Runs before every agent-visible step; the agent check stays empty for none.
  void setCheckAgent(std::function<base::Status()> check) { checkAgent_ = std::move(check); }

  // May the transaction still touch `rel`? `restoring` is recovery putting back
  // what was there: it goes on after the read-only switch was turned on or the
  // agent lost its access or a sensitive-path override ran out, but keeps every
  // confinement and identity check.
  base::Status check(const base::Context& ctx, const std::string& rel, bool restoring = false);
  base::Result<patchParent> parent(const std::string& rel, const std::string& txID, bool create,
                                   const base::Context& ctx, bool restoring = false);
  base::Result<patchReadResult> read(const base::Context& ctx, const std::string& rel);
  base::Status checkStageMount(int dirFd);
  base::Status parentStillAtPath(const std::string& rel, int dirFd);

  const std::string& rootPath() const { return rootPath_; }
  int root() const { return root_.get(); }
  const std::string& rootID() const { return rootID_; }
  uint64_t deviceID() const { return deviceID_; }

 private:
  explicit patchWorkspace(App& app) : app_(app) {}
  std::vector<std::string> folders() const;

  App& app_;
  std::string rootPath_;
  base::UniqueFd root_;
  struct stat rootInfo_ {};
  std::string rootID_;
  uint64_t deviceID_ = 0;
  std::function<base::Status()> checkAgent_;
  std::optional<std::vector<std::string>> folders_;
};

}  // namespace rizodiv::files
