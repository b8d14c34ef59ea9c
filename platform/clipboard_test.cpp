#include "platform/clipboard.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "base/testing/file_contents.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "testing/recorder_program.h"
#include "testing/webhost/xvfb_display.h"

namespace platform {
namespace {

using base::ScopedEnv;
using testing_peers::RecorderProgram;

TEST(ClipboardCommandsForTest, WaylandToolsUnderWaylandElseXclipElseNone) {
  struct Case {
    const char* name;
    ClipboardSession session;
    const char* reader;  // nullptr: no clipboard
  } cases[] = {
      {"Wayland with its tools", {true, true, true}, "wl-paste"},
      {"Wayland alone, tools missing: the error names them", {true, false, false}, "wl-paste"},
      {"Wayland without its tools but with Xwayland", {true, false, true}, "xclip"},
      {"X", {false, false, true}, "xclip"},
      {"X, Wayland tools installed but unused", {false, true, true}, "xclip"},
      {"no display", {false, true, false}, nullptr},
  };
  for (const auto& c : cases) {
    auto commands = clipboardCommandsFor(c.session);
    if (c.reader == nullptr) {
      EXPECT_FALSE(commands.has_value()) << c.name;
      continue;
    }
    ASSERT_TRUE(commands.has_value()) << c.name;
    EXPECT_EQ(commands->read.front(), c.reader) << c.name;
  }
  // Text goes both ways as UTF-8 and is never asked for in another encoding.
  auto x = clipboardCommandsFor({false, false, true});
  EXPECT_EQ(x->read, (std::vector<std::string>{"xclip", "-selection", "clipboard", "-out",
                                               "-target", "UTF8_STRING"}));
  EXPECT_EQ(x->write, (std::vector<std::string>{"xclip", "-selection", "clipboard", "-in",
                                                "-target", "UTF8_STRING"}));
}

TEST(CommandClipboardTest, ReadsWhatTheToolPrintsAndMapsItsFailures) {
  base::TempDir dir;
  struct Case {
    const char* name;
    std::string script;
    std::optional<std::string> want;  // nullopt: an error
  } cases[] = {
      {"text as printed, line ends kept", "printf 'two\\nlines\\n'", "two\nlines\n"},
      {"no text on the clipboard", "echo 'Error: target UTF8_STRING not available' >&2; exit 1",
       ""},
      {"the display went away", "echo \"Error: Can't open display: :5\" >&2; exit 1", std::nullopt},
      {"killed", "kill -9 $$", std::nullopt},
  };
  for (const auto& c : cases) {
    RecorderProgram reader(dir.path(), "reader", c.script);
    CommandClipboard clipboard({{reader.path()}, {"unused"}, {"target UTF8_STRING not available"}});
    auto text = clipboard.getText();
    if (c.want) {
      ASSERT_TRUE(text.has_value()) << c.name << ": " << text.error().message();
      EXPECT_EQ(*text, *c.want) << c.name;
    } else {
      ASSERT_FALSE(text.has_value()) << c.name;
    }
  }
  RecorderProgram gone(dir.path(), "gone", "echo \"Error: Can't open display: :5\" >&2; exit 1");
  auto text = CommandClipboard({{gone.path()}, {"unused"}, {}}).getText();
  ASSERT_FALSE(text.has_value());
  EXPECT_NE(text.error().message().find("Can't open display: :5"), std::string::npos)
      << text.error().message();
}

TEST(CommandClipboardTest, WritesTheTextOnTheToolsInput) {
  base::TempDir dir;
  RecorderProgram writer(dir.path(), "writer", "cat > '" + dir.join("got") + "'");
  RecorderProgram refusing(dir.path(), "refusing", "echo 'no owner' >&2; exit 2");
  const std::string text = "ĉu — \"quoted\" $HOME `x`\nsecond line";
  ASSERT_TRUE(CommandClipboard({{"unused"}, {writer.path(), "-in"}, {}}).setText(text));
  EXPECT_EQ(base::fileContents(dir.join("got")), text);
  EXPECT_EQ(writer.calls(), (std::vector<std::vector<std::string>>{{"-in"}}));

  auto refused = CommandClipboard({{"unused"}, {refusing.path()}, {}}).setText("x");
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("no owner"), std::string::npos);

  // A NUL would cut the text short in every tool: refused before anything runs.
  EXPECT_FALSE(CommandClipboard({{"unused"}, {writer.path()}, {}}).setText(std::string("a\0b", 3)));
  EXPECT_EQ(writer.calls().size(), 1u);
}

TEST(ClipboardTest, WithoutADisplayThereIsNoClipboard) {
  ScopedEnv display("DISPLAY", std::nullopt);
  ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  EXPECT_FALSE(desktopClipboard()->getText().has_value());
  EXPECT_FALSE(desktopClipboard()->setText("x").has_value());
}

TEST(ClipboardTest, RoundTripThroughARealXClipboard) {
  if (!testing_peers::XvfbDisplay::installed()) GTEST_SKIP() << "Xvfb is not installed";
  if (::access("/usr/bin/xclip", X_OK) != 0) GTEST_SKIP() << "xclip is not installed";
  auto x = testing_peers::XvfbDisplay::start();
  ASSERT_TRUE(x.has_value()) << x.error().message();
  ScopedEnv display("DISPLAY", x->name());
  ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);

  auto clipboard = desktopClipboard();
  auto empty = clipboard->getText();
  ASSERT_TRUE(empty.has_value()) << empty.error().message();
  EXPECT_EQ(*empty, "");

  const std::string first = "Ĉiuj — first\nline two ";
  ASSERT_TRUE(clipboard->setText(first));
  auto got = clipboard->getText();
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, first);

  // A second copy replaces the first, as it does for a person.
  ASSERT_TRUE(clipboard->setText("second"));
  EXPECT_EQ(clipboard->getText().value(), "second");
}

}  // namespace
}  // namespace platform
