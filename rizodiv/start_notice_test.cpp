#include "rizodiv/start_notice.h"

#include <gtest/gtest.h>

namespace rizodiv {
namespace {

TEST(StartNoticeTest, SaysWhatIsMissingAndWhereTheLogIs) {
  const std::string config = "/h/.nimbrook/config.json";
  const std::string appLog = "/h/.nimbrook/app.log";
  const std::string log = "Its log is /h/.nimbrook/app.log; the lines below are from it.\n";
  const std::string noWindow =
      "Nimbrook Rizodiv is running without a window: no desktop display answers here (DISPLAY "
      "or WAYLAND_DISPLAY).\n";
  struct Case {
    const char* name;
    startState state;  // window, display answers, signed in, session bus, config, log
    std::string notice;
  };
  const Case cases[] = {
      {"a window and a sign-in", {true, true, true, true, "", ""}, ""},
      {"a window, no sign-in",
       {true, true, false, false, config, appLog},
       "Nimbrook Rizodiv is not signed in yet: sign in from its window.\n" + log},
      {"no display, no sign-in, a session bus",
       {false, false, false, true, config, appLog},
       noWindow +
           "It is not signed in, and cannot be signed in without a window: sign in from its "
           "window in a desktop session on this computer (a keyring keeps the sign-in for later "
           "starts), or write a device token into \"token\" in /h/.nimbrook/config.json "
           "(docs/running.md says more).\n" +
           log},
      // A keyring this start cannot reach is no advice for it.
      {"no display, no sign-in, no session bus",
       {false, false, false, false, config, appLog},
       noWindow +
           "It is not signed in, and cannot be signed in without a window. With no session bus "
           "here, no keyring can keep a sign-in for it: write a device token into \"token\" in "
           "/h/.nimbrook/config.json, where it stays, and start it again (docs/running.md says "
           "more).\n" +
           log},
      {"a display the browser could not use, a sign-in",
       {false, true, true, false, config, appLog},
       "Nimbrook Rizodiv is running without a window: its browser could not show one here (the "
       "log says why).\nIt is signed in, and connects and serves agents as it does with a "
       "window; shared folders and settings are changed from its window in a desktop "
       "session.\n" +
           log},
      {"no log written",
       {true, true, false, false, config, ""},
       "Nimbrook Rizodiv is not signed in yet: sign in from its window.\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(startNotice(c.state), c.notice) << c.name;
}

}  // namespace
}  // namespace rizodiv
