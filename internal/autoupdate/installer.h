// The update helper: a copy of the program started with "--apply-update" and a
// plan. It verifies the release again on its own, says it is ready, waits for the
// running program to exit, swaps the executable through a stage folder beside it
// (setting the replaced version's helper executables aside there), starts the
// new version and rolls back, helpers included, when it does not confirm.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace autoupdate {

inline constexpr char kStagePrefix[] = ".nimbrook-desktop-update-";
inline constexpr char kHealthyFile[] = "healthy";
inline constexpr char kFailedVersionFile[] = "failed-version";
inline constexpr char kManifestFile[] = "manifest.json";
inline constexpr char kArtifactFile[] = "artifact";
inline constexpr char kConfirmFlag[] = "--update-confirm";

inline constexpr char kInvalidPlan[] = "invalid update installation plan";
inline constexpr char kDowngrade[] = "refusing an update downgrade";
inline constexpr char kNoArtifact[] = "release does not support this machine";
inline constexpr char kNotExecutable[] = "update is not a Linux x86-64 executable";
inline constexpr char kAppDidNotExit[] = "app did not exit; update was not installed";

// The plan the starter writes for the helper.
struct Plan {
  std::string attempt;
  pid_t parent_pid = 0;
  std::string current_version;
  std::string target;
  std::string work_dir;
  std::string stage_dir;
};

// What the helper runs against; tests shorten the waits and give their own
// update directory and clock.
struct ApplySettings {
  std::string updateBaseURL;
  std::function<std::chrono::system_clock::time_point()> now;
  std::chrono::milliseconds parentExitWait{120'000};
  std::chrono::milliseconds confirmWait{60'000};
  std::chrono::milliseconds confirmPoll{200};
  int renameAttempts = 100;
  std::chrono::milliseconds renamePause{100};
};
// The deployment's update base URL, the real clock and the waits above.
ApplySettings defaultApplySettings();

// The helper mode: applies the plan at `planPath` with the 32-byte release-signing
// key. Any failure after the plan was read is also left in the work folder as
// "error-<attempt>.json" for the starter.
base::Status Apply(const std::string& planPath, std::string_view publicKey);
base::Status Apply(const std::string& planPath, std::string_view publicKey,
                   const ApplySettings& settings);

// Reads and checks a plan; refuses a plan file that is not a regular file.
base::Result<Plan> readPlan(const std::string& planPath);
// Fails unless `path` is an x86-64 ELF executable.
base::Status verifyPlatform(const std::string& path);
// Copies `from` to `to`, which must not exist yet, as a file of `mode`, flushed
// to disk; the context is checked before every read. A failed copy leaves its
// partial destination for the caller to remove.
base::Status copyFileContext(const base::ContextPtr& ctx, const std::string& from,
                             const std::string& to, mode_t mode);
// Writes "<kind>-<attempt>.json" in `workDir` atomically.
base::Status writeHelperMessage(const std::string& workDir, std::string_view kind,
                                std::string_view attempt, std::string_view text);

}  // namespace autoupdate
