// The in-app updater: the update status the settings view shows, the
// automatic-updates setting, installing a ready release only while the computer
// is idle (holding the update gate for writing during the hand-off), and the new
// version's confirmation on its first page load.
//
// This build never learns of a release by itself: no release becomes ready, so
// an install never starts; the install path is complete all the same.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace rizodiv {

class App;

struct UpdateStatus {
  bool supported = false;
  bool enabled = false;
  std::string currentVersion;
  std::string availableVersion;
  std::string state = "idle";
  std::string error;
  bool ready = false;
  std::string checkedAt;
};
// The page's form: keys in order, "error" and "checkedAt" left out when empty.
nlohmann::ordered_json updateStatusJson(const UpdateStatus& s);

// A started update helper as the running program sees it.
class updateHandoff {
 public:
  virtual ~updateHandoff() = default;
  // True when the hand-off is final and the program must now quit.
  virtual bool Commit() = 0;
  virtual void Abort() = 0;
};

class appUpdater {
 public:
  App* app = nullptr;
  base::ContextPtr ctx;
  // Ends the updater's tasks.
  std::function<void()> cancel;
  // One check or install at a time; only ever try-locked. Outermost lock.
  std::mutex operation;
  // Guards the fields below; taken after the App mutex when both are held.
  std::mutex mu;
  UpdateStatus status;
  std::string workDir;
  base::TimePoint readyAt{};
  bool manualPending = false;
  std::function<void()> installCancel;
  bool installAutomatic = false;

  // Starts the update helper for the release in `workDir` (replaceable in tests).
  std::function<base::Result<std::unique_ptr<updateHandoff>>(const base::ContextPtr& ctx,
                                                             const std::string& workDir)>
      startHelper;
  // Ends the program after a committed hand-off.
  std::function<void()> quit;
};

// Starts the updater with the start-up context.
void startUpdater(App& app, const base::ContextPtr& ctx);

// Bound methods; each answers the status.
UpdateStatus GetUpdateStatus(App& app);
UpdateStatus SetAutoUpdate(App& app, bool on);
UpdateStatus CheckForUpdates(App& app);
UpdateStatus InstallUpdate(App& app);

// One install attempt; `manual` when the person asked for it.
void tryInstall(App& app, bool manual);
// No agent work, no temporary grant of shell, vault or an app, and no prompt.
bool updateIdle(App& app, base::TimePoint now);

// The folder of downloaded releases: "updates" beside the configuration file.
std::string updateRoot();
// On page ready: when the program's arguments `args` are exactly
// "--update-confirm <path>", writes this version into <path> when it is a
// "healthy" file in a "release-" folder directly inside `root`.
void confirmUpdatedStartup(App& app, const std::vector<std::string>& args,
                           const std::string& root = updateRoot());

}  // namespace rizodiv
