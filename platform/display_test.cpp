#include "platform/display.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>

#include "base/private_file.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "testing/webhost/xvfb_display.h"

namespace platform {
namespace {

using base::ScopedEnv;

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

}  // namespace
}  // namespace platform
