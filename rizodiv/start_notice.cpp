#include "rizodiv/start_notice.h"

namespace rizodiv {

std::string startNotice(const startState& s) {
  if (s.window && s.signedIn) return {};
  std::string out;
  if (!s.window) {
    out += s.displayAnswers
               ? "Nimbrook Rizodiv is running without a window: its browser could not show one "
                 "here (the log says why).\n"
               : "Nimbrook Rizodiv is running without a window: no desktop display answers here "
                 "(DISPLAY or WAYLAND_DISPLAY).\n";
    if (s.signedIn) {
      out +=
          "It is signed in, and connects and serves agents as it does with a window; shared "
          "folders and settings are changed from its window in a desktop session.\n";
    } else if (s.sessionBus) {
      out +=
          "It is not signed in, and cannot be signed in without a window: sign in from its "
          "window in a desktop session on this computer (a keyring keeps the sign-in for "
          "later starts), or write a device token into \"token\" in " +
          s.configPath + " (docs/running.md says more).\n";
    } else {
      // A sign-in made in a desktop session goes to its keyring, which a start with no
      // session bus never reaches; a token in the file is read at every start.
      out +=
          "It is not signed in, and cannot be signed in without a window. With no session bus "
          "here, no keyring can keep a sign-in for it: write a device token into \"token\" in " +
          s.configPath + ", where it stays, and start it again (docs/running.md says more).\n";
    }
  } else {
    out += "Nimbrook Rizodiv is not signed in yet: sign in from its window.\n";
  }
  // The log's own lines come next, written for whoever looks into the program.
  if (!s.logPath.empty()) out += "Its log is " + s.logPath + "; the lines below are from it.\n";
  return out;
}

}  // namespace rizodiv
