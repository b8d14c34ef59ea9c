#include "rizodiv/screen/x11/x11_operator.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "base/base64.h"
#include "base/process.h"
#include "base/task_runner.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "base/utf8.h"
#include "rizodiv/app.h"
#include "rizodiv/cloud_lane.h"
#include "rizodiv/lane_switch.h"
#include "rizodiv/permissions/override_state.h"
#include "rizodiv/permissions/prompt_services.h"
#include "rizodiv/screen/image_codec.h"
#include "rizodiv/screen/rizodiv_controller.h"
#include "rizodiv/screen/screen_services.h"
#include "rizodiv/screen/stream.h"
#include "rizodiv/screen/x11/logind_lock.h"
#include "testing/app_fixture.h"
#include "testing/cloud_fixture.h"
#include "testing/dbus_session.h"
#include "testing/run_program.h"
#include "testing/screen_viewer.h"
#include "testing/webhost/xvfb_display.h"

namespace rizodiv::screen {
namespace {

using namespace std::chrono_literals;
using testing_peers::eventually;

constexpr char kLogind[] = "org.freedesktop.login1";
constexpr char kSessionPath[] = "/org/freedesktop/login1/session/c1";

base::Status run(std::vector<std::string> argv, const std::vector<std::string>& env = {}) {
  return testing_peers::runProgram(std::move(argv), env);
}

// One X server with two monitors of different sizes, a window manager, and a
// fake logind on a private bus, shared by every test of this executable. It
// starts when a test first asks for it: most tests here never touch it, and
// each test runs in a process of its own.
class DesktopEnv : public ::testing::Environment {
 public:
  void SetUp() override {
    // No test may reach the developer's own display or the machine's logind.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_SESSION_TYPE", "XDG_SESSION_ID"}) {
      base::setEnvForTest(name, nullptr);
    }
    base::setEnvForTest("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/system_bus_socket");
  }

  // Starts the desktop once; false when Xvfb is not installed or the start
  // failed (the failure is the asking test's).
  bool ready() {
    if (!tried_) {
      tried_ = true;
      start();
    }
    return started_;
  }

  void TearDown() override {
    openbox.reset();
    wmHome.reset();
    dbus.reset();
    xvfb.reset();
  }

  base::Status mock(const std::string& path, const std::string& method,
                    const std::vector<std::string>& args) {
    std::vector<std::string> argv = {"gdbus",         "call",      "--address", dbus->address(),
                                     "--dest",        kLogind,     "--object-path", path,
                                     "--method",      "org.freedesktop.DBus.Mock." + method};
    argv.insert(argv.end(), args.begin(), args.end());
    return run(argv);
  }

  base::Status setSession(bool locked, bool active) {
    return mock(kSessionPath, "UpdateProperties",
                {"org.freedesktop.login1.Session",
                 std::string("{'LockedHint': <") + (locked ? "true" : "false") + ">, 'Active': <" +
                     (active ? "true" : "false") + ">}"});
  }

  x11Options options(std::map<std::string, std::string> env = {}) const {
    x11Options o;
    o.display = xvfb ? xvfb->name() : "";
    o.env = [env](const char* name) {
      auto it = env.find(name);
      return it == env.end() ? std::string() : it->second;
    };
    o.logindBus = dbus ? dbus->address() : "";
    return o;
  }

  static constexpr char kManagerIface[] = "org.freedesktop.login1.Manager";
  std::optional<testing_peers::XvfbDisplay> xvfb;
  std::optional<base::TempDir> wmHome;
  std::optional<base::Process> openbox;
  std::unique_ptr<testing_peers::DbusSession> dbus;

 private:
  void start() {
    if (!testing_peers::XvfbDisplay::installed()) return;
    auto x = testing_peers::XvfbDisplay::start(2560, 1024);
    ASSERT_TRUE(x) << x.error().message();
    xvfb.emplace(std::move(*x));
    const std::string d = "DISPLAY=" + xvfb->name();
    ASSERT_TRUE(run({"xrandr", "--setmonitor", "*left", "1280/338x1024/270+0+0", "screen"}, {d}));
    ASSERT_TRUE(run({"xrandr", "--setmonitor", "right", "1280/338x800/211+1280+0", "none"}, {d}));
    base::SpawnOptions wm;
    wm.argv = {"openbox", "--sm-disable"};
    // openbox keeps its log and settings under HOME: here, a home that goes with
    // the desktop, never the person's.
    wmHome.emplace();
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      const std::string entry = *e;
      if (!entry.starts_with("HOME=") && !entry.starts_with("XDG_")) env.push_back(entry);
    }
    env.insert(env.end(), {d, "HOME=" + wmHome->path()});
    wm.env = env;
    auto started = base::Process::spawn(wm);
    ASSERT_TRUE(started) << started.error().message();
    openbox.emplace(std::move(*started));

    auto bus = testing_peers::DbusSession::start();
    ASSERT_TRUE(bus) << bus.error().message();
    dbus = std::move(*bus);
    ASSERT_TRUE(dbus->startMockTemplate("logind", kLogind));
    ASSERT_TRUE(mock("/org/freedesktop/login1", "AddSession", {"c1", "seat0", "1000", "ada", "true"}));
    ASSERT_TRUE(mock("/org/freedesktop/login1", "AddMethod",
                     {kManagerIface, "GetSessionByPID", "u", "o",
                      std::string("ret = '") + kSessionPath + "'"}));
    started_ = true;
  }

  bool tried_ = false;
  bool started_ = false;
};

DesktopEnv* const desktop =
    static_cast<DesktopEnv*>(::testing::AddGlobalTestEnvironment(new DesktopEnv));

class X11OperatorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!desktop->ready()) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_TRUE(desktop->setSession(false, true));
  }
};

// A client of its own on the test display.
struct Client {
  explicit Client(const std::string& display) {
    c = xcb_connect(display.c_str(), nullptr);
    root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
  }
  ~Client() { xcb_disconnect(c); }
  xcb_atom_t atom(const char* name) {
    auto* r = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
    xcb_atom_t a = r->atom;
    std::free(r);
    return a;
  }
  xcb_connection_t* c;
  xcb_window_t root;
};

TEST_F(X11OperatorTest, UnsupportedReasons) {
  auto noXTest = testing_peers::XvfbDisplay::start(640, 480, {"-extension", "XTEST"});
  ASSERT_TRUE(noXTest) << noXTest.error().message();
  const struct {
    std::string display;
    std::map<std::string, std::string> env;
    std::string reason;
  } cases[] = {
      {desktop->xvfb->name(), {}, ""},
      {desktop->xvfb->name(), {{"XDG_SESSION_TYPE", "wayland"}}, "wayland"},
      {desktop->xvfb->name(), {{"WAYLAND_DISPLAY", "wayland-0"}}, "wayland"},
      {"", {}, "no_display"},
      {"", {{"DISPLAY", desktop->xvfb->name()}}, ""},
      {":4097", {}, "no_display"},
      {noXTest->name(), {}, "missing_extension"},
  };
  for (const auto& c : cases) {
    x11Options o = desktop->options(c.env);
    o.display = c.display;
    x11Operator op(o);
    EXPECT_EQ(op.UnsupportedReason(), c.reason) << c.display;
    EXPECT_EQ(op.Supported(), c.reason.empty()) << c.display;
    EXPECT_EQ(op.GetPermissions(false).Accessibility, c.reason.empty()) << c.display;
  }
}

// A display that takes the connection and never answers (a frozen server, an
// ssh X11 forward whose session hangs) is no display, said in time; it is not
// asked again at once, and no watch of it starts.
TEST_F(X11OperatorTest, ADisplayThatNeverAnswersIsNoDisplaySaidInTime) {
  testing_peers::SilentDisplay silent;
  ASSERT_FALSE(silent.name().empty());
  x11Options o = desktop->options();
  o.display = silent.name();
  auto op = std::make_shared<x11Operator>(o);
  struct answers {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::string first, again;
    std::chrono::steady_clock::duration firstTook{}, againTook{};
    bool watchStarted = true;
  };
  auto a = std::make_shared<answers>();
  // Asked on a thread of its own: an operator that waits for good fails the test
  // rather than holding it.
  std::thread([op, a] {
    const auto start = std::chrono::steady_clock::now();
    std::string first = op->UnsupportedReason();
    const auto mid = std::chrono::steady_clock::now();
    std::string again = op->UnsupportedReason();
    const auto end = std::chrono::steady_clock::now();
    const bool watchStarted = op->WatchDisplays([] {}).value.has_value();
    std::lock_guard lock(a->mu);
    a->first = first;
    a->again = again;
    a->firstTook = mid - start;
    a->againTook = end - mid;
    a->watchStarted = watchStarted;
    a->done = true;
    a->cv.notify_all();
  }).detach();
  std::unique_lock lock(a->mu);
  ASSERT_TRUE(a->cv.wait_for(lock, 60s, [&] { return a->done; }))
      << "the operator still waits on the display after 60 s";
  EXPECT_EQ(a->first, "no_display");
  // Wide: a loaded machine.
  EXPECT_LT(a->firstTook, 30s);
  EXPECT_EQ(a->again, "no_display");
  EXPECT_LT(a->againTook, 1s);
  EXPECT_FALSE(a->watchStarted);
}

TEST_F(X11OperatorTest, DisplaysAreTheMonitorsPrimaryFirst) {
  x11Operator op(desktop->options());
  auto displays = op.Displays();
  ASSERT_TRUE(displays.value);
  ASSERT_EQ(displays.value->size(), 2u);
  const Display& left = (*displays.value)[0];
  const Display& right = (*displays.value)[1];
  EXPECT_EQ(left, (Display{displayID("left"), 0, 0, 1280, 1024, 1, true, "left"}));
  EXPECT_EQ(right, (Display{displayID("right"), 1280, 0, 1280, 800, 1, false, "right"}));
  EXPECT_EQ(displayID("left"), 0x124aec70u);  // FNV-1a of the name
}

TEST_F(X11OperatorTest, CursorFollowsThePointer) {
  x11Operator op(desktop->options());
  Client client(desktop->xvfb->name());
  for (Point p : {Point{1500, 300}, Point{10, 1000}}) {
    xcb_warp_pointer(client.c, XCB_NONE, client.root, 0, 0, 0, 0, static_cast<int16_t>(p.X),
                     static_cast<int16_t>(p.Y));
    free(xcb_get_input_focus_reply(client.c, xcb_get_input_focus(client.c), nullptr));
    auto at = op.CursorPosition();
    ASSERT_TRUE(at.value);
    EXPECT_EQ(*at.value, p);
  }
}

TEST_F(X11OperatorTest, FrontmostWindowIsTheActiveOne) {
  x11Operator op(desktop->options());
  Client client(desktop->xvfb->name());
  xcb_window_t w = xcb_generate_id(client.c);
  xcb_create_window(client.c, XCB_COPY_FROM_PARENT, w, client.root, 1400, 100, 300, 200, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, 0, nullptr);
  const std::string title = "Stage window";
  xcb_change_property(client.c, XCB_PROP_MODE_REPLACE, w, client.atom("_NET_WM_NAME"),
                      client.atom("UTF8_STRING"), 8, title.size(), title.data());
  uint32_t pid = static_cast<uint32_t>(::getpid());
  xcb_change_property(client.c, XCB_PROP_MODE_REPLACE, w, client.atom("_NET_WM_PID"),
                      XCB_ATOM_CARDINAL, 32, 1, &pid);
  xcb_map_window(client.c, w);
  uint32_t where[] = {1400, 100};
  xcb_configure_window(client.c, w, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, where);
  xcb_flush(client.c);

  std::optional<WindowInfo> front;
  for (auto until = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
    front = op.FrontmostWindows();
    if (front && front->Title == title && front->Bounds.X >= 1280) break;
  }
  ASSERT_TRUE(front);
  EXPECT_EQ(front->Title, title);
  EXPECT_EQ(front->Bounds.W, 300);
  EXPECT_EQ(front->Bounds.H, 200);
  EXPECT_EQ(front->DisplayID, displayID("right"));
  const std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  EXPECT_EQ(front->App, (AppInfo{std::filesystem::path(exe).filename().string(), exe}));
  EXPECT_EQ(op.FrontmostApp(), front->App);
  xcb_destroy_window(client.c, w);
  xcb_flush(client.c);
}

TEST_F(X11OperatorTest, LockedScreenFollowsLogind) {
  const struct {
    bool lockedHint, active, locked;
  } cases[] = {{false, true, false}, {true, true, true}, {false, false, true}};
  // Found through XDG_SESSION_ID, and through this process's id.
  for (const char* sessionID : {"c1", ""}) {
    x11Operator op(desktop->options({{"XDG_SESSION_ID", sessionID}}));
    for (const auto& c : cases) {
      ASSERT_TRUE(desktop->setSession(c.lockedHint, c.active));
      // The change reaches a reader that keeps answers as a signal, soon after.
      EXPECT_TRUE(eventually([&] { return op.ScreenLocked() == c.locked; }))
          << sessionID << c.lockedHint << c.active;
      EXPECT_EQ(op.SecureInputActive(), c.locked);
      EXPECT_EQ(op.GetPermissions(false).ScreenRecording, !c.locked);
    }
  }
  // A session logind does not know, and no logind at all, count as locked.
  x11Operator unknown(desktop->options({{"XDG_SESSION_ID", "c9"}}));
  EXPECT_TRUE(unknown.ScreenLocked());
  x11Options noBus = desktop->options();
  noBus.logindBus = "unix:path=/nonexistent/bus";
  EXPECT_TRUE(x11Operator(noBus).ScreenLocked());
  EXPECT_EQ(x11Operator(noBus).OpenPermissionPane("screen")->Code, "paused_by_user");
}

TEST_F(X11OperatorTest, LockChangesArriveAsSignalsWithoutAskingAgain) {
  logindLock session(desktop->dbus->address(), "c1");
  EXPECT_FALSE(session.locked());
  EXPECT_FALSE(session.locked());
  EXPECT_EQ(session.directReads(), 1u);

  ASSERT_TRUE(desktop->setSession(true, true));
  EXPECT_TRUE(eventually([&] { return session.locked(); }));
  ASSERT_TRUE(desktop->setSession(false, true));
  EXPECT_TRUE(eventually([&] { return !session.locked(); }));
  EXPECT_EQ(session.directReads(), 1u);

  // A signal from anyone but logind changes nothing. The real change sent after
  // it shows that it had its chance to arrive.
  ASSERT_TRUE(desktop->setSession(true, true));
  ASSERT_TRUE(eventually([&] { return session.locked(); }));
  ASSERT_TRUE(run({"gdbus", "emit", "--address", desktop->dbus->address(), "--object-path",
                   kSessionPath, "--signal", "org.freedesktop.DBus.Properties.PropertiesChanged",
                   "'org.freedesktop.login1.Session'", "{'LockedHint': <false>}", "@as []"}));
  ASSERT_TRUE(desktop->setSession(true, false));
  EXPECT_TRUE(eventually([&] { return !session.probe().active; }));
  EXPECT_TRUE(session.probe().lockedHint);
  EXPECT_EQ(session.directReads(), 1u);
}

class SuperviseOnX11Test : public testing_peers::AppFixture {
 protected:
  void SetUp() override {
    if (!desktop->ready()) GTEST_SKIP() << "Xvfb is not installed";
    AppFixture::SetUp();
    ASSERT_TRUE(desktop->setSession(false, true));
  }
};

TEST_F(SuperviseOnX11Test, LockingTheSessionPausesItUntilThePersonResumes) {
  auto op = std::make_shared<x11Operator>(desktop->options({{"XDG_SESSION_ID", "c1"}}));
  auto controller = std::make_shared<rizodivController>(app_.get(), op, clock_);
  std::mutex mu;
  std::vector<std::string> events;
  controller->events = [&](const nlohmann::json& e) {
    std::lock_guard lock(mu);
    events.push_back(e.value("event", ""));
  };
  controller->uiEvent = [](const std::string&, const nlohmann::json&) {};
  controller->notify = [](const std::string&, const std::string&) {};
  app_->overrides->grant("rizodiv_control", clock_.now() + std::chrono::hours(48), 600);
  controller->startSession("Ada");
  auto tickUntil = [&](const std::string& state) {
    return eventually([&] {
      clock_.advance(1s);
      std::this_thread::sleep_for(20ms);
      return controller->state() == state;
    });
  };
  auto reason = [&] { return controller->sessionState()["paused_reason"].get<std::string>(); };

  ASSERT_TRUE(desktop->setSession(true, true));
  EXPECT_TRUE(tickUntil("paused"));
  EXPECT_EQ(reason(), "screen_lock");
  // Unlocking leaves the session paused: the person resumes it.
  ASSERT_TRUE(desktop->setSession(false, true));
  ASSERT_TRUE(eventually([&] { return !op->ScreenLocked(); }));
  for (int i = 0; i < 3; ++i) clock_.advance(1s);
  EXPECT_EQ(controller->state(), "paused");
  controller->resume("hud");
  EXPECT_EQ(controller->state(), "active");
  controller->teardown("app_quit", false);
  EXPECT_TRUE(base::waitForSpawnedTasks(20s));
  std::lock_guard lock(mu);
  EXPECT_EQ(events, (std::vector<std::string>{"granted", "paused", "resumed", "stopped"}));
}

// A borderless window of one colour that the window manager leaves alone.
xcb_window_t paintedWindow(Client& client, int x, int y, int w, int h, uint32_t rgb) {
  xcb_window_t win = xcb_generate_id(client.c);
  uint32_t values[] = {rgb, 1};
  xcb_create_window(client.c, XCB_COPY_FROM_PARENT, win, client.root, x, y, w, h, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                    XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
  xcb_map_window(client.c, win);
  free(xcb_get_input_focus_reply(client.c, xcb_get_input_focus(client.c), nullptr));
  return win;
}

TEST_F(X11OperatorTest, CaptureShowsTheScreensPixels) {
  x11Operator op(desktop->options({{"XDG_SESSION_ID", "c1"}}));
  Client client(desktop->xvfb->name());
  paintedWindow(client, 1400, 100, 200, 100, 0xff0000);
  paintedWindow(client, 1600, 100, 100, 100, 0x0000ff);
  CaptureRequest req;
  req.DisplayID = displayID("right");
  req.Region = Rect{120, 100, 300, 100};
  req.TargetW = 150;
  req.TargetH = 50;
  req.Format = "png";
  rgbaImage img;
  for (auto until = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
    auto frame = op.Capture(req);
    ASSERT_TRUE(frame.value) << frame.err->Msg;
    ASSERT_EQ(frame.value->Format, "png");
    auto decoded = decodeImage(frame.value->Data);
    ASSERT_TRUE(decoded) << decoded.error().message();
    img = std::move(*decoded);
    if (img.pix[0] == 255 && img.pix[(150 * 50 - 1) * 4 + 2] == 255) break;
  }
  ASSERT_EQ(img.w, 150);
  ASSERT_EQ(img.h, 50);
  for (int y = 0; y < 50; ++y) {
    for (int x = 0; x < 150; ++x) {
      const uint8_t* p = &img.pix[(static_cast<size_t>(y) * 150 + x) * 4];
      const uint8_t want[4] = {static_cast<uint8_t>(x < 100 ? 255 : 0), 0,
                               static_cast<uint8_t>(x < 100 ? 0 : 255), 255};
      ASSERT_EQ(std::vector<uint8_t>(p, p + 4), std::vector<uint8_t>(want, want + 4))
          << x << "," << y;
    }
  }

  // The whole display as JPEG at a smaller size.
  CaptureRequest whole;
  whole.DisplayID = displayID("right");
  whole.TargetW = 640;
  whole.TargetH = 400;
  auto jpeg = op.Capture(whole);
  ASSERT_TRUE(jpeg.value);
  EXPECT_EQ(jpeg.value->Format, "jpeg");
  auto decoded = decodeImage(jpeg.value->Data);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->w, 640);
  EXPECT_EQ(decoded->h, 400);
  const uint8_t* red = &decoded->pix[(static_cast<size_t>(75) * 640 + 110) * 4];
  EXPECT_GT(red[0], 230);
  EXPECT_LT(red[2], 30);
}

TEST_F(X11OperatorTest, TheProgramsOwnWindowsComeOutBlack) {
  x11Options o = desktop->options({{"XDG_SESSION_ID", "c1"}});
  o.ownProcesses = [] { return std::vector<uint32_t>{4242}; };
  x11Operator op(o);
  Client client(desktop->xvfb->name());
  xcb_window_t other = paintedWindow(client, 100, 600, 100, 100, 0x00ff00);
  xcb_window_t backdrop = paintedWindow(client, 250, 580, 400, 140, 0x00ff00);
  xcb_window_t own = paintedWindow(client, 300, 600, 100, 100, 0x00ff00);
  xcb_window_t host = paintedWindow(client, 500, 600, 100, 100, 0x00ff00);
  xcb_window_t titled = paintedWindow(client, 620, 600, 40, 40, 0x00ff00);
  const std::string title = "nimbrook portal";
  xcb_change_property(client.c, XCB_PROP_MODE_REPLACE, titled, client.atom("WM_NAME"),
                      XCB_ATOM_STRING, 8, title.size(), title.data());
  uint32_t pid = static_cast<uint32_t>(::getpid()), hostPid = 4242;
  xcb_change_property(client.c, XCB_PROP_MODE_REPLACE, own, client.atom("_NET_WM_PID"),
                      XCB_ATOM_CARDINAL, 32, 1, &pid);
  xcb_change_property(client.c, XCB_PROP_MODE_REPLACE, host, client.atom("_NET_WM_PID"),
                      XCB_ATOM_CARDINAL, 32, 1, &hostPid);
  free(xcb_get_input_focus_reply(client.c, xcb_get_input_focus(client.c), nullptr));
  CaptureRequest req;
  req.DisplayID = displayID("left");
  req.Region = Rect{0, 550, 700, 200};
  req.Format = "png";
  rgbaImage img;
  auto green = [&](int x, int y) { return img.pix[(static_cast<size_t>(y) * img.w + x) * 4 + 1]; };
  for (auto until = std::chrono::steady_clock::now() + 20s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
    auto frame = op.Capture(req);
    ASSERT_TRUE(frame.value);
    img = *decodeImage(frame.value->Data);
    if (green(150, 100) == 255) break;
  }
  EXPECT_EQ(green(150, 100), 255);  // another program's window shows
  EXPECT_EQ(green(350, 100), 0);    // this process's window is black
  EXPECT_EQ(green(550, 100), 0);    // so is the window host's
  EXPECT_EQ(green(640, 70), 0);     // and one whose title names the product
  EXPECT_EQ(green(298, 100), 0);    // with a margin of 2 pixels
  EXPECT_EQ(green(296, 100), 255);
  xcb_destroy_window(client.c, other);
  xcb_destroy_window(client.c, backdrop);
  xcb_destroy_window(client.c, own);
  xcb_destroy_window(client.c, host);
  xcb_destroy_window(client.c, titled);
  xcb_flush(client.c);
}

TEST_F(X11OperatorTest, CaptureRefusals) {
  x11Operator op(desktop->options({{"XDG_SESSION_ID", "c1"}}));
  const uint32_t right = displayID("right");
  const struct {
    uint32_t display;
    std::optional<Rect> region;
    int tw, th;
    std::string format;
    std::string code;  // empty: captured
  } cases[] = {
      {right, Rect{1180, 700, 101, 101}, 10, 10, "png", ""},
      {right, Rect{1180, 700, 101.5, 100}, 10, 10, "png", "invalid_args"},
      {right, Rect{-1, 0, 10, 10}, 10, 10, "png", "invalid_args"},
      {right, Rect{0, 0, 0, 10}, 10, 10, "png", "invalid_args"},
      {right, std::nullopt, 16384, 4097, "png", "invalid_args"},
      {right, std::nullopt, 10, 10, "webp", "invalid_args"},
      {right, std::nullopt, 10, 10, "jpg", ""},
      {12345, std::nullopt, 10, 10, "png", "display_not_found"},
  };
  for (const auto& c : cases) {
    CaptureRequest req;
    req.DisplayID = c.display;
    req.Region = c.region;
    req.TargetW = c.tw;
    req.TargetH = c.th;
    req.Format = c.format;
    auto got = op.Capture(req);
    EXPECT_EQ(got.err ? got.err->Code : "", c.code) << c.format << " " << c.tw << "x" << c.th;
  }
  ASSERT_TRUE(desktop->setSession(true, true));
  // The lock reaches the operator as a signal, soon after.
  ASSERT_TRUE(eventually([&] { return op.ScreenLocked(); }));
  CaptureRequest req;
  req.DisplayID = right;
  auto locked = op.Capture(req);
  ASSERT_TRUE(locked.err);
  EXPECT_EQ(locked.err->Msg, "The screen is locked — unlock this computer to continue");
}

TEST_F(X11OperatorTest, CaptureReadsTheSameWithAndWithoutSharedMemory) {
  auto noShm = testing_peers::XvfbDisplay::start(640, 480, {"-extension", "MIT-SHM"});
  ASSERT_TRUE(noShm) << noShm.error().message();
  const struct {
    std::string display;
    uint32_t monitor;
    bool shared;
  } cases[] = {
      {desktop->xvfb->name(), displayID("right"), true},
      {noShm->name(), displayID("screen"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.display);
    x11Options o = desktop->options({{"XDG_SESSION_ID", "c1"}});
    o.display = c.display;
    x11Operator op(o);
    Client client(c.display);
    xcb_window_t win = paintedWindow(client, 20 + (c.shared ? 1280 : 0), 30, 100, 50, 0xff8000);
    CaptureRequest req;
    req.DisplayID = c.monitor;
    req.Region = Rect{0, 0, 200, 100};
    req.Format = "png";
    rgbaImage img;
    auto px = [&](int x, int y) {
      const uint8_t* p = &img.pix[(static_cast<size_t>(y) * img.w + x) * 4];
      return std::vector<int>{p[0], p[1], p[2], p[3]};
    };
    const std::vector<int> orange = {255, 128, 0, 255};
    for (auto until = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
      auto frame = op.Capture(req);
      ASSERT_TRUE(frame.value) << frame.err->Msg;
      img = *decodeImage(frame.value->Data);
      if (px(20, 30) == orange && px(119, 79) == orange) break;
    }
    ASSERT_EQ(img.w, 200);
    for (int y = 30; y < 80; ++y) {
      for (int x = 20; x < 120; ++x) ASSERT_EQ(px(x, y), orange) << x << "," << y;
    }
    EXPECT_NE(px(19, 30), orange);
    EXPECT_NE(px(20, 80), orange);
    EXPECT_EQ(op.lastCaptureShared(), c.shared);
    // A second, larger capture grows the shared segment.
    req.Region.reset();
    ASSERT_TRUE(op.Capture(req).value);
    EXPECT_EQ(op.lastCaptureShared(), c.shared);
    xcb_destroy_window(client.c, win);
    xcb_flush(client.c);
  }
}

// Counts the reports of a display watch and waits for them.
struct ChangeCounter {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  std::function<void()> hook() {
    return [this] {
      std::lock_guard lock(mu);
      ++n;
      cv.notify_all();
    };
  }
  bool waitFor(int want) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 20s, [&] { return n >= want; });
  }
  int count() {
    std::lock_guard lock(mu);
    return n;
  }
};

TEST_F(X11OperatorTest, DisplayChangesAreReported) {
  auto server = testing_peers::XvfbDisplay::start(640, 480);
  ASSERT_TRUE(server) << server.error().message();
  const std::string d = "DISPLAY=" + server->name();
  x11Options o = desktop->options();
  o.display = server->name();

  // A monitor set by name raises no event: the periodic comparison finds it.
  {
    o.monitorPoll = 100ms;
    x11Operator op(o);
    ChangeCounter changes;
    auto watch = op.WatchDisplays(changes.hook());
    ASSERT_TRUE(watch.value);
    // Keyboard map changes reach every client unasked (MappingNotify): from
    // xmodmap, and from typing a character the layout lacks, which borrows a
    // spare key. They move no display.
    ASSERT_TRUE(run({"xmodmap", "-e", "keycode 250 = F20"}, {d}));
    ASSERT_TRUE(run({"xmodmap", "-e", "keycode 250 ="}, {d}));
    ASSERT_TRUE(run({"xdotool", "type", "é€"}, {d}));
    std::this_thread::sleep_for(700ms);
    EXPECT_EQ(changes.count(), 0);
    ASSERT_TRUE(run({"xrandr", "--setmonitor", "extra", "320/1x240/1+0+0", "none"}, {d}));
    EXPECT_TRUE(changes.waitFor(1));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(changes.count(), 1);
    ASSERT_TRUE(run({"xrandr", "--delmonitor", "extra"}, {d}));
    EXPECT_TRUE(changes.waitFor(2));
    (*watch.value)();
    const int seen = changes.count();
    ASSERT_TRUE(run({"xrandr", "--setmonitor", "extra", "320/1x240/1+0+0", "none"}, {d}));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(changes.count(), seen);
    ASSERT_TRUE(run({"xrandr", "--delmonitor", "extra"}, {d}));
  }

  // Output changes arrive as RandR events, long before the next comparison.
  {
    o.monitorPoll = std::chrono::hours(1);
    x11Operator op(o);
    ChangeCounter changes;
    auto watch = op.WatchDisplays(changes.hook());
    ASSERT_TRUE(watch.value);
    // Xvfb turns the output off, then refuses to shrink the screen: status 1.
    (void)run({"xrandr", "--output", "screen", "--off"}, {d});
    EXPECT_TRUE(changes.waitFor(1));
    ASSERT_TRUE(run({"xrandr", "--output", "screen", "--auto"}, {d}));
    EXPECT_TRUE(changes.waitFor(2));
    (*watch.value)();
  }

  // The controller follows them: earlier screenshots stop mapping.
  o.monitorPoll = 100ms;
  auto controller = newRizodivController(nullptr, std::make_shared<x11Operator>(o));
  // The watch starts beside the caller.
  for (auto until = std::chrono::steady_clock::now() + 20s;
       !controller->watchingDisplays() && std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(20ms)) {
  }
  ASSERT_TRUE(controller->watchingDisplays());
  const uint64_t gen = controller->displayGeneration();
  ASSERT_TRUE(run({"xrandr", "--setmonitor", "extra", "320/1x240/1+0+0", "none"}, {d}));
  bool raised = false;
  for (auto until = std::chrono::steady_clock::now() + 20s;
       !raised && std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
    raised = controller->displayGeneration() > gen;
  }
  EXPECT_TRUE(raised);
  // Once the program quits, changes are no longer followed.
  controller->teardown("app_quit", false);
  const uint64_t atQuit = controller->displayGeneration();
  ASSERT_TRUE(run({"xrandr", "--delmonitor", "extra"}, {d}));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(controller->displayGeneration(), atQuit);
}

TEST(ProtectedTitleTest, NamesTheProductInAnyCase) {
  EXPECT_TRUE(protectedInterfaceTitle("Nimbrook Rizodiv"));
  EXPECT_TRUE(protectedInterfaceTitle("Settings - NIMBROOK - Browser"));
  EXPECT_FALSE(protectedInterfaceTitle("Nim brook"));
  EXPECT_FALSE(protectedInterfaceTitle(""));
}

TEST_F(X11OperatorTest, InputAimedAtTheProgramsOwnWindowsIsRefused) {
  x11Operator op(desktop->options({{"XDG_SESSION_ID", "c1"}}));
  Client client(desktop->xvfb->name());
  xcb_window_t plain = paintedWindow(client, 100, 600, 100, 100, 0x00ff00);
  xcb_window_t own = paintedWindow(client, 300, 600, 100, 100, 0x00ff00);
  xcb_window_t titled = paintedWindow(client, 500, 600, 100, 100, 0x00ff00);
  uint32_t pid = static_cast<uint32_t>(::getpid()), otherPid = 777;
  xcb_change_property(client.c, XCB_PROP_MODE_REPLACE, own, client.atom("_NET_WM_PID"),
                      XCB_ATOM_CARDINAL, 32, 1, &pid);
  xcb_change_property(client.c, XCB_PROP_MODE_REPLACE, titled, client.atom("_NET_WM_PID"),
                      XCB_ATOM_CARDINAL, 32, 1, &otherPid);
  const std::string title = "Account - NIMBROOK - Browser";
  xcb_change_property(client.c, XCB_PROP_MODE_REPLACE, titled, client.atom("_NET_WM_NAME"),
                      client.atom("UTF8_STRING"), 8, title.size(), title.data());
  free(xcb_get_input_focus_reply(client.c, xcb_get_input_focus(client.c), nullptr));

  const struct {
    Point at;
    bool refused;
  } points[] = {
      {{300, 600}, true},  {{399, 699}, true},  {{400, 650}, false}, {{350, 700}, false},
      {{299, 650}, false}, {{550, 650}, true},  {{150, 650}, false},
  };
  for (const auto& p : points) {
    auto got = op.protectPoint(p.at);
    EXPECT_EQ(got.has_value(), p.refused) << p.at.X << "," << p.at.Y;
    // Pointer input goes no further than the check.
    auto moved = op.Move(p.at);
    EXPECT_EQ(moved.has_value(), p.refused);
    if (moved) {
      EXPECT_EQ(moved->Code, "nimbrook_interface_protected");
    }
  }

  const struct {
    xcb_window_t focus;
    bool refused;
  } focuses[] = {{own, true}, {plain, false}, {titled, true}, {XCB_INPUT_FOCUS_POINTER_ROOT, false}};
  for (const auto& f : focuses) {
    xcb_set_input_focus(client.c, XCB_INPUT_FOCUS_POINTER_ROOT, f.focus, XCB_CURRENT_TIME);
    auto* now = xcb_get_input_focus_reply(client.c, xcb_get_input_focus(client.c), nullptr);
    ASSERT_TRUE(now);
    ASSERT_EQ(now->focus, f.focus);
    std::free(now);
    EXPECT_EQ(op.protectKeyboard().has_value(), f.refused) << f.focus;
    const std::string code = f.refused ? "nimbrook_interface_protected" : "";
    auto typed = op.TypeText(base::background(), "x", 0ms);
    EXPECT_EQ(typed ? typed->Code : "", code);
    auto pressed = op.Key(kKeyEscape, true, {});
    EXPECT_EQ(pressed ? pressed->Code : "", code);
    // A release is never held back.
    EXPECT_FALSE(op.Key(kKeyEscape, false, {}));
  }
  for (xcb_window_t w : {plain, own, titled}) xcb_destroy_window(client.c, w);
  xcb_flush(client.c);
}

// A window of its own on the test display that records the pointer and key
// events it receives, with keys read through the keyboard map as it stood when
// each event arrived (a client learns of a changed map from MappingNotify).
// With `focus` it also records each change of its input focus ("focus-in" or
// "focus-out" with the X mode: 0 normal, 1 grab, 2 ungrab); `wmClass`
// ("instance\0class") names the program it stands for.
class Recorder {
 public:
  Recorder(const std::string& display, int x, int y, int w, int h, bool focus = false,
           const std::string& wmClass = "")
      : client_(display), focus_(focus) {
    xcb_connection_t* c = client_.c;
    win_ = xcb_generate_id(c);
    uint32_t values[] = {0x808080, 1,
                         XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE |
                             XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                             XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_FOCUS_CHANGE};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, win_, client_.root, x, y, w, h, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    if (!wmClass.empty()) {
      const std::string value = wmClass + '\0';
      xcb_change_property(c, XCB_PROP_MODE_REPLACE, win_, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                          value.size(), value.data());
    }
    xcb_map_window(c, win_);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, win_, XCB_CURRENT_TIME);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    readMap();
    thread_ = std::thread([this] { loop(); });
  }
  ~Recorder() {
    xcb_destroy_window(client_.c, win_);
    xcb_flush(client_.c);
    stop_ = true;
    thread_.join();
  }

  // Waits until `done` holds for what was recorded (or 20 s pass).
  bool waitFor(const std::function<bool(const std::vector<std::string>&, const std::string&)>& done) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return done(events_, typed_); });
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::string typed() {
    std::lock_guard lock(mu_);
    return typed_;
  }
  xcb_window_t window() const { return win_; }
  // Takes the keyboard, as an open menu does; whether the server gave it.
  bool grabKeyboard() {
    auto* r = xcb_grab_keyboard_reply(
        client_.c,
        xcb_grab_keyboard(client_.c, 0, win_, XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC,
                          XCB_GRAB_MODE_ASYNC),
        nullptr);
    const bool ok = r != nullptr && r->status == XCB_GRAB_STATUS_SUCCESS;
    std::free(r);
    return ok;
  }
  void ungrabKeyboard() {
    xcb_ungrab_keyboard(client_.c, XCB_CURRENT_TIME);
    free(xcb_get_input_focus_reply(client_.c, xcb_get_input_focus(client_.c), nullptr));
  }
  // Takes the pointer and keeps it inside this window, as a client that confines
  // it does; whether the server gave it.
  bool confinePointer() {
    auto* r = xcb_grab_pointer_reply(
        client_.c,
        xcb_grab_pointer(client_.c, 0, win_,
                         XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE |
                             XCB_EVENT_MASK_POINTER_MOTION,
                         XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, win_, XCB_NONE,
                         XCB_CURRENT_TIME),
        nullptr);
    const bool ok = r != nullptr && r->status == XCB_GRAB_STATUS_SUCCESS;
    std::free(r);
    return ok;
  }

 private:
  void readMap() {
    xcb_connection_t* c = client_.c;
    const xcb_setup_t* s = xcb_get_setup(c);
    auto* r = xcb_get_keyboard_mapping_reply(
        c, xcb_get_keyboard_mapping(c, s->min_keycode, s->max_keycode - s->min_keycode + 1),
        nullptr);
    if (r == nullptr) return;
    min_ = s->min_keycode;
    per_ = r->keysyms_per_keycode;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r);
    map_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(r));
    std::free(r);
  }
  uint32_t keysym(xcb_keycode_t code, bool shift) const {
    const size_t i = static_cast<size_t>(code - min_) * per_;
    if (i + 1 >= map_.size()) return 0;
    uint32_t sym = map_[i + (shift ? 1 : 0)];
    return sym != 0 ? sym : map_[i];
  }
  void loop() {
    while (!stop_) {
      xcb_generic_event_t* ev = xcb_poll_for_event(client_.c);
      if (ev == nullptr) {
        if (xcb_connection_has_error(client_.c)) return;
        std::this_thread::sleep_for(1ms);
        continue;
      }
      const uint8_t type = ev->response_type & 0x7f;
      std::string line;
      if (type == XCB_MAPPING_NOTIFY) {
        readMap();
      } else if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
        auto* k = reinterpret_cast<xcb_key_press_event_t*>(ev);
        const uint32_t sym = keysym(k->detail, (k->state & XCB_MOD_MASK_SHIFT) != 0);
        char buf[64];
        std::snprintf(buf, sizeof buf, "key%s %#x state %#x", type == XCB_KEY_PRESS ? "+" : "-",
                      sym, k->state);
        line = buf;
        if (type == XCB_KEY_PRESS) {
          std::lock_guard lock(mu_);
          if (sym == 0xff0d) typed_ += '\n';
          else if (sym == 0xff09) typed_ += '\t';
          else if (sym >= 0x01000000) base::appendRune(typed_, sym - 0x01000000);
          else if (sym < 0x100) base::appendRune(typed_, sym);
        }
      } else if (type == XCB_BUTTON_PRESS || type == XCB_BUTTON_RELEASE) {
        auto* b = reinterpret_cast<xcb_button_press_event_t*>(ev);
        line = std::string(type == XCB_BUTTON_PRESS ? "button+" : "button-") +
               std::to_string(b->detail) + " at " + std::to_string(b->root_x) + "," +
               std::to_string(b->root_y) + " state " + std::to_string(b->state & 0xff);
      } else if (type == XCB_MOTION_NOTIFY) {
        auto* m = reinterpret_cast<xcb_motion_notify_event_t*>(ev);
        line = "motion " + std::to_string(m->root_x) + "," + std::to_string(m->root_y);
      } else if ((type == XCB_FOCUS_IN || type == XCB_FOCUS_OUT) && focus_) {
        auto* f = reinterpret_cast<xcb_focus_in_event_t*>(ev);
        line = std::string(type == XCB_FOCUS_IN ? "focus-in" : "focus-out") + " mode " +
               std::to_string(f->mode);
      }
      std::free(ev);
      if (!line.empty()) {
        std::lock_guard lock(mu_);
        events_.push_back(line);
      }
      cv_.notify_all();
    }
  }

  Client client_;
  const bool focus_;
  xcb_window_t win_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
  std::string typed_;
  xcb_keycode_t min_ = 8;
  int per_ = 1;
  std::vector<xcb_keysym_t> map_;
};

bool contains(const std::vector<std::string>& events, const std::string& line) {
  return std::find(events.begin(), events.end(), line) != events.end();
}

// No key and no button is down on the server.
void expectNothingHeld(Client& client) {
  auto* keymap = xcb_query_keymap_reply(client.c, xcb_query_keymap(client.c), nullptr);
  ASSERT_TRUE(keymap);
  for (int i = 0; i < 32; ++i) EXPECT_EQ(keymap->keys[i], 0) << "keycodes from " << i * 8;
  std::free(keymap);
  auto* p = xcb_query_pointer_reply(client.c, xcb_query_pointer(client.c, client.root), nullptr);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->mask & 0x1f00, 0) << "a button is down";
  std::free(p);
}

class X11InputTest : public X11OperatorTest {
 protected:
  x11Options inputOptions() {
    x11Options o = desktop->options({{"XDG_SESSION_ID", "c1"}});
    // Wide enough for the recorder to read a borrowed keycode on a loaded machine.
    o.remapSettle = 1s;
    return o;
  }
};

TEST_F(X11InputTest, PointerInputLandsWhereAsked) {
  x11Operator op(inputOptions());
  Client client(desktop->xvfb->name());
  Recorder rec(desktop->xvfb->name(), 1300, 100, 400, 300);

  ASSERT_FALSE(op.Move({1350, 150}));
  ASSERT_TRUE(rec.waitFor([](auto& e, auto&) { return contains(e, "motion 1350,150"); }));
  EXPECT_EQ(*op.CursorPosition().value, (Point{1350, 150}));

  // Left with Ctrl and Shift: the modifiers go down first and are in the
  // button's state; released after the button, in reverse order.
  ASSERT_FALSE(op.Button(0, true, {1400.4, 200.6}, 1, {.Shift = true, .Ctrl = true}));
  EXPECT_TRUE(op.hasHeldPointerButton());
  ASSERT_FALSE(op.Button(0, false, {1400, 201}, 1, {}));
  EXPECT_FALSE(op.hasHeldPointerButton());
  ASSERT_FALSE(op.Button(1, true, {1500, 250}, 1, {}));
  ASSERT_FALSE(op.Button(1, false, {1500, 250}, 1, {}));
  ASSERT_FALSE(op.Button(2, true, {1500, 250}, 1, {}));
  ASSERT_FALSE(op.Button(2, false, {1500, 250}, 1, {}));
  ASSERT_FALSE(op.Scroll({1600, 300}, 1, 2));
  ASSERT_FALSE(op.Scroll({1600, 300}, -1, -1));
  const std::vector<std::string> want = {
      "key+ 0xffe3 state 0",           "key+ 0xffe1 state 0x4",
      "button+1 at 1400,201 state 5",  "button-1 at 1400,201 state 5",
      "key- 0xffe1 state 0x5",         "key- 0xffe3 state 0x4",
      "button+3 at 1500,250 state 0",  "button-3 at 1500,250 state 0",
      "button+2 at 1500,250 state 0",  "button-2 at 1500,250 state 0",
      "button+4 at 1600,300 state 0",  "button-4 at 1600,300 state 0",
      "button+4 at 1600,300 state 0",  "button-4 at 1600,300 state 0",
      "button+6 at 1600,300 state 0",  "button-6 at 1600,300 state 0",
      "button+5 at 1600,300 state 0",  "button-5 at 1600,300 state 0",
      "button+7 at 1600,300 state 0",  "button-7 at 1600,300 state 0",
  };
  ASSERT_TRUE(rec.waitFor([](auto& e, auto&) {
    return !e.empty() && e.back() == "button-7 at 1600,300 state 0";
  }));
  std::vector<std::string> got;
  for (const std::string& line : rec.events()) {
    if (!line.starts_with("motion")) got.push_back(line);
  }
  EXPECT_EQ(got, want);
  expectNothingHeld(client);

  // Off-screen points land on the edge; a release of a button not held sends
  // nothing; an unknown button is refused.
  ASSERT_FALSE(op.Move({-50, 99999}));
  EXPECT_EQ(*op.CursorPosition().value, (Point{0, 1023}));
  EXPECT_FALSE(op.Button(0, false, {0, 0}, 1, {}));
  EXPECT_EQ(op.Button(3, true, {0, 0}, 1, {})->Code, "invalid_args");
  EXPECT_EQ(op.Move({NAN, 0})->Code, "invalid_args");
}

TEST_F(X11InputTest, HeldInputIsTrackedAndReleased) {
  x11Operator op(inputOptions());
  Client client(desktop->xvfb->name());
  Recorder rec(desktop->xvfb->name(), 1300, 100, 400, 300);

  // Shift held by a key press is not pressed again for a button, nor released
  // with it.
  ASSERT_FALSE(op.Key(kKeyShift, true, {}));
  ASSERT_FALSE(op.Button(0, true, {1350, 150}, 1, {.Shift = true}));
  ASSERT_FALSE(op.Button(0, false, {1350, 150}, 1, {}));
  auto* keymap = xcb_query_keymap_reply(client.c, xcb_query_keymap(client.c), nullptr);
  ASSERT_TRUE(keymap);
  int down = 0;
  for (int i = 0; i < 32; ++i) down += __builtin_popcount(keymap->keys[i]);
  std::free(keymap);
  EXPECT_EQ(down, 1) << "Shift stays down";
  EXPECT_FALSE(op.Key(kKeyShift, false, {}));
  EXPECT_FALSE(op.Key(kKeyShift, false, {})) << "a key not held is no error";

  // ReleaseAll lets go of buttons, modifiers and keys alike.
  ASSERT_FALSE(op.Key(kKeyAlt, true, {}));
  ASSERT_FALSE(op.Key(0 /* a */, true, {}));
  ASSERT_FALSE(op.Button(2, true, {1360, 160}, 1, {.Ctrl = true}));
  EXPECT_TRUE(op.hasHeldPointerButton());
  op.ReleaseAll();
  EXPECT_FALSE(op.hasHeldPointerButton());
  expectNothingHeld(client);
  // Shift once, then Alt, the a key and the middle button's Ctrl.
  ASSERT_TRUE(rec.waitFor([](auto& e, auto&) {
    return std::count_if(e.begin(), e.end(), [](auto& l) { return l.starts_with("key-"); }) == 4 &&
           std::count_if(e.begin(), e.end(), [](auto& l) { return l.starts_with("button-2"); }) == 1;
  }));

  // A key with no code in the program's numbering cannot be produced.
  EXPECT_EQ(op.Key(200, true, {})->Code, "invalid_args");
}

TEST_F(X11InputTest, TypedTextArrivesWholeAndTheKeyboardMapIsRestored) {
  x11Operator op(inputOptions());
  Client client(desktop->xvfb->name());
  const xcb_setup_t* s = xcb_get_setup(client.c);
  auto mapNow = [&] {
    auto* r = xcb_get_keyboard_mapping_reply(
        client.c,
        xcb_get_keyboard_mapping(client.c, s->min_keycode, s->max_keycode - s->min_keycode + 1),
        nullptr);
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r);
    std::vector<xcb_keysym_t> out(syms, syms + xcb_get_keyboard_mapping_keysyms_length(r));
    std::free(r);
    return out;
  };
  const auto before = mapNow();
  Recorder rec(desktop->xvfb->name(), 1300, 100, 400, 300);

  const struct {
    std::string text, typed;
  } cases[] = {
      {"Hello, World! ~{}|", "Hello, World! ~{}|"},
      // CR LF is one Return, a lone LF another; a tab is the Tab key.
      {"a\r\nb\n\tc", "a\nb\n\tc"},
      // Characters the layout lacks go through borrowed keycodes; letters
      // repeat across case.
      {"Ștefan așa é ✓ 😀 aA", "Ștefan așa é ✓ 😀 aA"},
  };
  std::string all;
  for (const auto& c : cases) {
    ASSERT_FALSE(op.TypeText(base::background(), c.text, 0ms)) << c.text;
    all += c.typed;
    ASSERT_TRUE(rec.waitFor([&](auto&, const std::string& t) { return t == all; }))
        << rec.typed() << "\n" << all;
  }
  EXPECT_EQ(mapNow(), before);
  expectNothingHeld(client);

  // A cancelled context types nothing more.
  auto cancelled = base::withCancel(base::background());
  cancelled.cancel();
  EXPECT_TRUE(op.TypeText(cancelled.context, "zz", 0ms));
}

TEST(TypingGap, RepeatedLettersWaitAtLeast20ms) {
  EXPECT_EQ(typingGap(U'a', U'A', 2ms), 20ms);
  EXPECT_EQ(typingGap(U'a', U'b', 2ms), 2ms);
  EXPECT_EQ(typingGap(U'a', U'a', 30ms), 30ms);
}

// The agent's actions through the controller reach a real client window, and
// leave nothing down on the server.
// A controller over the X11 back-end, made the App's, with the desktop grant
// given; its waits (the settle time after actions) take at most 50 ms of real time.
std::shared_ptr<rizodivController> installController(App& app, base::ManualClock& clock,
                                                      const x11Options& options) {
  auto controller =
      std::make_shared<rizodivController>(&app, std::make_shared<x11Operator>(options), clock);
  controller->sleep = [](const base::ContextPtr& ctx, base::Duration d) {
    return base::sleepFor(base::Clock::real(), *ctx, std::min<base::Duration>(d, 50ms));
  };
  {
    std::lock_guard lock(app.mu);
    app.rizodiv = controller;
  }
  app.overrides->grant("rizodiv_control", clock.now() + 10min, 600);
  return controller;
}

class X11ControllerInputTest : public testing_peers::AppFixture {
 protected:
  void SetUp() override {
    if (!desktop->ready()) GTEST_SKIP() << "Xvfb is not installed";
    AppFixture::SetUp();
    ASSERT_TRUE(desktop->setSession(false, true));
    x11Options o = desktop->options({{"XDG_SESSION_ID", "c1"}});
    o.remapSettle = 1s;
    controller_ = installController(*app_, clock_, o);
  }
  void TearDown() override {
    if (controller_) controller_->teardown("app_quit", false);
    // The person's Escapes stop the session on the controller's own task, which
    // may still be finishing that stop (with the App and the clock) when the test
    // has seen it; those live in the fixture, so the task must end first.
    EXPECT_TRUE(base::waitForSpawnedTasks(20s));
  }
  nlohmann::json act(const std::string& action, nlohmann::json args) {
    args["action"] = action;
    args["agent_slug"] = "ada";
    args["requester"] = {{"kind", "agent"}, {"agent_slug", "ada"}, {"name", "Ada"}};
    args["screenshot_after"] = false;
    return controller_->handle(args);
  }
  std::shared_ptr<rizodivController> controller_;
};

TEST_F(X11ControllerInputTest, ClicksChordsAndTextArriveAndNothingStaysDown) {
  Client client(desktop->xvfb->name());
  Recorder rec(desktop->xvfb->name(), 1300, 100, 400, 300);
  auto shot = act("rizodiv_screenshot", {{"display_id", displayID("right")}, {"target", "screen"}});
  ASSERT_EQ(shot["ok"], true) << shot.dump();
  const captureMapping m = *controller_->currentMapping().value;
  // An image pixel inside the recorder's window.
  const double ix = std::round((1400 - m.OriginX) / m.PointsPerPx);
  const double iy = std::round((150 - m.OriginY) / m.PointsPerPx);
  const Point p = toLogical(m, ix, iy);
  const std::string where = std::to_string(std::lround(p.X)) + "," + std::to_string(std::lround(p.Y));

  auto reply = act("rizodiv_click", {{"x", ix}, {"y", iy}, {"count", 2}, {"modifiers", "ctrl"}});
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  reply = act("rizodiv_key", {{"keys", "shift+a"}});
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  reply = act("rizodiv_type", {{"text", "Ză\n"}});
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  ASSERT_TRUE(rec.waitFor([](auto&, const std::string& t) { return t == "AZă\n"; })) << rec.typed();
  std::vector<std::string> buttons;
  for (const std::string& line : rec.events()) {
    if (line.starts_with("button")) buttons.push_back(line);
  }
  EXPECT_EQ(buttons, (std::vector<std::string>{"button+1 at " + where + " state 4",
                                               "button-1 at " + where + " state 4",
                                               "button+1 at " + where + " state 4",
                                               "button-1 at " + where + " state 4"}));
  expectNothingHeld(client);
}

TEST_F(X11ControllerInputTest, ADragPressesOnlyWithThePointerOnItsStart) {
  Client client(desktop->xvfb->name());
  auto shot = act("rizodiv_screenshot", {{"display_id", displayID("right")}, {"target", "screen"}});
  ASSERT_EQ(shot["ok"], true) << shot.dump();
  const captureMapping m = *controller_->currentMapping().value;
  // The image pixel of a desktop point, and where a move to that pixel lands.
  auto pixel = [&](double x, double y) {
    return std::pair{std::round((x - m.OriginX) / m.PointsPerPx),
                     std::round((y - m.OriginY) / m.PointsPerPx)};
  };
  auto landing = [&](std::pair<double, double> px) {
    const Point p = toLogical(m, px.first, px.second);
    return std::to_string(std::lround(p.X)) + "," + std::to_string(std::lround(p.Y));
  };
  auto drag = [&](std::pair<double, double> from, std::pair<double, double> to) {
    return act("rizodiv_drag",
               {{"x", from.first}, {"y", from.second}, {"to_x", to.first}, {"to_y", to.second}});
  };
  const auto inside = pixel(1350, 150);
  const auto end = pixel(1600, 300);
  {
    // Another client keeps the pointer inside its window; the start lies outside.
    Recorder holder(desktop->xvfb->name(), 1300, 100, 400, 300);
    ASSERT_TRUE(holder.confinePointer());
    auto reply = drag(pixel(2200, 600), end);
    EXPECT_FALSE(reply.value("ok", false)) << reply.dump();
    EXPECT_EQ(reply["code"], "input_blocked") << reply.dump();
    EXPECT_EQ(reply["error"], "Could not move the pointer to the drag start") << reply.dump();
    for (const std::string& line : holder.events()) {
      EXPECT_FALSE(line.starts_with("button")) << line;
    }
    expectNothingHeld(client);
  }

  Recorder rec(desktop->xvfb->name(), 1300, 100, 400, 300);
  auto reply = drag(inside, end);
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  ASSERT_TRUE(rec.waitFor([](const std::vector<std::string>& events, auto&) {
    return std::any_of(events.begin(), events.end(),
                       [](const std::string& e) { return e.starts_with("button-1"); });
  }));
  std::vector<std::string> buttons;
  for (const std::string& line : rec.events()) {
    if (line.starts_with("button")) buttons.push_back(line);
  }
  EXPECT_EQ(buttons, (std::vector<std::string>{"button+1 at " + landing(inside) + " state 0",
                                               "button-1 at " + landing(end) + " state 0"}));
  expectNothingHeld(client);
}

}  // namespace
}  // namespace rizodiv::screen

namespace rizodiv::screen {
namespace {

// A window the window manager frames and lists, of one colour, with a title and
// the process id it claims.
xcb_window_t managedWindow(Client& client, const std::string& title, uint32_t pid, int x, int y,
                           int w, int h, uint32_t rgb,
                           const std::string& wmClass = std::string("stage\0Stage", 11)) {
  xcb_window_t win = xcb_generate_id(client.c);
  uint32_t values[] = {rgb};
  xcb_create_window(client.c, XCB_COPY_FROM_PARENT, win, client.root, x, y, w, h, 0,
                    XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL,
                    values);
  xcb_change_property(client.c, XCB_PROP_MODE_REPLACE, win, client.atom("_NET_WM_NAME"),
                      client.atom("UTF8_STRING"), 8, title.size(), title.data());
  xcb_change_property(client.c, XCB_PROP_MODE_REPLACE, win, client.atom("_NET_WM_PID"),
                      XCB_ATOM_CARDINAL, 32, 1, &pid);
  const std::string cls = wmClass + '\0';
  xcb_change_property(client.c, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                      cls.size(), cls.data());
  // Placed where the program asked, not where the window manager would choose.
  uint32_t hints[18] = {1 | 2 | 4 | 8};  // user position and size, program position and size
  hints[1] = x, hints[2] = y, hints[3] = w, hints[4] = h;
  xcb_change_property(client.c, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_NORMAL_HINTS,
                      XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
  xcb_map_window(client.c, win);
  free(xcb_get_input_focus_reply(client.c, xcb_get_input_focus(client.c), nullptr));
  return win;
}

xcb_window_t activeWindow(Client& client) {
  auto* r = xcb_get_property_reply(
      client.c,
      xcb_get_property(client.c, 0, client.root, client.atom("_NET_ACTIVE_WINDOW"),
                       XCB_ATOM_WINDOW, 0, 1),
      nullptr);
  xcb_window_t w = 0;
  if (r != nullptr && xcb_get_property_value_length(r) >= 4) {
    std::memcpy(&w, xcb_get_property_value(r), 4);
  }
  free(r);
  return w;
}

std::optional<Window> listedWindow(x11Operator& op, uint32_t id) {
  auto list = op.Windows();
  if (!list.value) return std::nullopt;
  for (const Window& w : *list.value) {
    if (w.ID == id) return w;
  }
  return std::nullopt;
}

// A process id no process can have: above the kernel's highest.
uint32_t absentPid(uint32_t offset) {
  std::ifstream in("/proc/sys/kernel/pid_max");
  uint32_t max = 0;
  if (!(in >> max) || max == 0) max = 4194304;
  return max + offset;
}

TEST_F(X11OperatorTest, WindowsAreListedFocusedAndCaptured) {
  x11Operator op(desktop->options({{"XDG_SESSION_ID", "c1"}}));
  const uint32_t greenPid = absentPid(4343);
  Client client(desktop->xvfb->name());
  // One of the program's own windows is never listed.
  const xcb_window_t own = managedWindow(client, "Mine", static_cast<uint32_t>(::getpid()), 500,
                                         500, 100, 100, 0xffffff);
  const xcb_window_t green = managedWindow(client, "Quarterly report", greenPid, 1400, 150, 300, 200,
                                           0x00ff00);
  ASSERT_TRUE(eventually([&] { return activeWindow(client) == green; }));
  // The last one mapped takes the focus.
  const xcb_window_t blue = managedWindow(client, "Notes", absentPid(4344), 200, 300, 200, 100, 0x0000ff);
  ASSERT_TRUE(eventually([&] {
    auto b = listedWindow(op, blue);
    return listedWindow(op, green) && b && b->Focused;
  }));
  const Window g = *listedWindow(op, green);
  EXPECT_EQ(g.Title, "Quarterly report");
  EXPECT_EQ(g.PID, greenPid);
  EXPECT_EQ(g.App, "Stage");  // WM_CLASS: no process to read
  // The client's own area, inside the frame the window manager put around it.
  EXPECT_EQ(g.Bounds.W, 300);
  EXPECT_EQ(g.Bounds.H, 200);
  EXPECT_GE(g.Bounds.X, 1400);
  EXPECT_LT(g.Bounds.X, 1420);
  EXPECT_GE(g.Bounds.Y, 150);
  EXPECT_LT(g.Bounds.Y, 200);
  EXPECT_EQ(g.DisplayID, displayID("right"));
  EXPECT_FALSE(g.Focused);
  EXPECT_FALSE(g.Minimized);
  EXPECT_EQ(listedWindow(op, blue)->DisplayID, displayID("left"));
  EXPECT_FALSE(listedWindow(op, own));
  // The front-most comes first.
  auto list = op.Windows();
  ASSERT_TRUE(list.value);
  EXPECT_EQ(list.value->front().ID, blue);

  // Brought forward through the window manager, as seen from outside.
  ASSERT_FALSE(op.FocusWindow(green));
  EXPECT_TRUE(eventually([&] { return activeWindow(client) == green; }));
  EXPECT_TRUE(eventually([&] {
    auto w = listedWindow(op, green);
    return w && w->Focused;
  }));
  // A minimised window is listed as such and comes back when focused.
  ASSERT_TRUE(run({"xdotool", "windowminimize", std::to_string(blue)},
                  {"DISPLAY=" + desktop->xvfb->name()}));
  ASSERT_TRUE(eventually([&] {
    auto w = listedWindow(op, blue);
    return w && w->Minimized;
  }));
  ASSERT_FALSE(op.FocusWindow(blue));
  EXPECT_TRUE(eventually([&] {
    auto w = listedWindow(op, blue);
    return w && !w->Minimized && w->Focused;
  }));
  EXPECT_EQ(op.FocusWindow(own)->Code, "window_not_found");
  EXPECT_EQ(op.FocusWindow(0x7fffffff)->Code, "window_not_found");

  // The window's pixels; the part of a window past the screen's left edge is black.
  ASSERT_FALSE(op.FocusWindow(green));
  ASSERT_TRUE(eventually([&] { return activeWindow(client) == green; }));
  WindowCaptureRequest req{green, g.Bounds, std::nullopt, 150, 100, "png", 0, false};
  std::optional<rgbaImage> img;
  ASSERT_TRUE(eventually([&] {
    auto frame = op.CaptureWindow(req);
    if (!frame.value) return false;
    img = *decodeImage(frame.value->Data);
    return img->pix[1] == 255 && img->pix[(150 * 100 - 1) * 4 + 1] == 255;
  }));
  ASSERT_EQ(img->w, 150);
  for (size_t i = 0; i < img->pix.size(); i += 4) {
    ASSERT_EQ(img->pix[i] + img->pix[i + 1] * 256 + img->pix[i + 2] * 65536, 0xff00)
        << "pixel " << i / 4;
  }
  req.Bounds = {-100, 150, 300, 200};
  req.TargetW = 300;
  req.TargetH = 200;
  auto past = op.CaptureWindow(req);
  ASSERT_TRUE(past.value) << past.err->Msg;
  auto pastImg = decodeImage(past.value->Data);
  ASSERT_TRUE(pastImg);
  const uint8_t* outside = &pastImg->pix[(50 * 300 + 50) * 4];
  EXPECT_EQ(outside[0] + outside[1] + outside[2], 0);

  xcb_destroy_window(client.c, green);
  free(xcb_get_input_focus_reply(client.c, xcb_get_input_focus(client.c), nullptr));
  ASSERT_TRUE(eventually([&] { return !listedWindow(op, green); }));
  EXPECT_EQ(op.CaptureWindow(req).err->Code, "window_not_found");
  EXPECT_EQ(op.FocusWindow(green)->Code, "window_not_found");
  xcb_destroy_window(client.c, blue);
  xcb_destroy_window(client.c, own);
  xcb_flush(client.c);
}


class StreamOnX11Test : public testing_peers::AppFixture {
 protected:
  void SetUp() override {
    if (!desktop->ready()) GTEST_SKIP() << "Xvfb is not installed";
    AppFixture::SetUp();
    ASSERT_TRUE(desktop->setSession(false, true));
  }
};

// The whole road on a real X server: a window view, captured by the X11
// back-end, encoded, sent on the screen socket, decoded by the viewer with
// Pillow and acknowledged, at the real clock's pace.
TEST_F(StreamOnX11Test, AViewerSeesAWindowLiveAndTheFocusMoving) {
  auto op = std::make_shared<x11Operator>(desktop->options({{"XDG_SESSION_ID", "c1"}}));
  auto controller = std::make_shared<rizodivController>(app_.get(), op, base::Clock::real());
  controller->superviseEvery = 0s;
  std::mutex mu;
  std::vector<nlohmann::json> events;
  controller->events = [&](const nlohmann::json& e) {
    std::lock_guard lock(mu);
    events.push_back(e);
  };
  controller->uiEvent = [](const std::string&, const nlohmann::json&) {};
  controller->notify = [](const std::string&, const std::string&) {};
  app_->overrides->grant("rizodiv_control", clock_.now() + 48h, 600);
  testing_peers::ScreenViewer viewer;
  {
    auto lane = std::make_shared<tunnelLane>();
    lane->wsURL = viewer.laneURL("mode=ack");
    std::lock_guard lock(app_->mu);
    app_->localLane = lane;
  }
  Client client(desktop->xvfb->name());
  const xcb_window_t win =
      managedWindow(client, "Live chart", absentPid(4350), 1500, 200, 320, 240, 0xff0000);
  ASSERT_TRUE(eventually([&] { return listedWindow(*op, win).has_value(); }));

  nlohmann::json cmd = {{"action", "rizodiv_stream_start"},
                        {"agent_slug", "ada"},
                        {std::string(kLaneKey), kLocalLaneMark},
                        {"stream_id", "x1"},
                        {"fps", 5},
                        {"view", {{"mode", "window"}, {"window_id", std::to_string(win)}}}};
  ASSERT_EQ(controller->handle(cmd),
            (nlohmann::json{{"ok", true},
                            {"view", {{"mode", "window"}, {"window_id", std::to_string(win)}}}}));
  auto red = [](const nlohmann::json& f) {
    return f["centre"][0] > 230 && f["centre"][1] < 25 && f["centre"][2] < 25;
  };
  ASSERT_TRUE(eventually([&] { return viewer.count("frame") >= 1; }));
  nlohmann::json first = viewer.records("frame")[0];
  EXPECT_TRUE(red(first)) << first;
  EXPECT_EQ(first["tile"]["w"], 320);
  EXPECT_EQ(first["tile"]["h"], 240);
  EXPECT_EQ(first["decoded"], (nlohmann::json{320, 240}));
  EXPECT_EQ(first["display_id"], displayID("right"));
  EXPECT_EQ(viewer.records("hello")[0]["msg"]["display_id"], displayID("right"));

  // Paints the window `rgb` and waits for a frame whose centre has channel
  // `full` (0 red, 1 green, 2 blue) alone.
  auto repaintSeen = [&](uint32_t rgb, int full) {
    xcb_change_window_attributes(client.c, win, XCB_CW_BACK_PIXEL, &rgb);
    xcb_clear_area(client.c, 0, win, 0, 0, 0, 0);
    free(xcb_get_input_focus_reply(client.c, xcb_get_input_focus(client.c), nullptr));
    return eventually([&] {
      auto frames = viewer.records("frame");
      const auto& c = frames.back()["centre"];
      for (int i = 0; i < 3; ++i) {
        if (i == full ? c[i] <= 230 : c[i] >= 25) return false;
      }
      return true;
    });
  };
  // The window turns blue: a frame with the new picture follows.
  ASSERT_TRUE(repaintSeen(0x0000ff, 2));
  // An unchanged window is not sent five times a second.
  const size_t settled = viewer.count("frame");
  std::this_thread::sleep_for(2s);
  EXPECT_LE(viewer.count("frame"), settled + 1);
  EXPECT_EQ(viewer.count("bad_frame"), 0u);

  // An open menu holds the keyboard: no secret, the picture keeps coming.
  {
    Recorder menu(desktop->xvfb->name(), 100, 100, 200, 300, false,
                  std::string("gedit\0Gedit", 11));
    ASSERT_TRUE(menu.grabKeyboard());
    EXPECT_TRUE(repaintSeen(0x00ff00, 1)) << viewer.records("frame").back();
    menu.ungrabKeyboard();
  }
  auto secureStates = [&] {
    std::lock_guard lock(mu);
    std::vector<bool> out;
    for (const auto& e : events) {
      if (e.value("event", "") == "secure_input") out.push_back(e.value("active", false));
    }
    return out;
  };
  EXPECT_EQ(secureStates(), std::vector<bool>{});

  // A password prompt on screen: nothing is sent while it shows, and the
  // picture comes back when it goes.
  {
    Recorder prompt(desktop->xvfb->name(), 100, 600, 200, 100, false,
                    std::string("pinentry\0Pinentry", 17));
    ASSERT_TRUE(eventually([&] { return secureStates() == std::vector<bool>{true}; }));
    const size_t gated = viewer.count("frame");
    const uint32_t red = 0xff0000;
    xcb_change_window_attributes(client.c, win, XCB_CW_BACK_PIXEL, &red);
    xcb_clear_area(client.c, 0, win, 0, 0, 0, 0);
    free(xcb_get_input_focus_reply(client.c, xcb_get_input_focus(client.c), nullptr));
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(viewer.count("frame"), gated);
  }
  EXPECT_TRUE(eventually([&] { return secureStates() == std::vector<bool>{true, false}; }));
  EXPECT_TRUE(repaintSeen(0xff0000, 0)) << viewer.records("frame").back();

  // Another window takes the focus: the service hears of it.
  const xcb_window_t other =
      managedWindow(client, "Notes", absentPid(4351), 100, 100, 200, 150, 0x00ff00);
  EXPECT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    for (const auto& e : events) {
      if (e.value("event", "") == "window_changed" && e["window"].value("id", "") == std::to_string(other)) {
        return true;
      }
    }
    return false;
  }));

  controller->teardown("app_quit", false);
  EXPECT_TRUE(eventually([&] { return viewer.count("closed") == 1; }));
  EXPECT_TRUE(base::waitForSpawnedTasks(20s));
  xcb_destroy_window(client.c, other);
  xcb_destroy_window(client.c, win);
  xcb_flush(client.c);
}

// The person's own screen in the program's window: the view's stream dials the
// loopback server, whose frames reach the page as "screencast:msg" events that
// carry the JPEG as the X11 back-end captured it.
TEST_F(StreamOnX11Test, TheInWindowViewShowsThisScreenThroughItsLoopbackServer) {
  auto op = std::make_shared<x11Operator>(desktop->options({{"XDG_SESSION_ID", "c1"}}));
  auto controller = std::make_shared<rizodivController>(app_.get(), op, base::Clock::real());
  controller->superviseEvery = 0s;
  controller->events = [](const nlohmann::json&) {};
  controller->uiEvent = [](const std::string&, const nlohmann::json&) {};
  controller->notify = [](const std::string&, const std::string&) {};
  std::mutex mu;
  std::vector<nlohmann::json> msgs;
  {
    std::lock_guard lock(app_->mu);
    app_->rizodiv = controller;
    app_->uiEvent = [&](const std::string& name, const nlohmann::ordered_json& payload) {
      if (name != "screencast:msg") return;
      std::lock_guard l(mu);
      msgs.push_back(nlohmann::json::parse(payload.get<std::string>()));
    };
  }
  auto find = [&](const std::function<bool(const nlohmann::json&)>& match) {
    std::lock_guard lock(mu);
    for (auto it = msgs.rbegin(); it != msgs.rend(); ++it) {
      if (match(*it)) return *it;
    }
    return nlohmann::json();
  };
  Client client(desktop->xvfb->name());
  const xcb_window_t win =
      managedWindow(client, "Live view", absentPid(4360), 1500, 200, 320, 240, 0xff0000);
  ASSERT_TRUE(eventually([&] { return listedWindow(*op, win).has_value(); }));

  // No grant: the person needs none on their own computer.
  ASSERT_EQ(LocalScreencastOpen(*app_, "local"), "");
  const std::string id = app_->localView->streamID();
  EXPECT_TRUE(id.starts_with("local-")) << id;
  EXPECT_EQ(controller->streamer()->runningID(), id);
  ASSERT_TRUE(eventually([&] { return !find([](auto& m) { return m["type"] == "frame"; }).is_null(); }));

  LocalScreencastSend(*app_, nlohmann::json{{"type", "view"}, {"mode", "window"},
                                            {"window_id", std::to_string(win)}}.dump());
  nlohmann::json frame;
  ASSERT_TRUE(eventually([&] {
    frame = find([](auto& m) { return m["type"] == "frame" && m["view"]["mode"] == "window"; });
    return !frame.is_null();
  }));
  EXPECT_EQ(frame["tile"]["w"], 320);
  EXPECT_EQ(frame["tile"]["h"], 240);
  EXPECT_EQ(frame["display_id"], displayID("right"));
  auto jpeg = base::base64Decode(frame["data"].get<std::string>());
  ASSERT_TRUE(jpeg);
  auto picture = decodeImage(*jpeg);
  ASSERT_TRUE(picture);
  EXPECT_EQ(frame["metadata"]["width"], picture->w);
  const size_t centre = (static_cast<size_t>(picture->h / 2) * picture->w + picture->w / 2) * 4;
  EXPECT_GT(picture->pix[centre], 230);
  EXPECT_LT(picture->pix[centre + 2], 25);
  // The state pump reports the session and the view.
  nlohmann::json state;
  ASSERT_TRUE(eventually([&] {
    state = find([](auto& m) { return m["type"] == "state" && m.contains("view"); });
    return !state.is_null();
  }));
  EXPECT_EQ(state["active"], true);
  EXPECT_EQ(state["machine"], "local");
  EXPECT_EQ(state["view"]["mode"], "window");

  // The person's stop ends the session; the pump does not start it again.
  LocalScreencastSend(*app_, R"({"type":"stop"})");
  EXPECT_EQ(controller->state(), "stopped");
  ASSERT_TRUE(eventually([&] { return controller->streamer()->runningID().empty(); }));
  EXPECT_TRUE(eventually([&] {
    return !find([](auto& m) {
              return m["type"] == "state" && m["active"] == false && m["paused"] == true;
            }).is_null();
  }));
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(controller->streamer()->runningID(), "");

  LocalScreencastClose(*app_);
  EXPECT_EQ(app_->localView->streamID(), "");
  // The program's end also ends the loopback server.
  app_->shutdown(nullptr);
  EXPECT_TRUE(base::waitForSpawnedTasks(20s));
  xcb_destroy_window(client.c, win);
  xcb_flush(client.c);
}

}  // namespace
}  // namespace rizodiv::screen

namespace rizodiv::screen {
namespace {

// Key presses the watch reported, in order.
struct HeardKeys {
  std::mutex mu;
  std::vector<int> codes;
  std::function<void(const HumanInput&)> callback() {
    return [this](const HumanInput& in) {
      std::lock_guard lock(mu);
      codes.push_back(in.KeyCode);
    };
  }
  std::vector<int> get() {
    std::lock_guard lock(mu);
    return codes;
  }
};

// The person at the keyboard: another client sending keys through XTEST.
base::Status person(std::vector<std::string> xdotoolArgs) {
  xdotoolArgs.insert(xdotoolArgs.begin(), "xdotool");
  return run(std::move(xdotoolArgs), {"DISPLAY=" + desktop->xvfb->name()});
}

TEST_F(X11InputTest, ThePersonsKeysAreHeardAndTheOperatorsOwnAreNot) {
  x11Operator op(desktop->options({{"XDG_SESSION_ID", "c1"}}));
  Recorder rec(desktop->xvfb->name(), 100, 100, 200, 200);
  HeardKeys heard;
  auto stop = op.WatchHumanInput(heard.callback());
  ASSERT_TRUE(stop.value) << stop.err->Msg;
  // The operator's own Escapes and letters, then the person's.
  for (KeyCode k : {kKeyEscape, KeyCode{0} /* a */, kKeyEscape}) {
    ASSERT_FALSE(op.Key(k, true, {}));
    ASSERT_FALSE(op.Key(k, false, {}));
  }
  ASSERT_TRUE(person({"key", "Escape", "b", "Escape"}));
  ASSERT_TRUE(eventually([&] { return heard.get().size() >= 3; }));
  // Nothing of the operator's, nothing for releases.
  EXPECT_EQ(heard.get(), (std::vector<int>{53, 0, 53}));

  // Held by the person: the repeats are no new presses.
  ASSERT_TRUE(person({"keydown", "Escape"}));
  std::this_thread::sleep_for(700ms);
  ASSERT_TRUE(person({"keyup", "Escape"}));

  (*stop.value)();
  (*stop.value)();  // a second call does nothing
  ASSERT_TRUE(person({"key", "Escape"}));
  // A new watch hears the next key; the stopped one heard nothing more.
  HeardKeys later;
  auto again = op.WatchHumanInput(later.callback());
  ASSERT_TRUE(again.value);
  ASSERT_TRUE(person({"key", "c"}));
  ASSERT_TRUE(eventually([&] { return !later.get().empty(); }));
  EXPECT_EQ(later.get(), std::vector<int>{0});
  EXPECT_EQ(heard.get(), (std::vector<int>{53, 0, 53, 53}));
  (*again.value)();
  Client client(desktop->xvfb->name());
  expectNothingHeld(client);
}

TEST_F(X11InputTest, ThePanicHotkeyFiresOncePerPress) {
  x11Operator op(desktop->options({{"XDG_SESSION_ID", "c1"}}));
  std::atomic<int> fired{0};
  auto stop = op.RegisterPanicHotkey([&] { ++fired; });
  ASSERT_TRUE(stop.value) << stop.err->Msg;
  ASSERT_TRUE(person({"key", "ctrl+alt+shift+F12"}));
  ASSERT_TRUE(eventually([&] { return fired == 1; }));
  // With NumLock on too.
  ASSERT_TRUE(person({"key", "Num_Lock", "ctrl+alt+shift+F12", "Num_Lock"}));
  ASSERT_TRUE(eventually([&] { return fired == 2; }));
  ASSERT_TRUE(person({"key", "ctrl+shift+F12"}));
  (*stop.value)();
  ASSERT_TRUE(person({"key", "ctrl+alt+shift+F12"}));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fired, 2);

  // Another client holding the keys: no hotkey.
  Client other(desktop->xvfb->name());
  auto* map = xcb_get_keyboard_mapping_reply(
      other.c, xcb_get_keyboard_mapping(other.c, 96, 1), nullptr);  // F12 on Xvfb's keyboard
  ASSERT_NE(map, nullptr);
  ASSERT_EQ(xcb_get_keyboard_mapping_keysyms(map)[0], 0xffc9u);
  free(map);
  xcb_grab_key(other.c, 1, other.root,
               XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_SHIFT | XCB_MOD_MASK_1, 96,
               XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC);
  free(xcb_get_input_focus_reply(other.c, xcb_get_input_focus(other.c), nullptr));
  auto refused = op.RegisterPanicHotkey([&] { ++fired; });
  ASSERT_TRUE(refused.err);
  EXPECT_EQ(refused.err->Msg, "Register Ctrl+Alt+Shift+F12: another program holds it");
}

TEST_F(X11ControllerInputTest, ThreeEscapesFromThePersonStopTheSession) {
  auto shot = act("rizodiv_screenshot", {{"display_id", displayID("right")}, {"target", "screen"}});
  ASSERT_EQ(shot["ok"], true) << shot.dump();
  ASSERT_EQ(controller_->state(), "active");
  // The agent's own Escapes never count.
  for (int i = 0; i < 3; ++i) ASSERT_EQ(act("rizodiv_key", {{"keys", "escape"}})["ok"], true);
  ASSERT_TRUE(person({"key", "Escape"}));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(controller_->state(), "active");
  ASSERT_TRUE(person({"key", "Escape", "Escape", "Escape"}));
  EXPECT_TRUE(eventually([&] { return controller_->state() == "stopped"; }));
}

// The whole road: the service sends an agent's commands over the cloud lane, the
// first one starts a desktop session, a click reaches a window, and three Escapes
// typed by the person end the session, which the service hears about.
class X11CloudSessionTest : public testing_peers::CloudFixture {
 protected:
  void SetUp() override {
    if (!desktop->ready()) GTEST_SKIP() << "Xvfb is not installed";
    CloudFixture::SetUp();
    ASSERT_TRUE(desktop->setSession(false, true));
    controller_ = installController(*app_, clock_, desktop->options({{"XDG_SESSION_ID", "c1"}}));
  }
  void TearDown() override {
    if (!controller_) return;
    controller_->teardown("app_quit", false);
    CloudFixture::TearDown();
  }

  // Sends an agent's command over the lane and waits for its answer.
  nlohmann::json command(const std::string& action, nlohmann::json args) {
    const std::string id = "d" + std::to_string(++next_);
    args["type"] = "fs.command";
    args["id"] = id;
    args["action"] = action;
    args["agent_slug"] = "ada";
    args["requester"] = {{"kind", "agent"}, {"agent_slug", "ada"}, {"name", "Ada"}};
    EXPECT_TRUE(cloud_.send(args));
    auto reply = cloud_.waitFor(
        [&](const nlohmann::json& e) {
          return e.value("kind", "") == "message" && e["json"].is_object() &&
                 e["json"].value("type", "") == "fs.result" && e["json"].value("id", "") == id;
        },
        60s);
    return reply ? (*reply)["json"] : nlohmann::json();
  }
  // The desktop events the service received, by their "event".
  std::vector<std::string> desktopEvents() {
    std::vector<std::string> out;
    for (const auto& e : cloud_.events()) {
      if (e.value("kind", "") == "message" && e["json"].is_object() &&
          e["json"].value("type", "") == "rizodiv.event") {
        out.push_back(e["json"].value("event", "") + ":" + e["json"].value("reason", ""));
      }
    }
    return out;
  }

  std::shared_ptr<rizodivController> controller_;
  int next_ = 0;
};

TEST_F(X11CloudSessionTest, ACloudCommandStartsASessionThatThePersonsThreeEscapesStop) {
  Client client(desktop->xvfb->name());
  Recorder rec(desktop->xvfb->name(), 1300, 300, 400, 300);
  signIn(deviceToken());
  startTunnel(*app_);
  ASSERT_TRUE(waitHello());
  ASSERT_TRUE(waitStatus("connected"));

  auto shot = command("rizodiv_screenshot", {{"display_id", displayID("right")}, {"target", "screen"},
                                             {"screenshot_after", false}});
  ASSERT_EQ(shot["ok"], true) << shot.dump().substr(0, 300);
  EXPECT_EQ(controller_->state(), "active");
  ASSERT_TRUE(eventually([&] {
    auto seen = desktopEvents();
    return std::find(seen.begin(), seen.end(), "granted:") != seen.end();
  })) << testing::PrintToString(desktopEvents());

  const captureMapping m = *controller_->currentMapping().value;
  const double ix = std::round((1400 - m.OriginX) / m.PointsPerPx);
  const double iy = std::round((400 - m.OriginY) / m.PointsPerPx);
  auto click = command("rizodiv_click", {{"x", ix}, {"y", iy}, {"screenshot_after", false}});
  ASSERT_EQ(click["ok"], true) << click.dump().substr(0, 300);
  ASSERT_TRUE(rec.waitFor([](const std::vector<std::string>& events, const std::string&) {
    return std::any_of(events.begin(), events.end(),
                       [](const std::string& e) { return e.starts_with("button-1"); });
  })) << testing::PrintToString(rec.events());

  ASSERT_TRUE(person({"key", "Escape", "Escape", "Escape"}));
  ASSERT_TRUE(eventually([&] { return controller_->state() == "stopped"; }));
  ASSERT_TRUE(eventually([&] {
    auto seen = desktopEvents();
    return std::find(seen.begin(), seen.end(), "stopped:escape_x3") != seen.end();
  })) << testing::PrintToString(desktopEvents());
  expectNothingHeld(client);
  // The agent cannot carry on as if nothing happened.
  auto after = command("rizodiv_click", {{"x", ix}, {"y", iy}, {"screenshot_after", false}});
  EXPECT_EQ(after.value("code", ""), "stopped_by_user") << after.dump();
  EXPECT_EQ(controller_->state(), "stopped");
}

TEST_F(X11InputTest, TheIndicatorShowsOnTopOutOfCapturesAndLetsClicksThrough) {
  x11Operator op(desktop->options({{"XDG_SESSION_ID", "c1"}}));
  std::mutex mu;
  std::vector<std::string> clicked;
  op.SetHUDControls(
      [&](const std::string& b) {
        std::lock_guard lock(mu);
        clicked.push_back(b);
      },
      [] { return "paused"; });
  // A window under the indicator's place on the right display.
  Recorder rec(desktop->xvfb->name(), 1500, 0, 800, 300);
  HUDState state{true, "active", "Ada", displayID("right"),
                 {"Agent Ada is controlling your screen", "⏸ Pause", "▶ Resume", "⏹ Stop",
                  "Ctrl+Alt+Shift+F12 or Esc ×3 stops", ""}};
  ASSERT_FALSE(op.ShowHUD(state));
  const uint32_t hud = op.indicatorWindow();
  ASSERT_NE(hud, 0u);
  Client client(desktop->xvfb->name());
  auto* g = xcb_get_geometry_reply(client.c, xcb_get_geometry(client.c, hud), nullptr);
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(std::vector<int>({g->x, g->y, g->width, g->height}),
            std::vector<int>({1280 + 320, 12, 640, 88}));
  free(g);
  // Raised again over a window that comes up later.
  Recorder above(desktop->xvfb->name(), 1600, 0, 100, 100);
  ASSERT_TRUE(eventually([&] {
    auto* tree = xcb_query_tree_reply(client.c, xcb_query_tree(client.c, client.root), nullptr);
    const xcb_window_t* kids = xcb_query_tree_children(tree);
    const bool top = kids[xcb_query_tree_children_length(tree) - 1] == hud;
    free(tree);
    return top;
  }));

  // Black in every picture.
  CaptureRequest req{displayID("right"), Rect{320, 12, 640, 88}, 640, 88, "png", 0, false, true};
  auto frame = op.Capture(req);
  ASSERT_TRUE(frame.value);
  auto img = decodeImage(frame.value->Data);
  ASSERT_TRUE(img);
  for (size_t i = 0; i < img->pix.size(); i += 4) {
    ASSERT_EQ(img->pix[i] + img->pix[i + 1] + img->pix[i + 2], 0) << "pixel " << i / 4;
  }

  // The Stop button takes a click; the label passes it to the window below.
  const std::string d = "DISPLAY=" + desktop->xvfb->name();
  ASSERT_TRUE(run({"xdotool", "mousemove", "1790", "70", "click", "1"}, {d}));  // Stop
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return clicked == std::vector<std::string>{"stop"};
  }));
  ASSERT_TRUE(run({"xdotool", "mousemove", "1900", "30", "click", "1"}, {d}));  // the label
  EXPECT_TRUE(rec.waitFor([](const std::vector<std::string>& events, const std::string&) {
    return std::any_of(events.begin(), events.end(),
                       [](const std::string& e) { return e.starts_with("button+1 at 1900,30"); });
  })) << testing::PrintToString(rec.events());

  // Paused: the first button resumes.
  state.State = "paused";
  ASSERT_FALSE(op.ShowHUD(state));
  ASSERT_TRUE(run({"xdotool", "mousemove", "1640", "70", "click", "1"}, {d}));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return clicked.size() == 2 && clicked[1] == "resume";
  }));
  op.HideHUD();
  auto* attrs = xcb_get_window_attributes_reply(
      client.c, xcb_get_window_attributes(client.c, hud), nullptr);
  ASSERT_NE(attrs, nullptr);
  EXPECT_EQ(attrs->map_state, XCB_MAP_STATE_UNMAPPED);
  free(attrs);
}

}  // namespace
}  // namespace rizodiv::screen

namespace rizodiv::screen {
namespace {

TEST_F(X11ControllerInputTest, TheDisplayWatchStartsOnceTheDisplayIsReachable) {
  auto server = testing_peers::XvfbDisplay::start(640, 480);
  ASSERT_TRUE(server) << server.error().message();
  const std::string d = "DISPLAY=" + server->name();
  // The program starts before the display can be reached.
  auto reachable = std::make_shared<std::atomic<bool>>(false);
  x11Options o = desktop->options({{"XDG_SESSION_ID", "c1"}});
  o.display.clear();
  o.env = [reachable, name = server->name()](const char* var) -> std::string {
    if (std::string(var) == "DISPLAY") return *reachable ? name : "";
    if (std::string(var) == "XDG_SESSION_ID") return "c1";
    return "";
  };
  o.monitorPoll = 100ms;
  controller_->teardown("app_quit", false);
  controller_ = newRizodivController(app_.get(), std::make_shared<x11Operator>(o));
  {
    std::lock_guard lock(app_->mu);
    app_->rizodiv = controller_;
  }
  *reachable = true;
  auto shot = act("rizodiv_screenshot", {{"target", "screen"}});
  ASSERT_EQ(shot["ok"], true) << shot.dump();
  const uint64_t gen = controller_->displayGeneration();
  ASSERT_TRUE(run({"xrandr", "--setmonitor", "extra", "320/1x240/1+0+0", "none"}, {d}));
  EXPECT_TRUE(eventually([&] { return controller_->displayGeneration() > gen; }));
  controller_->teardown("app_quit", false);
}

}  // namespace
}  // namespace rizodiv::screen

namespace rizodiv::screen {
namespace {

// The root window's pixels as `xwd -root` reads them, as RGBA.
std::optional<rgbaImage> xwdRoot(const std::string& display) {
  base::SpawnOptions o;
  o.argv = {"xwd", "-root", "-silent", "-display", display};
  o.stdoutMode = base::StdioMode::kPipe;
  o.stderrMode = base::StdioMode::kPipe;
  auto r = base::runCapture(o, "", 64 << 20, 1 << 16, 20000ms);
  if (!r || r->status.exitCodeLikeShell() != 0) return std::nullopt;
  const std::string& f = r->out;
  auto card = [&](size_t i) {
    const auto* p = reinterpret_cast<const uint8_t*>(f.data()) + i * 4;
    return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
  };
  if (f.size() < 100) return std::nullopt;
  const uint32_t headerSize = card(0), width = card(4), height = card(5), byteOrder = card(7),
                 bpp = card(11), bytesPerLine = card(12), ncolors = card(19);
  if (bpp != 32) return std::nullopt;
  const size_t start = headerSize + static_cast<size_t>(ncolors) * 12;
  if (f.size() < start + static_cast<size_t>(bytesPerLine) * height) return std::nullopt;
  rgbaImage img{static_cast<int>(width), static_cast<int>(height),
                std::vector<uint8_t>(static_cast<size_t>(width) * height * 4, 255)};
  const uint32_t masks[3] = {card(14), card(15), card(16)};
  for (uint32_t y = 0; y < height; ++y) {
    for (uint32_t x = 0; x < width; ++x) {
      const auto* p = reinterpret_cast<const uint8_t*>(f.data()) + start + y * bytesPerLine + x * 4;
      const uint32_t v = byteOrder == 0
                             ? (uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0])
                             : (uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]);
      for (int k = 0; k < 3; ++k) {
        uint32_t m = masks[k], shifted = v & m;
        while (m != 0 && (m & 1) == 0) m >>= 1, shifted >>= 1;
        img.pix[(static_cast<size_t>(y) * width + x) * 4 + k] = static_cast<uint8_t>(shifted);
      }
    }
  }
  return img;
}

TEST_F(X11OperatorTest, CaptureMatchesXwdPixelForPixel) {
  auto server = testing_peers::XvfbDisplay::start(640, 480);
  ASSERT_TRUE(server) << server.error().message();
  x11Options o = desktop->options({{"XDG_SESSION_ID", "c1"}});
  o.display = server->name();
  x11Operator op(o);
  Client client(server->name());
  paintedWindow(client, 10, 20, 300, 200, 0xc03010);
  paintedWindow(client, 200, 100, 250, 300, 0x10a0e0);
  paintedWindow(client, 600, 400, 100, 100, 0x7f7f7f);  // past the right and bottom edges
  auto displays = op.Displays();
  ASSERT_TRUE(displays.value);
  ASSERT_EQ(displays.value->size(), 1u);
  CaptureRequest req{displays.value->front().ID, std::nullopt, 0, 0, "png", 0, false, true};
  auto frame = op.Capture(req);
  ASSERT_TRUE(frame.value) << frame.err->Msg;
  auto ours = decodeImage(frame.value->Data);
  ASSERT_TRUE(ours);
  auto theirs = xwdRoot(server->name());
  ASSERT_TRUE(theirs);
  ASSERT_EQ(ours->w, theirs->w);
  ASSERT_EQ(ours->h, theirs->h);
  size_t differ = 0;
  for (size_t i = 0; i < ours->pix.size(); ++i) differ += ours->pix[i] != theirs->pix[i];
  EXPECT_EQ(differ, 0u);
  // The picture is no blank: both windows show.
  const uint8_t* red = &ours->pix[(50 * 640 + 50) * 4];
  EXPECT_EQ(std::vector<int>({red[0], red[1], red[2]}), std::vector<int>({0xc0, 0x30, 0x10}));
}

}  // namespace
}  // namespace rizodiv::screen

namespace rizodiv::screen {
namespace {

// A WM_CLASS value: the instance and the class name.
std::string wmClass(const std::string& instance, const std::string& cls) {
  return instance + '\0' + cls;
}

TEST(PasswordPromptClassTest, NamesPromptsAndLockersOnly) {
  const struct {
    std::string cls;
    bool prompt;
  } cases[] = {
      {wmClass("pinentry", "Pinentry"), true},
      {wmClass("pinentry-gtk-2", "Pinentry-gtk-2"), true},
      {wmClass("ssh-askpass", "SshAskpass"), true},
      {wmClass("ksshaskpass", "ksshaskpass"), true},
      {wmClass("polkit-gnome-authentication-agent-1", "Polkit-gnome-authentication-agent-1"), true},
      {wmClass("lxqt-policykit-agent", "lxqt-policykit-agent"), true},
      {wmClass("gcr-prompter", "Gcr-prompter"), true},
      {wmClass("xscreensaver", "XScreenSaver"), true},
      {wmClass("i3lock", "i3lock"), true},
      {wmClass("", "I3LOCK"), true},
      {wmClass("gedit", "Gedit"), false},
      {wmClass("xclock", "XClock"), false},
      {wmClass("openbox", "Openbox"), false},
      {wmClass("firefox", "firefox"), false},
      {"", false},
      {"pinentry", true},  // no class after the instance
  };
  for (const auto& c : cases) EXPECT_EQ(passwordPromptClass(c.cls), c.prompt) << c.cls;
}

// A menu takes the keyboard as a prompt does, and is no secret; a prompt shows
// a window of its own, managed or not, and is.
TEST_F(X11OperatorTest, APromptWindowIsSecureInputAndAKeyboardGrabIsNot) {
  x11Operator op(desktop->options({{"XDG_SESSION_ID", "c1"}}));
  EXPECT_FALSE(op.SecureInputActive());
  {
    Recorder menu(desktop->xvfb->name(), 100, 100, 200, 300, false, wmClass("gedit", "Gedit"));
    ASSERT_TRUE(menu.grabKeyboard());
    EXPECT_FALSE(op.SecureInputActive());
    menu.ungrabKeyboard();
  }
  Client client(desktop->xvfb->name());
  const struct {
    std::string cls;
    bool managed;
  } prompts[] = {
      {wmClass("pinentry-gtk-2", "Pinentry-gtk-2"), true},
      {wmClass("ssh-askpass", "SshAskpass"), false},
      {wmClass("polkit-gnome-authentication-agent-1", "Polkit-gnome-authentication-agent-1"),
       true},
      {wmClass("gcr-prompter", "Gcr-prompter"), true},
      {wmClass("i3lock", "i3lock"), false},
  };
  for (const auto& p : prompts) {
    std::optional<Recorder> bare;
    xcb_window_t managed = 0;
    if (p.managed) {
      managed = managedWindow(client, "Enter your passphrase", absentPid(1), 200, 200, 300, 150,
                              0x00ff00, p.cls);
    } else {
      bare.emplace(desktop->xvfb->name(), 200, 200, 300, 150, false, p.cls);
    }
    EXPECT_TRUE(eventually([&] { return op.SecureInputActive(); })) << p.cls;
    if (managed != 0) {
      xcb_unmap_window(client.c, managed);
      free(xcb_get_input_focus_reply(client.c, xcb_get_input_focus(client.c), nullptr));
      // Hidden, it asks for nothing.
      EXPECT_TRUE(eventually([&] { return !op.SecureInputActive(); })) << p.cls;
      xcb_destroy_window(client.c, managed);
      xcb_flush(client.c);
    }
    bare.reset();
    EXPECT_TRUE(eventually([&] { return !op.SecureInputActive(); })) << p.cls;
  }
}

// The agent's keys reach an open menu; a password prompt refuses them, and
// nothing of theirs reaches it.
TEST_F(X11ControllerInputTest, MenusTakeTheAgentsKeysAndPasswordPromptsRefuseThem) {
  auto shot = act("rizodiv_screenshot", {{"display_id", displayID("right")}, {"target", "screen"}});
  ASSERT_EQ(shot["ok"], true) << shot.dump().substr(0, 200);
  {
    Recorder menu(desktop->xvfb->name(), 1300, 100, 200, 300, false, wmClass("gedit", "Gedit"));
    ASSERT_TRUE(menu.grabKeyboard());
    for (const char* key : {"down", "escape"}) {
      auto reply = act("rizodiv_key", {{"keys", key}});
      EXPECT_EQ(reply["ok"], true) << key << " " << reply.dump();
    }
    EXPECT_TRUE(menu.waitFor([](const std::vector<std::string>& e, const std::string&) {
      return contains(e, "key+ 0xff54 state 0") && contains(e, "key+ 0xff1b state 0");
    })) << testing::PrintToString(menu.events());
    EXPECT_EQ(controller_->handle({{"action", "rizodiv_status"}})["secure_input"], false);
    menu.ungrabKeyboard();
  }
  Recorder prompt(desktop->xvfb->name(), 1300, 100, 400, 200, false,
                  wmClass("pinentry", "Pinentry"));
  ASSERT_TRUE(eventually([&] { return controller_->op().SecureInputActive(); }));
  EXPECT_EQ(act("rizodiv_type", {{"text", "hunter2"}})["code"], "secure_input_active");
  EXPECT_EQ(act("rizodiv_key", {{"keys", "a"}})["code"], "secure_input_active");
  EXPECT_EQ(controller_->handle({{"action", "rizodiv_status"}})["secure_input"], true);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(prompt.typed(), "");
}

// Reading the screen and typing leave the person's focused window as it was:
// no focus leaves it and comes back, which would close its menus and lose what
// the person types meanwhile.
TEST_F(X11ControllerInputTest, ScreenshotsStatusAndTypingMoveNoFocus) {
  Recorder rec(desktop->xvfb->name(), 1300, 100, 400, 300, true);
  ASSERT_TRUE(rec.waitFor([](const std::vector<std::string>& e, const std::string&) {
    return !e.empty();
  }));
  std::this_thread::sleep_for(200ms);
  const std::vector<std::string> before = rec.events();
  auto shot = act("rizodiv_screenshot", {{"display_id", displayID("right")}, {"target", "screen"}});
  ASSERT_EQ(shot["ok"], true) << shot.dump().substr(0, 200);
  ASSERT_EQ(controller_->handle({{"action", "rizodiv_status"}})["ok"], true);
  ASSERT_EQ(act("rizodiv_type", {{"text", "ab"}})["ok"], true);
  ASSERT_TRUE(rec.waitFor([](auto&, const std::string& t) { return t == "ab"; })) << rec.typed();
  std::this_thread::sleep_for(200ms);
  std::vector<std::string> focus;
  for (const std::string& line : rec.events()) {
    if (line.starts_with("focus")) focus.push_back(line);
  }
  std::vector<std::string> focusBefore;
  for (const std::string& line : before) {
    if (line.starts_with("focus")) focusBefore.push_back(line);
  }
  EXPECT_EQ(focus, focusBefore);
}

// Typing (plain, and characters the layout lacks, which remap a spare key) and
// the person's own keymap change send every client MappingNotify; none of it
// is a display change, so the agent's next click still maps. A real change
// after them is reported once.
TEST_F(X11ControllerInputTest, TypingAndKeymapChangesAreNoDisplayChange) {
  std::mutex mu;
  std::vector<std::string> events;
  controller_->events = [&](const nlohmann::json& e) {
    std::lock_guard lock(mu);
    events.push_back(e.value("event", ""));
  };
  auto displayChanges = [&] {
    std::lock_guard lock(mu);
    return std::count(events.begin(), events.end(), "display_changed");
  };
  const std::string d = "DISPLAY=" + desktop->xvfb->name();
  Recorder rec(desktop->xvfb->name(), 1300, 100, 400, 300);
  auto shot = act("rizodiv_screenshot", {{"display_id", displayID("right")}, {"target", "screen"}});
  ASSERT_EQ(shot["ok"], true) << shot.dump().substr(0, 200);
  const uint64_t gen = controller_->displayGeneration();

  ASSERT_EQ(act("rizodiv_type", {{"text", "plain é€✓"}})["ok"], true);
  ASSERT_EQ(act("rizodiv_key", {{"keys", "ctrl+shift+z"}})["ok"], true);
  ASSERT_TRUE(run({"xmodmap", "-e", "keycode 250 = F20"}, {d}));
  ASSERT_TRUE(run({"xmodmap", "-e", "keycode 250 ="}, {d}));
  ASSERT_TRUE(rec.waitFor([](auto&, const std::string& t) { return t == "plain é€✓Z"; }))
      << rec.typed();
  // Long enough for the watch to have taken the notifications as a change.
  std::this_thread::sleep_for(1500ms);
  const captureMapping m = *controller_->currentMapping().value;
  const double ix = std::round((1400 - m.OriginX) / m.PointsPerPx);
  const double iy = std::round((150 - m.OriginY) / m.PointsPerPx);
  auto click = act("rizodiv_click", {{"x", ix}, {"y", iy}});
  EXPECT_EQ(click["ok"], true) << click.dump().substr(0, 200);
  EXPECT_EQ(controller_->displayGeneration(), gen);
  EXPECT_EQ(displayChanges(), 0);

  ASSERT_TRUE(run({"xrandr", "--setmonitor", "extra", "320/1x240/1+0+0", "none"}, {d}));
  EXPECT_TRUE(eventually([&] { return controller_->displayGeneration() > gen; }));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(controller_->displayGeneration(), gen + 1);
  EXPECT_TRUE(eventually([&] { return displayChanges() == 1; }));
  ASSERT_TRUE(run({"xrandr", "--delmonitor", "extra"}, {d}));
  controller_->teardown("app_quit", false);
  controller_->events = nullptr;
}

// Without a lock state (no logind on the bus, or a logind without a session for
// this display) nothing is let through, the hello and status say why, and the
// agent's actions are refused without asking the person for a grant that could
// not be used.
TEST_F(X11CloudSessionTest, WithoutALockStateTheReasonIsToldAndNothingPrompts) {
  auto bare = testing_peers::DbusSession::start();
  ASSERT_TRUE(bare) << bare.error().message();
  x11Options noLogind = desktop->options({{"XDG_SESSION_ID", "c1"}});
  noLogind.logindBus = (*bare)->address();
  auto install = [&](const x11Options& o) {
    controller_->teardown("app_quit", false);
    controller_ = installController(*app_, clock_, o);
    app_->overrides->revoke("rizodiv_control");
  };
  install(noLogind);
  signIn(deviceToken());
  startTunnel(*app_);
  auto hello = waitHello();
  ASSERT_TRUE(hello);
  const nlohmann::json block = (*hello)["rizodiv"];
  EXPECT_EQ(block["supported"], true) << block.dump();
  EXPECT_EQ(block["permissions"],
            (nlohmann::json{{"screen_recording", false}, {"accessibility", false}}));
  EXPECT_EQ(block.value("permissions_reason", ""), "lock_state_unreadable") << block.dump();
  ASSERT_TRUE(waitStatus("connected"));

  const std::string sentence =
      "Screen control is unavailable: the lock state of this session cannot be read, so the "
      "screen, mouse and keyboard stay closed. Start Nimbrook Rizodiv inside a desktop session "
      "that logind manages, then try again.";
  for (const std::string session : {"", "c9"}) {
    if (!session.empty()) install(desktop->options({{"XDG_SESSION_ID", session}}));
    auto status = command("rizodiv_status", {});
    EXPECT_EQ(status.value("permissions_reason", ""), "lock_state_unreadable") << session;
    EXPECT_EQ(status["supported"], true) << session;
    EXPECT_EQ(RizodivPermissions(*app_).value("permissions_reason", ""), "lock_state_unreadable");
    const struct {
      std::string action, code;
    } refused[] = {{"rizodiv_screenshot", "screen_recording_not_granted"},
                   {"rizodiv_click", "accessibility_not_granted"}};
    for (const auto& r : refused) {
      auto reply = command(r.action, {{"x", 1}, {"y", 1}, {"wait_budget_ms", 2000}});
      EXPECT_EQ(reply.value("code", ""), r.code) << session << reply.dump();
      EXPECT_EQ(reply.value("error", ""), sentence) << session;
      EXPECT_EQ(reply.value("permissions_reason", ""), "lock_state_unreadable") << session;
      EXPECT_FALSE(reply.contains("prompted")) << session << reply.dump();
    }
    EXPECT_TRUE(permissions::PendingGrantPrompt(*app_).empty()) << session;
  }
  for (const auto& e : cloud_.events()) {
    if (e.value("kind", "") == "message" && e["json"].is_object()) {
      EXPECT_NE(e["json"].value("type", ""), "device.approval_request");
    }
  }

  // With the session found, nothing is said.
  install(desktop->options({{"XDG_SESSION_ID", "c1"}}));
  auto status = command("rizodiv_status", {});
  EXPECT_EQ(status["permissions"],
            (nlohmann::json{{"screen_recording", true}, {"accessibility", true}}));
  EXPECT_FALSE(status.contains("permissions_reason")) << status.dump();
  EXPECT_FALSE(controller_->helloBlock().contains("permissions_reason"));
}

}  // namespace
}  // namespace rizodiv::screen
