// The host against Debian's Chromium, headless: the page is served from memory, its
// calls reach the bound methods, and the program's life runs start-up, page ready and
// shutdown in order. The page-level rules (gate, order, frames) are driven through
// Playwright in testing/webhost/webhost.test.js.
#include "rizodiv/webhost/chromium_frontend.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "base/private_file.h"
#include "base/process.h"
#include "base/testing/proc_alive.h"
#include "base/testing/own_home.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "rizodiv/webhost/page_delivery.h"
#include "testing/log_capture.h"
#include "testing/recorder_program.h"

namespace rizodiv::webhost {
namespace {

using Json = nlohmann::json;
using namespace std::chrono_literals;

bool chromiumInstalled() { return ::access(kChromiumBinary, X_OK) == 0; }

class Events {
 public:
  void add(std::string e) {
    std::lock_guard lock(mu_);
    list_.push_back(std::move(e));
    cv_.notify_all();
  }
  bool waitFor(const std::string& e, std::chrono::seconds limit = 30s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit,
                        [&] { return std::find(list_.begin(), list_.end(), e) != list_.end(); });
  }
  std::vector<std::string> list() {
    std::lock_guard lock(mu_);
    return list_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> list_;
};

// The test page, with a profile in `dir`; "dom-ready" once it has loaded.
Options testPageOptions(const base::TempDir& dir, Events& events) {
  Options options;
  options.userDataFolder = dir.join("profile");
  options.assetRoot = "testing/webhost/page/";
  options.bindings = std::make_shared<Bindings>();
  options.onDomReady = [&events](RuntimeContextPtr) { events.add("dom-ready"); };
  return options;
}

// A host whose browser runs without a window and that leaves signals alone.
HostSettings headlessSettings() {
  HostSettings settings;
  settings.launch.headless = true;
  settings.handleSignals = false;
  return settings;
}

TEST(ChromiumFrontendTest, ServesThePageCarriesCallsAndRunsTheLifecycleInOrder) {
  if (!chromiumInstalled()) GTEST_SKIP() << kChromiumBinary << " is not installed";
  base::TempDir dir;
  base::OwnHome home(dir.path());  // the browser's crash reports and settings cache
  Events events;
  HostSettings settings;
  settings.launch.headless = true;
  settings.handleSignals = false;
  settings.onBrowserGone = [&](const base::Error&) { events.add("browser-gone"); };
  ChromiumFrontend host(settings);

  auto bindings = std::make_shared<Bindings>();
  bindings->bind("Record", [&](const Json& a) -> base::Result<Json> {
    events.add("call " + a.at(0).get<std::string>());
    return nullptr;
  });
  Options options;
  options.startState = WindowStartState::Maximised;
  options.userDataFolder = dir.join("profile");
  options.assetRoot = "testing/webhost/page/";
  options.bindings = bindings;
  options.onStartup = [&](RuntimeContextPtr rc) {
    events.add(rc && rc->frontend == &host ? "startup" : "startup without window");
  };
  options.onDomReady = [&](RuntimeContextPtr) { events.add("dom-ready"); };
  options.onShutdown = [&](RuntimeContextPtr rc) {
    events.add(rc->ctx->done() ? "shutdown after the context ended" : "shutdown too early");
  };
  auto run = std::async(std::launch::async, [&] { return host.run(options); });

  // The page's own script calls Record('loaded') once served with the runtime, so this
  // arrives only through the served files, the runtime and the bridge gate.
  ASSERT_TRUE(events.waitFor("call loaded")) << ::testing::PrintToString(events.list());
  ASSERT_TRUE(events.waitFor("dom-ready"));
  ASSERT_TRUE(events.waitFor("startup"));
  // The browser that shows this page is named as the process drawing its windows.
  auto drawing = host.windowProcesses();
  ASSERT_EQ(drawing.size(), 1u);
  std::ifstream proc("/proc/" + std::to_string(drawing[0]) + "/cmdline");
  const std::string cmdline{std::istreambuf_iterator<char>(proc), {}};
  EXPECT_NE(cmdline.find("--user-data-dir=" + dir.join("profile")), std::string::npos);
  host.emitEvent("test:tick", 1);  // no crash, whoever listens
  host.hide();
  host.show();
  host.quit();
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
  ASSERT_TRUE(run.get().has_value());
  EXPECT_TRUE(host.windowProcesses().empty());
  auto list = events.list();
  EXPECT_EQ(list.back(), "shutdown after the context ended");
  EXPECT_EQ(std::count(list.begin(), list.end(), "browser-gone"), 0);
}

// A window browser that dies under the program is a fault to find out: the log
// says what ended its connection and whether its process is gone.
TEST(ChromiumFrontendTest, ABrowserThatDiesLeavesInTheLogWhatEndedIt) {
  if (!chromiumInstalled()) GTEST_SKIP() << kChromiumBinary << " is not installed";
  base::TempDir dir;
  base::OwnHome home(dir.path());
  testing_peers::LogCapture log;
  Events events;
  HostSettings settings;
  settings.launch.headless = true;
  settings.handleSignals = false;
  // No box for the person in a test.
  settings.dialogs = HostDialogs(dir.join("no-zenity"), true);
  settings.onBrowserGone = [&](const base::Error&) { events.add("browser-gone"); };
  ChromiumFrontend host(settings);
  Options options = testPageOptions(dir, events);
  auto run = std::async(std::launch::async, [&] { return host.run(options); });
  ASSERT_TRUE(events.waitFor("dom-ready"));
  const auto browser = host.windowProcesses();
  ASSERT_EQ(browser.size(), 1u);
  ASSERT_EQ(::kill(static_cast<pid_t>(browser[0]), SIGKILL), 0);
  ASSERT_TRUE(events.waitFor("browser-gone"));
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
  EXPECT_TRUE(log.contains(
      "webhost: its DevTools connection ended (devtools pipe: the browser closed it); the browser "
      "process has ended (signal: Killed"))
      << log.text();
}

// A stand-in for the browser: a script in `dir` that runs `body`. A root program's
// browser runs as a user of its own, who must reach it as it reaches the real one.
std::string fakeBrowser(const base::TempDir& dir, const std::string& body) {
  if (::chmod(dir.path().c_str(), 0755) != 0) return {};
  const std::string path = dir.join("browser");
  if (!base::writeFileAtomic(path, "#!/bin/sh\n" + body + "\n", 0755)) return {};
  return path;
}

Options fakeWindowOptions(const base::TempDir& dir, Events& events) {
  Options options;
  options.title = "Nimbrook Rizodiv";
  options.userDataFolder = dir.join("profile");
  options.assetRoot = "testing/webhost/page/";
  options.bindings = std::make_shared<Bindings>();
  options.onStartup = [&events](RuntimeContextPtr) { events.add("startup"); };
  return options;
}

// The window is set up beside the program's start, not before it: a browser that
// never answers (a keyring question it waits on, a display that hangs) holds up
// neither the start-up (the lane) nor the quit, and is ended with the program.
TEST(ChromiumFrontendTest, ABrowserThatNeverAnswersHoldsUpNeitherStartUpNorQuit) {
  base::TempDir dir;
  Events events;
  HostSettings settings;
  // Keeps the DevTools pipe open and never answers on it.
  settings.launch.binary = fakeBrowser(dir, "exec sleep 600");
  settings.launch.headless = true;
  settings.handleSignals = false;
  settings.onBrowserGone = [&](const base::Error&) { events.add("browser-gone"); };
  ChromiumFrontend host(settings);
  auto run = std::async(std::launch::async, [&] { return host.run(fakeWindowOptions(dir, events)); });
  // Well under the browser's 30 s answer time, which the old order waited out first.
  ASSERT_TRUE(events.waitFor("startup", 15s)) << ::testing::PrintToString(events.list());
  const auto browser = host.windowProcesses();
  ASSERT_EQ(browser.size(), 1u);
  host.quit();
  ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(run.get().has_value());
  EXPECT_FALSE(base::testing::processAlive(static_cast<pid_t>(browser[0])));
  EXPECT_EQ(events.list(), std::vector<std::string>{"startup"});
}

class FakeNotifier : public platform::Notifier {
 public:
  explicit FakeNotifier(bool takes) : takes_(takes) {}
  base::Status notify(const std::string& title, const std::string& body,
                      platform::NoticeClick) override {
    std::lock_guard lock(mu_);
    notices_.push_back(title + ": " + body);
    if (!takes_) return base::fail("no session bus");
    return {};
  }
  std::vector<std::string> notices() {
    std::lock_guard lock(mu_);
    return notices_;
  }

 private:
  const bool takes_;
  std::mutex mu_;
  std::vector<std::string> notices_;
};

template <typename F>
bool eventually(F done, std::chrono::seconds limit = 15s) {
  for (auto until = std::chrono::steady_clock::now() + limit; !done();
       std::this_thread::sleep_for(20ms)) {
    if (std::chrono::steady_clock::now() >= until) return false;
  }
  return true;
}

// A window that cannot open is said where the person looks: a desktop
// notification, else (no notifications without a session bus) a box, else one
// line in the log. The program runs on without it either way.
TEST(ChromiumFrontendTest, AWindowThatCannotOpenIsToldOnTheDesktop) {
  constexpr char kWhy[] = "The window could not open (";
  constexpr char kLogLine[] = "nothing on the desktop can say that the window could not open";
  struct Case {
    const char* name;
    bool notificationTaken;
    bool dialogInstalled;
    bool box;
    bool logged;
  };
  const Case cases[] = {
      {"notification", true, true, false, false},
      {"no notification: a box", false, true, true, false},
      {"neither: the log", false, false, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::TempDir dir;
    testing_peers::LogCapture log;
    Events events;
    testing_peers::RecorderProgram zenity(dir.path(), "zenity");
    auto notifier = std::make_shared<FakeNotifier>(c.notificationTaken);
    HostSettings settings;
    // A browser that ends at once.
    settings.launch.binary = fakeBrowser(dir, "exit 1");
    settings.launch.headless = false;
    settings.handleSignals = false;
    settings.notifier = notifier;
    settings.dialogs = HostDialogs(c.dialogInstalled ? zenity.path() : dir.join("no-zenity"), true);
    settings.onBrowserGone = [&](const base::Error&) { events.add("browser-gone"); };
    ChromiumFrontend host(settings);
    auto run =
        std::async(std::launch::async, [&] { return host.run(fakeWindowOptions(dir, events)); });
    ASSERT_TRUE(events.waitFor("startup", 15s));
    ASSERT_TRUE(eventually([&] { return !notifier->notices().empty(); }));
    EXPECT_NE(notifier->notices()[0].find(kWhy), std::string::npos) << notifier->notices()[0];
    if (c.box) {
      ASSERT_TRUE(eventually([&] { return !zenity.calls().empty(); }));
      const auto args = zenity.calls()[0];
      ASSERT_GE(args.size(), 4u);
      EXPECT_EQ(args[0], "--warning");
      EXPECT_EQ(args[2], "--title=Nimbrook Rizodiv");
      EXPECT_NE(args[3].find(kWhy), std::string::npos) << args[3];
    }
    if (c.logged) {
      EXPECT_TRUE(eventually([&] { return log.contains(kLogLine); })) << log.text();
    }
    // The program is still running, without a window.
    EXPECT_EQ(run.wait_for(500ms), std::future_status::timeout);
    host.quit();
    ASSERT_EQ(run.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(run.get().has_value());
    EXPECT_EQ(events.list(), std::vector<std::string>{"startup"});
    if (!c.box) {
      EXPECT_TRUE(zenity.calls().empty());
    }
    EXPECT_EQ(log.contains(kLogLine), c.logged) << log.text();
    EXPECT_NE(log.text().find("running without a window"), std::string::npos) << log.text();
  }
}

class RecordingScreens : public platform::Screens {
 public:
  platform::ScreenList getAll(std::optional<platform::Rect> window) override {
    windows.push_back(window);
    platform::Screen screen;
    screen.isCurrent = true;
    screen.width = 7;
    return {{screen}, {}};
  }
  std::vector<std::optional<platform::Rect>> windows;
};

class MemoryClipboard : public platform::Clipboard {
 public:
  base::Result<std::string> getText() override { return text; }
  base::Status setText(const std::string& t) override {
    text = t;
    return {};
  }
  std::string text;
};

TEST(ChromiumFrontendTest, ScreensAreListedAgainstTheWindowTheBrowserReports) {
  if (!chromiumInstalled()) GTEST_SKIP() << kChromiumBinary << " is not installed";
  base::TempDir dir;
  base::OwnHome home(dir.path());  // the browser's crash reports and settings cache
  Events events;
  auto screens = std::make_shared<RecordingScreens>();
  auto clipboard = std::make_shared<MemoryClipboard>();
  HostSettings settings;
  settings.launch.headless = true;
  settings.handleSignals = false;
  settings.screens = screens;
  settings.clipboard = clipboard;
  ChromiumFrontend host(settings);
  Options options;
  options.width = 900;
  options.height = 600;
  options.userDataFolder = dir.join("profile");
  options.assetRoot = "testing/webhost/page/";
  options.bindings = std::make_shared<Bindings>();
  options.onDomReady = [&](RuntimeContextPtr) { events.add("dom-ready"); };
  auto run = std::async(std::launch::async, [&] { return host.run(options); });
  ASSERT_TRUE(events.waitFor("dom-ready"));

  platform::ScreenList list = host.screenGetAll();
  EXPECT_TRUE(list.status.has_value());
  ASSERT_EQ(list.screens.size(), 1u);
  EXPECT_EQ(list.screens[0].width, 7);
  ASSERT_EQ(screens->windows.size(), 1u);
  ASSERT_TRUE(screens->windows[0].has_value()) << "the browser did not say where its window is";
  EXPECT_GT(screens->windows[0]->width, 0);
  EXPECT_GT(screens->windows[0]->height, 0);

  ASSERT_TRUE(host.clipboardSetText("copied"));
  EXPECT_EQ(host.clipboardGetText().value(), "copied");
  host.quit();
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
}

// The rows of a flood leave their garbage in the page; the browser is made to
// collect it as the rows come, not tens of seconds after the flood. An object
// nothing but a weak reference holds is gone once enough pages of rows went to
// the page.
TEST(ChromiumFrontendTest, PagesOfRowsHaveTheBrowserCollectThePagesGarbage) {
  if (!chromiumInstalled()) GTEST_SKIP() << kChromiumBinary << " is not installed";
  base::TempDir dir;
  base::OwnHome home(dir.path());  // the browser's crash reports and settings cache
  Events events;
  ChromiumFrontend host(headlessSettings());
  Options options = testPageOptions(dir, events);
  auto bindings = std::make_shared<Bindings>();
  bindings->bind("Record", [&](const Json& a) -> base::Result<Json> {
    events.add(a.at(0).get<std::string>());
    return nullptr;
  });
  options.bindings = bindings;
  auto run = std::async(std::launch::async, [&] { return host.run(options); });
  ASSERT_TRUE(events.waitFor("loaded"));
  // A page of rows at a time, each handed whole before the next (a flood would be
  // cut down to its last page before it reached the page).
  int id = 0;
  auto handPage = [&] {
    for (size_t i = 1; i <= kPageActivityRows; ++i) {
      nlohmann::ordered_json row = {{"id", std::to_string(++id)}, {"action", "stat"}};
      if (i == kPageActivityRows) row["last"] = true;
      host.emitEvent("log", row);
    }
    return events.waitFor("row:" + std::to_string(id));
  };
  static_assert(kRowsPerCollection % kPageActivityRows == 0);
  for (size_t page = 1; page < kRowsPerCollection / kPageActivityRows; ++page) {
    ASSERT_TRUE(handPage()) << page;
  }
  host.emitEvent("test:probe-new", 0);
  ASSERT_TRUE(handPage());
  // The collection is asked right after the last rows; the probe looks until it
  // is done. Left to itself the browser collects an idle page's garbage only
  // about 15 s later.
  auto collected = [&] {
    auto list = events.list();
    return std::find(list.begin(), list.end(), "probe:collected") != list.end();
  };
  const auto asked = std::chrono::steady_clock::now();
  while (!collected() && std::chrono::steady_clock::now() - asked < 8s) {
    host.emitEvent("test:probe", 0);
    std::this_thread::sleep_for(250ms);
  }
  EXPECT_TRUE(collected()) << "the page's garbage was not collected";
  host.quit();
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
}

TEST(ChromiumFrontendTest, ClearingThePortalCacheIsAcceptedByTheBrowser) {
  if (!chromiumInstalled()) GTEST_SKIP() << kChromiumBinary << " is not installed";
  base::TempDir dir;
  base::OwnHome home(dir.path());  // the browser's crash reports and settings cache
  Events events;
  ChromiumFrontend host(headlessSettings());
  EXPECT_EQ(host.clearPortalCache("http://127.0.0.1:9", 10s), Frontend::kPortalCacheNoWebView);
  Options options = testPageOptions(dir, events);
  auto run = std::async(std::launch::async, [&] { return host.run(options); });
  ASSERT_TRUE(events.waitFor("dom-ready"));
  // Nothing was cached for this origin: both calls go through and nothing is counted.
  EXPECT_EQ(host.clearPortalCache("http://127.0.0.1:9", 20s), 0);
  host.quit();
  ASSERT_EQ(run.wait_for(30s), std::future_status::ready);
}

// Reads stdout lines of a test host.
class HostProcess {
 public:
  HostProcess(const std::string& profile, const std::string& runtimeDir,
              const std::string& instance) {
    base::SpawnOptions o;
    o.argv = {WEBHOST_TEST_HOST, "--profile",  profile, "--runtime-dir",
              runtimeDir,        "--instance", instance};
    o.stdoutMode = base::StdioMode::kPipe;
    auto p = base::Process::spawn(o);
    if (!p) throw std::runtime_error(p.error().message());
    process_.emplace(std::move(*p));
  }
  ~HostProcess() {
    if (process_) {
      process_->kill(SIGTERM);
      if (!process_->waitFor(15s)) process_->killGroup();
    }
  }
  // The next line that starts with `prefix`, within `limit`.
  std::optional<std::string> lineStartingWith(const std::string& prefix,
                                              std::chrono::milliseconds limit = 30s) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      for (auto nl = buffer_.find('\n'); nl != std::string::npos; nl = buffer_.find('\n')) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        if (line.rfind(prefix, 0) == 0) return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{process_->stdoutFd().get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char buf[1024];
      ssize_t n = ::read(p.fd, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer_.append(buf, static_cast<size_t>(n));
    }
  }
  base::Process& process() { return *process_; }

 private:
  std::optional<base::Process> process_;
  std::string buffer_;
};

TEST(ChromiumFrontendTest, ASecondLaunchBringsTheFirstToTheFrontAndExitsZero) {
  if (!chromiumInstalled()) GTEST_SKIP() << kChromiumBinary << " is not installed";
  base::TempDir dir;
  base::OwnHome home(dir.path());  // the browser's crash reports and settings cache
  HostProcess first(dir.join("p1"), dir.path(), "same");
  ASSERT_TRUE(first.lineStartingWith("ready "));

  HostProcess second(dir.join("p2"), dir.path(), "same");
  EXPECT_TRUE(second.lineStartingWith("forwarded"));
  auto status = second.process().waitFor(15s);
  ASSERT_TRUE(status.has_value());
  EXPECT_TRUE(status->exited);
  EXPECT_EQ(status->code, 0);
  EXPECT_TRUE(first.lineStartingWith("second-launch"));

  // Another instance value runs side by side.
  HostProcess other(dir.join("p3"), dir.path(), "other");
  EXPECT_TRUE(other.lineStartingWith("ready "));
}

}  // namespace
}  // namespace rizodiv::webhost
