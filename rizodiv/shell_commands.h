// The two actions of the action table that the dispatcher answers itself rather
// than a subsystem: "exec", which checks a shell command against the limits, the
// read-only switch, the shell permission, the safety denylist, its working folder
// and the rate limit before it runs it in the connection's shell scope; and
// "request_browser_control", which reports or asks for the time-limited grant
// that lets agents drive the agent browser.
#pragma once

#include <cstddef>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/clock.h"

namespace rizodiv {

class App;
namespace files {
class shellScope;
}

inline constexpr size_t kMaxShellCommandBytes = 131072;
inline constexpr size_t kMaxShellStdinBytes = 1048576;
inline constexpr size_t kMaxShellEnvEntries = 256;
inline constexpr size_t kMaxShellEnvBytes = 131072;
inline constexpr base::Duration kDefaultShellTimeout = std::chrono::seconds(60);
inline constexpr base::Duration kMinShellTimeout = std::chrono::seconds(1);
inline constexpr base::Duration kMaxShellTimeout = std::chrono::seconds(600);

inline constexpr char kMissingCommandError[] = "Missing command";
inline constexpr char kShellPtyTypeError[] = "Shell pty must be a boolean";
inline constexpr char kShellNulError[] = "Shell command and cwd cannot contain NUL";
inline constexpr char kShellEnvTypeError[] = "Shell env must be an object of strings";
inline constexpr char kShellSizeError[] = "Shell command exceeds 128 KiB or stdin exceeds 1 MiB";
inline constexpr char kShellEnvCountError[] = "Too many environment variables";
inline constexpr char kShellEnvInvalidError[] = "Invalid shell environment override";
inline constexpr char kShellEnvSizeError[] = "Shell environment exceeds 128 KiB";
inline constexpr char kReadOnlyExecError[] = "Read-only mode is on. Exec is disabled.";
inline constexpr char kShellNeedsApprovalError[] =
    "Unrestricted shell commands are disabled on this computer. Call the device_request_access "
    "tool (kind \"shell_access\", with a plain-language reason) to ask the owner, then retry once "
    "the request is approved.";
inline constexpr char kCwdAppFolderError[] =
    "cwd points at Nimbrook Rizodiv's own folder, which no grant opens.";
inline constexpr char kCwdShieldedReason[] = "cwd points at a shielded path.";
inline constexpr char kBlockedNoticeTitle[] = "Nimbrook Rizodiv — comanda blocata";
inline constexpr char kExecNoticeTitle[] = "Nimbrook Rizodiv — exec";

// The "exec" action in the connection's shell scope.
nlohmann::json executeShellInScope(App& app, const std::shared_ptr<files::shellScope>& scope,
                                   const nlohmann::json& cmd);

// The "request_browser_control" action; may wait for the person's answer.
nlohmann::json handleRequestBrowserControl(App& app, const nlohmann::json& cmd);

// The environment of "exec": the program's own, in its order, then the command's
// "env" entries in theirs; or the refusal sentence.
std::variant<std::vector<std::string>, std::string> shellEnvironment(const nlohmann::json& cmd);

// The timeout of "exec": `value` seconds (absent, not a number or not above 0:
// 60 s), kept between 1 s and 600 s, to the nanosecond.
base::Duration shellTimeout(const nlohmann::json* value);

}  // namespace rizodiv
