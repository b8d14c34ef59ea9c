// The process entry: picks the mode the process runs in, moves an installation
// from the program's earlier names to the current ones, opens the app log, builds
// `App` and hands it to the window host.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file_status.h"
#include "platform/autostart.h"
#include "rizodiv/webhost/frontend.h"

namespace rizodiv {

class App;

// Names of the earlier and the current installation.
inline constexpr std::string_view kLegacyExecutableName = "nimbrook-local";
inline constexpr std::string_view kExecutableName = "nimbrook-rizodiv";
inline constexpr std::string_view kLegacyRunValue = "NimbrookLocal";
inline constexpr std::string_view kRunValue = "NimbrookRizodiv";
// The web-view profile folders are named like the executables.
inline constexpr std::string_view kLegacyWebviewFolder = kLegacyExecutableName;
inline constexpr std::string_view kWebviewFolder = kExecutableName;
// The name the profile folder had before it was named like the executable.
inline constexpr std::string_view kExeNamedWebviewFolder = "NimbrookRizodiv.exe";
inline constexpr std::string_view kUpdateConfirmFlag = "--update-confirm";

using ExecutableQuery = std::function<base::Result<std::string>()>;
using StatFn = std::function<base::Result<base::FileStatus>(const std::string&)>;
using RenameFn = std::function<base::Status(const std::string&, const std::string&)>;
using LogFn = std::function<void(std::string_view)>;

// The running program's executable: the path the earlier-name rename stored, else
// what the operating system reports.
base::Result<std::string> appExecutable();
base::Result<std::string> appExecutableWith(const ExecutableQuery& query, const StatFn& stat);
// Set once by the executable rename; read from any task afterwards.
void setExecutableOverride(std::string path);
void clearExecutableOverrideForTest();

// Executable rename and launch-at-login migration; skipped with "--update-confirm".
void runWindowsMigration(const std::vector<std::string>& args, const ExecutableQuery& query,
                         const StatFn& lstat, const RenameFn& rename, platform::RunKeyOps& runKey,
                         const LogFn& log);
base::Status migrateRunKey(platform::RunKeyOps& runKey, const std::string& exePath,
                           const StatFn& lstat);
// Moves the profile folder of the instance `instanceValue` (see webviewFolderForInstance)
// from its earlier name kExeNamedWebviewFolder to kWebviewFolder in `appData`, with
// the browser's home folder beside it, unless something already has the new name.
void moveExeNamedProfile(const std::string& appData, std::string_view instanceValue,
                         const StatFn& lstat, const RenameFn& rename, const LogFn& log);
// Returns the web-view profile folder to use; "" means the host's default.
std::string migrateWebviewData(const std::string& appData, const StatFn& stat,
                               const RenameFn& rename, const LogFn& log);

// The single-instance identity; `instanceValue` is $NIMBROOK_LOCAL_INSTANCE.
inline constexpr std::string_view kInstanceIdentifier = "ai.nimbrook.rizodiv";
std::string singleInstanceIdentity(std::string_view instanceValue);

// The web-view data folder of the instance `instanceValue` ("" for the plain one):
// each instance gets its own, beside the plain one, so that two run side by side (a
// browser profile serves one browser at a time). The value is escaped into one name.
std::string webviewFolderForInstance(const std::string& folder, std::string_view instanceValue);

// The main window's options for `app`: its size and look, the page's methods and the
// App's start-up and shutdown. The caller adds the single-instance identity.
webhost::Options windowOptions(const std::shared_ptr<App>& app, const std::string& webviewData,
                               const std::vector<std::string>& args);

// The whole entry; returns the process exit code.
int runProcess(const std::vector<std::string>& args);

}  // namespace rizodiv
