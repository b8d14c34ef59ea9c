// The host against Debian's Chromium, headless: the page is served from memory, its
// calls reach the bound methods, and the program's life runs start-up, page ready and
// shutdown in order. The page-level rules (gate, order, frames) are driven through
// Playwright in testing/webhost/webhost.test.js.
#include "rizodiv/webhost/chromium_frontend.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "base/process.h"
#include "base/testing/temp_dir.h"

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

TEST(ChromiumFrontendTest, ServesThePageCarriesCallsAndRunsTheLifecycleInOrder) {
  if (!chromiumInstalled()) GTEST_SKIP() << kChromiumBinary << " is not installed";
  base::TempDir dir;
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

TEST(ChromiumFrontendTest, ClearingThePortalCacheIsAcceptedByTheBrowser) {
  if (!chromiumInstalled()) GTEST_SKIP() << kChromiumBinary << " is not installed";
  base::TempDir dir;
  Events events;
  HostSettings settings;
  settings.launch.headless = true;
  settings.handleSignals = false;
  ChromiumFrontend host(settings);
  EXPECT_EQ(host.clearPortalCache("http://127.0.0.1:9", 10s), Frontend::kPortalCacheNoWebView);
  Options options;
  options.userDataFolder = dir.join("profile");
  options.assetRoot = "testing/webhost/page/";
  options.bindings = std::make_shared<Bindings>();
  options.onDomReady = [&](RuntimeContextPtr) { events.add("dom-ready"); };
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
