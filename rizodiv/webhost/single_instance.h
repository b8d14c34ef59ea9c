// One running instance per identity: a lock file and a Unix socket in the runtime
// folder. The first launch holds the lock and listens; a later launch with the same
// identity hands its command line to the first over the socket and exits, and the
// first brings its window to the front.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/private_file.h"

namespace rizodiv::webhost {

// What a second launch tells the first, as JSON with exactly these keys.
struct SecondInstanceData {
  std::vector<std::string> Args;
  std::string WorkingDirectory;
};
std::string encodeSecondInstanceData(const SecondInstanceData& data);
// This launch's data: `args` and the current folder, or the error of reading it.
base::Result<SecondInstanceData> collectSecondInstanceData(std::vector<std::string> args);
base::Result<SecondInstanceData> decodeSecondInstanceData(std::string_view json);

// The file-name stem shared by the lock file and the socket of `identity`; anything
// outside [A-Za-z0-9._-] in the identity is escaped, so no value can leave the folder.
std::string singleInstanceBase(std::string_view identity);

// What a launch is and offers to the launches after it.
struct SingleInstanceLaunch {
  // This launch can show a window (it has a display).
  bool canShowWindow = false;
  // Whether this copy, once first, shows a window; null: it does.
  std::function<bool()> showsWindow;
  // Asked of a first copy without a window when a later launch that can show one
  // takes over: it ends, so that the later launch starts in its place.
  std::function<void()> onHandOver;
};

class SingleInstance {
 public:
  enum class Role {
    kFirst,      // this process holds the lock and listens
    kForwarded,  // the running instance was told: this launch should exit with code 0
    kAlone,      // no lock could be taken or no one listened: run without the mechanism
  };

  // `onSecondLaunch` runs on a task of its own, once per later launch, one after
  // another. A running copy that shows no window hands over to a later launch that
  // can show one: that launch waits for it to end and becomes the first. A later
  // launch whose `self` could not be collected logs why and runs on alone.
  static std::unique_ptr<SingleInstance> setup(
      const std::string& runtimeDir, std::string_view identity,
      const base::Result<SecondInstanceData>& self,
      std::function<void(const SecondInstanceData&)> onSecondLaunch,
      SingleInstanceLaunch launch = {});
  ~SingleInstance();

  Role role() const { return role_; }
  // Forwarded to a running copy that shows a window and was asked to bring it up.
  bool broughtWindowForward() const { return broughtForward_; }

 private:
  SingleInstance() = default;
  void serve();
  // Holding `lock`: listens on the socket for later launches.
  static void becomeFirst(SingleInstance& si, base::UniqueFd lock, const std::string& socketPath,
                          std::function<void(const SecondInstanceData&)> onSecondLaunch,
                          SingleInstanceLaunch launch);
  bool broughtForward_ = false;
  SingleInstanceLaunch launch_;

  Role role_ = Role::kAlone;
  base::UniqueFd lock_;
  base::UniqueFd listener_;
  base::UniqueFd wake_;
  std::string socketPath_;
  std::function<void(const SecondInstanceData&)> onSecondLaunch_;
  std::thread server_;
};

}  // namespace rizodiv::webhost
