// The running program's side of an update: it copies itself as the update helper,
// writes the plan, starts the helper and waits until the helper says it is ready
// (or fails). The hand-off is then committed (the program quits and the helper
// swaps the executable) or aborted (the helper is stopped and its folders removed).
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace autoupdate {

inline constexpr char kHelperName[] = "installer";
inline constexpr char kHelperLog[] = "installer.log";
inline constexpr char kNotReplaceable[] =
    "automatic updates are available only for an installed copy of the program that this "
    "user can replace";
inline constexpr char kNotRegularMessage[] = "helper acknowledgement is not a regular file";
inline constexpr char kChangedMessage[] = "helper acknowledgement changed while opening";

// The installed executable to replace, given the running one's resolved path.
using TargetFn = std::function<base::Result<std::string>(const std::string& exe)>;
// Puts the helper program into `helperDir`; answers its path.
using PrepareFn = std::function<base::Result<std::string>(
    const base::ContextPtr& ctx, const std::string& exe, const std::string& target,
    const std::string& helperDir)>;

// `exe` itself when it is an x86-64 executable in a folder this user may change.
base::Result<std::string> Target(const std::string& exe);
// Copies `exe` to "installer" (mode 0700) in `helperDir`.
base::Result<std::string> prepareHelperContext(const base::ContextPtr& ctx, const std::string& exe,
                                               const std::string& target,
                                               const std::string& helperDir);

// A helper message file: at most 4097 bytes of a regular file that did not change
// between looking and opening.
base::Result<std::string> readHelperMessage(const std::string& path);

class HelperHandoff {
 public:
  virtual ~HelperHandoff() = default;
  // True when the hand-off is final and the program must now quit.
  virtual bool Commit() = 0;
  // Stops the helper and removes its folders, unless committed.
  virtual void Abort() = 0;
};

// Starts the helper for the release in `workDir`, within 90 seconds of `ctx`.
base::Result<std::shared_ptr<HelperHandoff>> startHelperContext(
    const base::ContextPtr& ctx, const std::string& workDir, const std::string& currentVersion,
    const std::string& exe, const TargetFn& target, const PrepareFn& prepare);

}  // namespace autoupdate
