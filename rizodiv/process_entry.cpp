// runProcess: the order in which the process decides what it is and starts.
#include <sys/prctl.h>

#include <cstdlib>
#include <iostream>

#include "base/base64.h"
#include "base/file_status.h"
#include "base/log.h"
#include "base/process.h"
#include "base/task_runner.h"
#include "internal/autoupdate/installer.h"
#include "internal/cliagents/helper.h"
#include "platform/autostart.h"
#include "platform/paths.h"
#include "rizodiv/app.h"
#include "rizodiv/app_log.h"
#include "rizodiv/browser/browser_keeper.h"
#include "rizodiv/build_info.h"
#include "rizodiv/entry.h"
#include "rizodiv/files/child_modes.h"
#include "rizodiv/page/bindings.h"
#include "rizodiv/updater.h"
#include "rizodiv/vault/vault.h"
#include "rizodiv/webhost/frontend.h"
#include "rizodiv/webhost/headless_frontend.h"

namespace rizodiv {

webhost::Options windowOptions(const std::shared_ptr<App>& app, const std::string& webviewData,
                               const std::vector<std::string>& args) {
  webhost::Options options;
  options.title = "Nimbrook Rizodiv";
  options.width = 1024;
  options.height = 576;
  options.minWidth = 880;
  options.minHeight = 495;
  options.startState = webhost::WindowStartState::Maximised;
  options.background = {12, 12, 14, 255};
  options.hideOnClose = true;
  options.darkTheme = true;
  options.userDataFolder = webviewData;
  options.onStartup = [app](webhost::RuntimeContextPtr rc) { app->startup(rc); };
  options.onDomReady = [app, args](webhost::RuntimeContextPtr) {
    confirmUpdatedStartup(*app, args);
  };
  options.onShutdown = [app](webhost::RuntimeContextPtr rc) { app->shutdown(rc); };
  options.onSecondInstanceLaunch = [app] { app->bringToFront(); };
  options.args = args;
  options.bindings = appBindings(app);
  return options;
}

int runProcess(const std::vector<std::string>& args) {
  // args[0] is the program name.
  std::vector<std::string> rest(args.begin() + (args.empty() ? 0 : 1), args.end());

  if (auto code = files::takeChildMode(rest)) return *code;

  if (auto helper = cliagents::HandleHelper(rest); helper.handled) return helper.exitCode;

  // The program holds the sign-in token and vault keys in memory: no core
  // dump of it is written, and other processes of the same user may not
  // attach to it or read its memory and descriptors through /proc. Helpers
  // start through exec and so are dumpable again.
  ::prctl(PR_SET_DUMPABLE, 0);

  // Holds the agent browser's DevTools pipe; not dumpable either.
  if (auto code = browser::takeBrowserKeeperMode(rest)) return *code;

  if (rest.size() == 1 && rest[0] == "--vault-selftest") return vault::runVaultSelfTest(std::cout);

  if (rest.size() == 2 && rest[0] == "--apply-update") {
    // A key that does not decode verifies nothing: the helper then refuses.
    auto key = base::base64Decode(updatePublicKey());
    if (auto r = autoupdate::Apply(rest[1], key ? *key : std::string()); !r) {
      base::logf("%v", r.error());
      return 1;
    }
    return 0;
  }

  // SIGINT and SIGTERM quit the program through its shutdown; block them before any
  // thread starts so that only the window host receives them.
  webhost::blockQuitSignals();

  // Every connection, pipe and open file takes a descriptor; the usual soft
  // limit of 1024 is soon reached by a server under load. Children get the
  // limit we found back.
  auto descriptors = base::raiseDescriptorLimit();

  // The first words on the terminal say whether there is a window and a sign-in,
  // which start-up decides (App::startup); the log lines wait for them a moment.
  base::holdStderr();

  platform::XdgAutostart runKey;
  runWindowsMigration(args, appExecutable, base::lstatPath, base::renamePath, runKey,
                      [](std::string_view m) { migrationLog(m); });

  startAppLog();
  replayMigrationLogs();
  if (!descriptors) {
    base::logf("descriptor limit: %v", descriptors.error());
  } else if (descriptors->raised != descriptors->found) {
    base::logf("descriptor limit raised from %d to %d", descriptors->found, descriptors->raised);
  }

  const char* instance = std::getenv("NIMBROOK_LOCAL_INSTANCE");
  moveExeNamedProfile(platform::appDataDir(), instance ? instance : "", base::lstatPath,
                      base::renamePath, [](std::string_view m) { migrationLog(m); });
  std::string webviewData =
      migrateWebviewData(platform::appDataDir(), base::statPath, base::renamePath,
                         [](std::string_view m) { migrationLog(m); });

  std::shared_ptr<App> app = NewApp();

  webhost::Options options =
      windowOptions(app, webviewFolderForInstance(webviewData, instance ? instance : ""), rest);
  options.singleInstanceId = singleInstanceIdentity(instance ? instance : "");

  auto ran = webhost::run(options);
  // A launch that handed over to a running copy, or whose host failed, never
  // reached start-up.
  base::releaseStderr();
  if (!ran) {
    std::cerr << ran.error().message() << "\n";
    std::abort();
  }
  // Background tasks end with the start-up context, which ended before shutdown ran;
  // give them a moment, and never let one that hangs keep the process alive.
  if (!base::waitForSpawnedTasks(std::chrono::seconds(5))) {
    base::logf("exit: background tasks still running; ending anyway");
    std::_Exit(0);
  }
  return 0;
}

}  // namespace rizodiv
