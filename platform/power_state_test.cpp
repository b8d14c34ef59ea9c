#include "platform/power_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/scoped_env.h"
#include "testing/dbus_session.h"
#include "testing/power_peer.h"

namespace platform {
namespace {

using namespace std::chrono_literals;

template <class F>
bool eventually(F done, std::chrono::seconds timeout = 30s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// A bus of its own standing in for the system bus, with the fake services of
// testing/power_peer.py on it.
class PowerStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto session = testing_peers::DbusSession::start();
    ASSERT_TRUE(session) << session.error().message();
    bus_ = std::move(*session);
    env_.emplace("DBUS_SYSTEM_BUS_ADDRESS", bus_->address());
  }

  bool startPeer(const std::vector<std::string>& services) {
    return peer_.start(bus_->address(), services);
  }
  bool command(const std::string& line) { return peer_.command(line); }

  std::unique_ptr<testing_peers::DbusSession> bus_;
  std::optional<base::ScopedEnv> env_;
  testing_peers::PowerPeer peer_;
};

TEST_F(PowerStateTest, ReadsBatteryAndMeteredNetworkFromTheirServices) {
  ASSERT_TRUE(startPeer({"upower", "networkmanager"}));
  struct Case {
    const char* command;
    bool battery, batteryKnown, limited, limitedKnown;
  };
  const Case cases[] = {
      {"metered 0", false, true, false, true},
      {"battery true", true, true, false, true},
      {"metered 1", true, true, true, true},   // yes
      {"metered 2", true, true, false, true},  // no
      {"metered 3", true, true, true, true},   // guessed yes
      {"metered 4", true, true, false, true},  // guessed no
      {"battery false", false, true, false, true},
      // A value of the wrong type is not trusted.
      {"battery text", false, false, false, true},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(command(c.command)) << c.command;
    const PowerReading battery = onBattery();
    const PowerReading limited = networkLimited();
    EXPECT_EQ(battery.value, c.battery) << c.command;
    EXPECT_EQ(battery.known, c.batteryKnown) << c.command;
    EXPECT_EQ(limited.value, c.limited) << c.command;
    EXPECT_EQ(limited.known, c.limitedKnown) << c.command;
  }
}

TEST_F(PowerStateTest, WithoutTheServicesNothingIsKnown) {
  const PowerReading battery = onBattery();
  const PowerReading limited = networkLimited();
  EXPECT_FALSE(battery.known);
  EXPECT_FALSE(limited.known);
  SleepWatch watch([] {});
  EXPECT_FALSE(watch.watching());
  // No bus at all.
  base::ScopedEnv none("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/bus");
  EXPECT_FALSE(onBattery().known);
  EXPECT_FALSE(SleepWatch([] {}).watching());
}

TEST_F(PowerStateTest, ResumeIsHeardFromLogindOnly) {
  ASSERT_TRUE(startPeer({"logind"}));
  std::atomic<int> resumes{0};
  auto watch = std::make_unique<SleepWatch>([&] { ++resumes; });
  ASSERT_TRUE(watch->watching());
  ASSERT_TRUE(command("sleep true"));
  ASSERT_TRUE(command("forged false"));
  ASSERT_TRUE(command("sleep false"));
  ASSERT_TRUE(eventually([&] { return resumes.load() >= 1; }));
  // Signals arrive in order: had the forged or the sleeping one counted, the
  // count would already be past one.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(resumes.load(), 1);
  watch.reset();
  ASSERT_TRUE(command("sleep false"));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(resumes.load(), 1);
}

}  // namespace
}  // namespace platform
