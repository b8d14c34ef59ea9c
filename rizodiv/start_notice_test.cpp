#include "rizodiv/start_notice.h"

#include <gtest/gtest.h>

namespace rizodiv {
namespace {

TEST(StartNoticeTest, SaysWhatIsMissingAndWhereTheLogIs) {
  const std::string log = "Its log is /h/.nimbrook/app.log.\n";
  const std::string notSignedIn =
      "It is not signed in, and cannot be signed in without a window: sign in from its window in "
      "a desktop session on this computer (a keyring keeps the sign-in for later starts), or "
      "write a device token into \"token\" in /h/.nimbrook/config.json (docs/running.md says "
      "more).\n";
  struct Case {
    const char* name;
    startState state;
    std::string notice;
  };
  const Case cases[] = {
      {"a window and a sign-in", {true, true, true, "", ""}, ""},
      {"a window, no sign-in",
       {true, true, false, "/h/.nimbrook/config.json", "/h/.nimbrook/app.log"},
       "Nimbrook Rizodiv is not signed in yet: sign in from its window.\n" + log},
      {"no display, no sign-in",
       {false, false, false, "/h/.nimbrook/config.json", "/h/.nimbrook/app.log"},
       "Nimbrook Rizodiv is running without a window: no desktop display answers here (DISPLAY "
       "or WAYLAND_DISPLAY).\n" +
           notSignedIn + log},
      {"a display the browser could not use, a sign-in",
       {false, true, true, "/h/.nimbrook/config.json", "/h/.nimbrook/app.log"},
       "Nimbrook Rizodiv is running without a window: its browser could not show one here (the "
       "log says why).\nIt is signed in, and connects and serves agents as it does with a "
       "window; shared folders and settings are changed from its window in a desktop "
       "session.\n" +
           log},
      {"no log written",
       {true, true, false, "/h/.nimbrook/config.json", ""},
       "Nimbrook Rizodiv is not signed in yet: sign in from its window.\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(startNotice(c.state), c.notice) << c.name;
}

}  // namespace
}  // namespace rizodiv
