// Latency of a desktop click: from a "rizodiv_click" command handed to the
// program's command entry to the button press seen by another X client, next to
// `xdotool click 1` run directly against the same Xvfb.
//
//   desktop_click_bench [--runs N]   (default 100)
//
// A 1920 x 1080 Xvfb with a fake logind (session unlocked); the program is a
// whole App whose desktop back-end reaches that display, with the desktop grant
// given. A client of its own (a thread with its own X connection) covers the
// screen with a window that records the arrival of every button press. One
// screenshot gives the mapping, then N clicks at the same image point, each
// timed from the call of the command entry to the press's arrival; then N runs
// of xdotool, each timed from its start to the arrival, and N press-release
// pairs sent through XTEST by a client already connected (the floor under both,
// without xdotool's start-up). Clicks are spaced so
// that the action rate buckets never refuse one.
#include <fmt/format.h>
#include <sys/socket.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/testing/temp_dir.h"
#include "bench/x11_bench_session.h"
#include "rizodiv/app.h"
#include "rizodiv/dispatcher.h"
#include "rizodiv/permissions/override_state.h"
#include "rizodiv/screen/rizodiv_controller.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;
using bench::die;
using bench::ms;

constexpr int kW = 1920, kH = 1080;

// A window over the whole screen, on a connection of its own, that notes when
// each button press arrives.
class pressRecorder {
 public:
  explicit pressRecorder(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    if (xcb_connection_has_error(c_) != 0) die("cannot reach " + display);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    const xcb_window_t win = xcb_generate_id(c_);
    // Override-redirect: no window manager runs, and none may move it.
    const uint32_t values[] = {screen->white_pixel, 1,
                               XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, win, screen->root, 0, 0, kW, kH, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(c_, win);
    free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));
    reader_ = std::thread([this] { read(); });
  }
  ~pressRecorder() {
    // The reader wakes with a connection error; only then may the connection go.
    ::shutdown(xcb_get_file_descriptor(c_), SHUT_RDWR);
    reader_.join();
    xcb_disconnect(c_);
  }

  size_t presses() {
    std::lock_guard lock(mu_);
    return arrivals_.size();
  }
  // The arrival of press number `n` (from 0), waiting up to 5 s for it.
  std::optional<steady::time_point> waitPress(size_t n) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, 5s, [&] { return arrivals_.size() > n; })) return std::nullopt;
    return arrivals_[n];
  }

 private:
  void read() {
    while (xcb_generic_event_t* e = xcb_wait_for_event(c_)) {
      const auto at = steady::now();
      if ((e->response_type & 0x7f) == XCB_BUTTON_PRESS) {
        std::lock_guard lock(mu_);
        arrivals_.push_back(at);
        cv_.notify_all();
      }
      free(e);
    }
  }

  xcb_connection_t* c_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<steady::time_point> arrivals_;
};

}  // namespace

int main(int argc, char** argv) {
  int runs = 100;
  for (int i = 1; i + 1 < argc; i++) {
    if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }
  if (::access("/usr/bin/xdotool", X_OK) != 0) {
    die("xdotool is not installed (scripts/install-deps.sh)");
  }
  base::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  auto session = bench::startX11BenchSession(kW, kH);
  const std::string display = session.xvfb.name();
  bench::exportToApp(session);
  pressRecorder recorder(display);

  bench::samples ours, peer;
  int status = 0;
  {
    auto app = rizodiv::NewApp(base::Clock::real());
    app->overrides->grant("rizodiv_control", 1h);
    auto command = [](const std::string& action, nlohmann::json args) {
      args["action"] = action;
      args["agent_slug"] = "bench";
      args["requester"] = {{"kind", "agent"}, {"agent_slug", "bench"}, {"name", "Bench"}};
      args["screenshot_after"] = false;
      return args;
    };
    auto shot = rizodiv::executeFs(*app, command("rizodiv_screenshot", {{"target", "screen"}}));
    if (shot.value("ok", false) != true) die("screenshot failed: " + shot.dump());
    // A point in the lower half, away from the indicator window at the top.
    const nlohmann::json click = command("rizodiv_click", {{"x", 400}, {"y", 400}});
    for (int i = 0; i < runs + 2 && status == 0; i++) {
      const size_t before = recorder.presses();
      const auto t0 = steady::now();
      auto reply = rizodiv::executeFs(*app, click);
      if (reply.value("ok", false) != true) {
        fmt::print(stderr, "click failed: {}\n", reply.dump());
        status = 1;
        break;
      }
      auto at = recorder.waitPress(before);
      if (!at) die("the click's press never arrived");
      if (i >= 2) ours.add(ms(*at - t0));  // the first two warm the road up
      // Past the double-click time, and within the rate bucket.
      std::this_thread::sleep_for(150ms);
    }
    app->rizodiv->teardown("app_quit", false);
  }
  const std::vector<std::string> env = {"DISPLAY=" + display};
  for (int i = 0; i < runs + 2 && status == 0; i++) {
    const size_t before = recorder.presses();
    const auto t0 = steady::now();
    bench::runPeer({"/usr/bin/xdotool", "click", "1"}, env);
    auto at = recorder.waitPress(before);
    if (!at) die("xdotool's press never arrived");
    if (i >= 2) peer.add(ms(*at - t0));
    std::this_thread::sleep_for(150ms);
  }
  // The floor: an XTEST press and release from a client that is already
  // connected, which is what xdotool does once it has started.
  bench::samples direct;
  {
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(c) != 0) die("cannot reach " + display);
    for (int i = 0; i < runs + 2 && status == 0; i++) {
      const size_t before = recorder.presses();
      const auto t0 = steady::now();
      xcb_test_fake_input(c, XCB_BUTTON_PRESS, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
      xcb_test_fake_input(c, XCB_BUTTON_RELEASE, 1, XCB_CURRENT_TIME, XCB_NONE, 0, 0, 0);
      xcb_flush(c);
      auto at = recorder.waitPress(before);
      if (!at) die("the direct press never arrived");
      if (i >= 2) direct.add(ms(*at - t0));
      std::this_thread::sleep_for(150ms);
    }
    xcb_disconnect(c);
  }
  if (status != 0) return status;
  fmt::print("click to press seen by another X client, {} runs each (ms)\n", runs);
  fmt::print("  command entry       p50 {:7.3f}   p99 {:7.3f}\n", ours.pct(50), ours.pct(99));
  fmt::print("  xdotool click 1     p50 {:7.3f}   p99 {:7.3f}\n", peer.pct(50), peer.pct(99));
  fmt::print("  XTEST, connected    p50 {:7.3f}   p99 {:7.3f}\n", direct.pct(50), direct.pct(99));
  fmt::print("  p50 above xdotool {:+.3f} ms (goal <= +2 ms), above connected XTEST {:+.3f} ms\n",
             ours.pct(50) - peer.pct(50), ours.pct(50) - direct.pct(50));
  return 0;
}
