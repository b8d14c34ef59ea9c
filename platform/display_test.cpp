#include "platform/display.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/private_file.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "testing/webhost/xvfb_display.h"

namespace platform {
namespace {

using base::ScopedEnv;
using namespace std::chrono_literals;

// How many threads this process runs now.
size_t threadCount() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                           std::filesystem::directory_iterator()));
}

// An authority file with one cookie that any display of any host takes.
void writeAuthority(const std::string& path, const std::string& cookie) {
  std::string record;
  const auto field = [&](const std::string& bytes) {
    record.push_back(static_cast<char>(bytes.size() >> 8));
    record.push_back(static_cast<char>(bytes.size() & 0xff));
    record += bytes;
  };
  record += "\xff\xff";  // FamilyWild
  field("");             // any address
  field("");             // any display number
  field("MIT-MAGIC-COOKIE-1");
  field(cookie);
  std::ofstream(path, std::ios::binary) << record;
}

// A Unix socket that listens at `path`, as a compositor's does.
base::UniqueFd listenAt(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof(addr.sun_path) - 1));
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  EXPECT_EQ(::listen(fd.get(), 4), 0);
  return fd;
}

TEST(DisplayTest, ADesktopCountsOnlyWhenItAnswers) {
  if (!testing_peers::XvfbDisplay::installed()) GTEST_SKIP() << "Xvfb is not installed";
  auto xvfb = testing_peers::XvfbDisplay::start();
  ASSERT_TRUE(xvfb.has_value()) << xvfb.error().message();
  const std::string stale = testing_peers::displayNobodyServes();
  ASSERT_FALSE(stale.empty());
  base::TempDir runtime;
  auto compositor = listenAt(runtime.join("wayland-1"));

  struct Case {
    const char* name;
    std::optional<std::string> display, wayland;
    bool answers;
  };
  const Case cases[] = {
      {"no variable", std::nullopt, std::nullopt, false},
      {"a display nobody serves", stale, std::nullopt, false},
      {"an X server", xvfb->name(), std::nullopt, true},
      {"a compositor's socket", std::nullopt, "wayland-1", true},
      {"a compositor's socket by its path", std::nullopt, runtime.join("wayland-1"), true},
      {"a compositor that is gone", std::nullopt, "wayland-0", false},
      {"a compositor that is gone, an X server", xvfb->name(), "wayland-0", true},
  };
  ScopedEnv runtimeDir("XDG_RUNTIME_DIR", runtime.path());
  for (const Case& c : cases) {
    ScopedEnv display("DISPLAY", c.display);
    ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland);
    EXPECT_EQ(displayAnswers(), c.answers) << c.name;
    EXPECT_EQ(displayAnswers(), c.answers) << c.name << ", asked again";
  }
  EXPECT_TRUE(xDisplayAnswers(xvfb->name()));
  EXPECT_FALSE(xDisplayAnswers(stale));
  EXPECT_FALSE(xDisplayAnswers(""));
}

// A display that takes the connection and then never answers (a frozen server,
// an ssh X11 forward whose session hangs) is given up in time, and each attempt
// ends whole: nothing is left waiting on it.
TEST(DisplayTest, ADisplayThatNeverAnswersIsGivenUpInTimeAndLeavesNothingWaiting) {
  testing_peers::SilentDisplay silent;
  ASSERT_FALSE(silent.name().empty());
  const size_t threads = threadCount();
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(xDisplayAnswers(silent.name()));
    // Wide: a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, kDisplayProbeWait + 5s);
  }
  // At most: a thread another test left (a library's pool) may end meanwhile.
  EXPECT_LE(threadCount(), threads);

  displayConnection c = connectDisplay(silent.name(), 300ms);
  EXPECT_EQ(c.conn, nullptr);
  EXPECT_TRUE(c.timedOut);
  EXPECT_LE(threadCount(), threads);
}

// Every way of naming a display that libxcb reads reaches the same server, with
// the cookie it asks for; a wrong or missing cookie, a screen it lacks, or a
// name that is no display, do not.
TEST(DisplayTest, ConnectsAsLibxcbDoesWithThePersonsCookie) {
  if (!testing_peers::XvfbDisplay::installed()) GTEST_SKIP() << "Xvfb is not installed";
  base::TempDir dir;
  const std::string serverAuth = dir.join("server");
  writeAuthority(serverAuth, "0123456789abcdef");
  auto xvfb = testing_peers::XvfbDisplay::start(640, 480, {"-auth", serverAuth});
  ASSERT_TRUE(xvfb.has_value()) << xvfb.error().message();
  const std::string number = xvfb->name().substr(1);
  const std::string good = dir.join("good"), wrong = dir.join("wrong"), none = dir.join("none");
  writeAuthority(good, "0123456789abcdef");
  writeAuthority(wrong, "fedcba9876543210");
  std::ofstream(none).flush();

  struct Case {
    std::string name, authority;
    bool connects;
    int screen;
  };
  const Case cases[] = {
      {":" + number, good, true, 0},
      {":" + number + ".0", good, true, 0},
      {"unix:" + number, good, true, 0},
      {"unix/:" + number, good, true, 0},
      {":" + number + ".1", good, false, 0},
      {":" + number, wrong, false, 0},
      {":" + number, none, false, 0},
      {"no display", good, false, 0},
      {":", good, false, 0},
      {":" + number + ".", good, false, 0},
  };
  for (const Case& c : cases) {
    ScopedEnv authority("XAUTHORITY", c.authority);
    displayConnection made = connectDisplay(c.name, 10s);
    EXPECT_EQ(made.conn != nullptr, c.connects) << c.name;
    EXPECT_FALSE(made.timedOut) << c.name;
    if (made.conn == nullptr) continue;
    EXPECT_EQ(xcb_connection_has_error(made.conn), 0) << c.name;
    EXPECT_EQ(made.screen, c.screen) << c.name;
    xcb_disconnect(made.conn);
  }
}

}  // namespace
}  // namespace platform
