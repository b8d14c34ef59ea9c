#include "rizodiv/tray.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "testing/dbus_session.h"
#include "testing/tray_host.h"

namespace rizodiv {
namespace {

using testing_peers::DbusSession;
using testing_peers::TrayHost;

constexpr char kPanelWatcher[] = "org.kde.StatusNotifierWatcher";
const std::string kPanelTemplate =
    std::string(RIZODIV_SOURCE_DIR) + "/testing/status_notifier_watcher.py";
constexpr auto kPanelWait = std::chrono::seconds(30);

TEST(TrayTest, LabelsFollowTheLanguage) {
  struct Case {
    std::string lang;
    trayLabels want;
  };
  const Case cases[] = {
      {"en", {"Nimbrook Rizodiv", "Open Nimbrook Rizodiv", "Quit Nimbrook Rizodiv"}},
      {"", {"Nimbrook Rizodiv", "Open Nimbrook Rizodiv", "Quit Nimbrook Rizodiv"}},
      {"ro", {"Nimbrook Rizodiv", "Deschide Nimbrook Rizodiv", "Închide Nimbrook Rizodiv"}},
  };
  for (const auto& c : cases) {
    trayLabels got = trayLabelsFor(c.lang);
    EXPECT_EQ(got.Title, c.want.Title) << c.lang;
    EXPECT_EQ(got.Open, c.want.Open) << c.lang;
    EXPECT_EQ(got.Quit, c.want.Quit) << c.lang;
  }
}

// Counts the runs of one action.
class ActionRuns {
 public:
  std::function<void()> fn() {
    return [this] {
      std::lock_guard lock(mu_);
      ++runs_;
      cv_.notify_all();
    };
  }
  bool waitFor(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kPanelWait, [&] { return runs_ >= n; });
  }
  int runs() {
    std::lock_guard lock(mu_);
    return runs_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int runs_ = 0;
};

// The bus name the watcher was last asked to register.
std::string registeredItem(DbusSession& bus, winTray& tray) {
  auto deadline = std::chrono::steady_clock::now() + kPanelWait;
  while (std::chrono::steady_clock::now() < deadline) {
    auto calls =
        bus.mockCalls(kPanelWatcher, "/StatusNotifierWatcher", "RegisterStatusNotifierItem");
    if (calls && !calls->empty() && !calls->back().args.empty() && tray.registered()) {
      return calls->back().args[0];
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return {};
}

TEST(TrayTest, MenuOpensAndQuitsInThePersonsLanguageAndGoesAwayForGood) {
  auto bus = DbusSession::start();
  ASSERT_TRUE(bus) << bus.error().message();
  ASSERT_TRUE((*bus)->startMockTemplate(kPanelTemplate, kPanelWatcher).has_value());
  ActionRuns opened, quit;
  winTray tray((*bus)->address());
  tray.install(trayLabelsFor("ro"), opened.fn(), quit.fn());
  std::string item = registeredItem(**bus, tray);
  ASSERT_FALSE(item.empty());

  TrayHost host((*bus)->address());
  using Items = std::vector<std::pair<int, std::string>>;
  EXPECT_EQ(host.menu(item).items,
            (Items{{1, "Deschide Nimbrook Rizodiv"}, {3, "-"}, {2, "Închide Nimbrook Rizodiv"}}));
  EXPECT_EQ(host.tooltipTitle(item), "Nimbrook Rizodiv");
  // The logo, not the desktop's generic icon.
  auto icon = host.iconPixmaps(item);
  ASSERT_EQ(icon.size(), 1u);
  EXPECT_EQ(icon[0].bytes, static_cast<size_t>(icon[0].width) * icon[0].height * 4);
  EXPECT_GT(icon[0].width, 0);

  tray.refresh(trayLabelsFor("en"));
  EXPECT_EQ(host.menu(item).items,
            (Items{{1, "Open Nimbrook Rizodiv"}, {3, "-"}, {2, "Quit Nimbrook Rizodiv"}}));

  EXPECT_EQ(host.event(item, 2, "clicked"), "");
  EXPECT_TRUE(quit.waitFor(1));
  EXPECT_EQ(host.event(item, 1, "clicked"), "");
  EXPECT_EQ(host.activate(item), "");
  EXPECT_TRUE(opened.waitFor(2));
  EXPECT_EQ(quit.runs(), 1);

  tray.remove();
  EXPECT_FALSE(host.hasOwner(item));
  // Once taken down, the icon stays down for the life of the program.
  tray.install(trayLabelsFor("en"), opened.fn(), quit.fn());
  EXPECT_FALSE(tray.registered());
  EXPECT_FALSE(host.hasOwner(item));
}

}  // namespace
}  // namespace rizodiv
