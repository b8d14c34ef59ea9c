// The program's first words on its terminal when it starts without a window or
// without a sign-in: in plain sentences, what it can do then, what to do about it,
// and where its log is. Its log lines follow.
#pragma once

#include <string>

namespace rizodiv {

struct startState {
  bool window = false;          // the page is in a window on the person's display
  bool displayAnswers = false;  // a desktop display answers here
  bool signedIn = false;        // a sign-in is stored (perhaps behind a locked keyring)
  bool sessionBus = false;      // a session bus runs here, where a keyring may keep a sign-in
  std::string configPath;       // config.json
  std::string logPath;          // app.log; empty when no log is written
};

// The sentences, one a line; empty when the program has a window and a sign-in.
std::string startNotice(const startState& state);

}  // namespace rizodiv
