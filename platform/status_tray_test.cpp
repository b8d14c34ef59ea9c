#include "platform/status_tray.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "base/testing/temp_dir.h"
#include "testing/dbus_session.h"
#include "testing/log_capture.h"
#include "testing/tray_host.h"

namespace platform {
namespace {

using testing_peers::DbusSession;
using testing_peers::TrayHost;

constexpr char kTrayWatcher[] = "org.kde.StatusNotifierWatcher";
constexpr char kTrayWatcherPath[] = "/StatusNotifierWatcher";
const std::string kTrayWatcherTemplate =
    std::string(RIZODIV_SOURCE_DIR) + "/testing/status_notifier_watcher.py";
// Generous: python3 and dbusmock start slowly on a loaded machine.
constexpr auto kTrayWait = std::chrono::seconds(30);

// What the tray reported as chosen, in order.
class ChosenItems {
 public:
  void add(int item) {
    std::lock_guard lock(mu_);
    items_.push_back(item);
    cv_.notify_all();
  }
  std::optional<int> next() {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kTrayWait, [&] { return !items_.empty(); })) return std::nullopt;
    int item = items_.front();
    items_.pop_front();
    return item;
  }
  size_t pending() {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<int> items_;
};

std::unique_ptr<DbusSession> trayBus() {
  auto session = DbusSession::start();
  if (!session) ADD_FAILURE() << session.error().message();
  return session ? std::move(*session) : nullptr;
}

std::unique_ptr<StatusTray> startTray(const DbusSession& bus, ChosenItems& chosen,
                                      TrayTexts texts = {"Nimbrook Rizodiv", "Open", "Quit"}) {
  StatusTrayOptions options;
  options.busAddress = bus.address();
  options.id = "test-tray";
  options.icon = {2, 1, std::string("\xff\x10\x20\x30\x80\x01\x02\x03", 8)};
  options.texts = std::move(texts);
  options.onItem = [&chosen](int item) { chosen.add(item); };
  auto tray = StatusTray::start(std::move(options));
  if (!tray) ADD_FAILURE() << tray.error().message();
  return tray ? std::move(*tray) : nullptr;
}

// The names the current watcher was asked to register, once it has been asked.
std::vector<std::string> waitForRegistration(DbusSession& bus, const StatusTray& tray) {
  auto deadline = std::chrono::steady_clock::now() + kTrayWait;
  std::vector<std::string> names;
  while (std::chrono::steady_clock::now() < deadline) {
    auto calls = bus.mockCalls(kTrayWatcher, kTrayWatcherPath, "RegisterStatusNotifierItem");
    if (calls && !calls->empty() && tray.registered()) {
      for (const auto& c : *calls) names.push_back(c.args.empty() ? "" : c.args[0]);
      return names;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return names;
}

TEST(StatusTrayTest, RegistersWithTheWatcherAndServesItsMenuAndTooltip) {
  auto bus = trayBus();
  ASSERT_TRUE(bus);
  ASSERT_TRUE(bus->startMockTemplate(kTrayWatcherTemplate, kTrayWatcher).has_value());
  ChosenItems chosen;
  auto tray = startTray(*bus, chosen, {"Nimbrook Rizodiv", "Open my_app", "Quit"});
  ASSERT_TRUE(tray);

  EXPECT_EQ(waitForRegistration(*bus, *tray), std::vector<std::string>{tray->busName()});
  TrayHost host(bus->address());
  EXPECT_TRUE(host.hasOwner(tray->busName()));

  auto menu = host.menu(tray->busName());
  using Items = std::vector<std::pair<int, std::string>>;
  // "_" would otherwise mark an access key and vanish from the label.
  EXPECT_EQ(menu.items,
            (Items{{kTrayItemOpen, "Open my__app"}, {3, "-"}, {kTrayItemQuit, "Quit"}}));
  EXPECT_EQ(host.tooltipTitle(tray->busName()), "Nimbrook Rizodiv");

  EXPECT_EQ(host.menuPath(tray->busName()), "/MenuBar");
  auto pixmaps = host.iconPixmaps(tray->busName());
  ASSERT_EQ(pixmaps.size(), 1u);
  EXPECT_EQ(pixmaps[0].width, 2);
  EXPECT_EQ(pixmaps[0].height, 1);
  EXPECT_EQ(pixmaps[0].bytes, 8u);
}

TEST(StatusTrayTest, ClicksReachTheProgramAndOtherEventsDoNot) {
  auto bus = trayBus();
  ASSERT_TRUE(bus);
  ChosenItems chosen;
  auto tray = startTray(*bus, chosen);
  ASSERT_TRUE(tray);
  TrayHost host(bus->address());

  EXPECT_EQ(host.event(tray->busName(), kTrayItemQuit, "clicked"), "");
  EXPECT_EQ(chosen.next(), kTrayItemQuit);
  EXPECT_EQ(host.event(tray->busName(), kTrayItemOpen, "clicked"), "");
  EXPECT_EQ(chosen.next(), kTrayItemOpen);

  // Left click on the icon opens the window.
  EXPECT_EQ(host.activate(tray->busName()), "");
  EXPECT_EQ(chosen.next(), kTrayItemOpen);

  // Hovering, the separator, the menu root and a right click choose nothing; an
  // unknown item is refused.
  EXPECT_EQ(host.event(tray->busName(), kTrayItemQuit, "hovered"), "");
  EXPECT_EQ(host.event(tray->busName(), 3, "clicked"), "");
  EXPECT_EQ(host.event(tray->busName(), 0, "clicked"), "");
  EXPECT_EQ(host.secondaryActivate(tray->busName()), "");
  EXPECT_NE(host.event(tray->busName(), 99, "clicked"), "");
  // Each call is handled before it is answered, so nothing can still be on its way.
  EXPECT_EQ(chosen.pending(), 0u);
}

TEST(StatusTrayTest, NewTextsShowAtOnceUnderANewRevision) {
  auto bus = trayBus();
  ASSERT_TRUE(bus);
  ChosenItems chosen;
  auto tray = startTray(*bus, chosen);
  ASSERT_TRUE(tray);
  TrayHost host(bus->address());
  auto before = host.menu(tray->busName());

  tray->setTexts({"Titlu", "Deschide", "Închide"});
  auto after = host.menu(tray->busName());
  EXPECT_GT(after.revision, before.revision);
  using Items = std::vector<std::pair<int, std::string>>;
  EXPECT_EQ(after.items,
            (Items{{kTrayItemOpen, "Deschide"}, {3, "-"}, {kTrayItemQuit, "Închide"}}));
  EXPECT_EQ(host.tooltipTitle(tray->busName()), "Titlu");
}

TEST(StatusTrayTest, WaitsForAWatcherAndRegistersAgainWhenItsOwnerChanges) {
  auto bus = trayBus();
  ASSERT_TRUE(bus);
  testing_peers::LogCapture log;
  ChosenItems chosen;
  auto tray = startTray(*bus, chosen);
  ASSERT_TRUE(tray);
  EXPECT_FALSE(tray->registered());

  // The panel starts after the program.
  ASSERT_TRUE(bus->startMockTemplate(kTrayWatcherTemplate, kTrayWatcher).has_value());
  EXPECT_EQ(waitForRegistration(*bus, *tray), std::vector<std::string>{tray->busName()});

  // The panel restarts: the new watcher knows nothing of the item until it
  // registers again.
  bus->stopMocks();
  TrayHost host(bus->address());
  auto gone = std::chrono::steady_clock::now() + kTrayWait;
  while (host.hasOwner(kTrayWatcher) && std::chrono::steady_clock::now() < gone) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(bus->startMockTemplate(kTrayWatcherTemplate, kTrayWatcher).has_value());
  EXPECT_EQ(waitForRegistration(*bus, *tray), std::vector<std::string>{tray->busName()});

  // Said once, however often the watcher comes and goes.
  std::string text = log.text();
  const std::string line = "tray: no status notifier watcher";
  size_t first = text.find(line);
  EXPECT_NE(first, std::string::npos) << text;
  EXPECT_EQ(text.find(line, first + 1), std::string::npos) << text;
}

TEST(StatusTrayTest, RemovingTheTrayWithdrawsTheItemFromTheBus) {
  auto bus = trayBus();
  ASSERT_TRUE(bus);
  ChosenItems chosen;
  auto tray = startTray(*bus, chosen);
  ASSERT_TRUE(tray);
  std::string name = tray->busName();
  TrayHost host(bus->address());
  EXPECT_TRUE(host.hasOwner(name));
  tray.reset();
  // The bus hears the closed connection a moment after the tray is gone, so
  // another client may still see the name at first.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (host.hasOwner(name) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(host.hasOwner(name));
}

TEST(StatusTrayTest, StartFailsWithoutABus) {
  base::TempDir dir;
  StatusTrayOptions options;
  options.busAddress = "unix:path=" + dir.join("no-bus");
  auto tray = StatusTray::start(std::move(options));
  ASSERT_FALSE(tray);
  EXPECT_NE(tray.error().message().find("connect to the session bus"), std::string::npos);
}

}  // namespace
}  // namespace platform
