// The screen stream of a 1920 x 1080 X11 display with a moving region: the
// latency from a change on screen to the viewer's decoded frame that shows it,
// the rate the viewer receives and the program's CPU time per frame, next to
// `ffmpeg -f x11grab` encoding MJPEG of the same display at the same rate when
// ffmpeg is installed.
//
//   screen_stream_bench [--changes N] [--fps F] [--quality Q] [--max-width W]
//                       (defaults 50, 5, 80, 1920: the in-window view's sharp stream)
//
// A private Xvfb with a fake logind (session unlocked); the program is a whole
// App whose desktop back-end reaches that display, with the desktop grant
// given. The stream starts as on the local lane, toward the Python viewer of the
// stream tests, which decodes every frame with Pillow, notes when it did and
// acknowledges it. A client of its own moves a square over the middle of the
// screen every 40 ms, so every tick has a changed picture to send, and gives it
// a new colour every 400-800 ms (the phase against the ticks is random); the
// latency of a colour change is from its paint (after the X server has done it)
// to the first decoded frame whose middle pixel has that colour. The program's
// CPU is the process's user + system time while it streams, less the painting
// thread's own, divided by the frames the viewer decoded in that time.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/resource.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/testing/temp_dir.h"
#include "bench/x11_bench_session.h"
#include "rizodiv/app.h"
#include "rizodiv/cloud_lane.h"
#include "rizodiv/lane_switch.h"
#include "rizodiv/permissions/override_state.h"
#include "rizodiv/screen/rizodiv_controller.h"
#include "testing/screen_viewer.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;
using bench::die;

constexpr int kW = 1920, kH = 1080;
constexpr int kSide = 300;
// Distinct after JPEG: the viewer's middle pixel is matched to the nearest.
constexpr uint32_t kColours[] = {0xff0000, 0x00ff00, 0x0000ff, 0xffff00, 0xff00ff, 0x00ffff};
constexpr size_t kColourCount = std::size(kColours);

double cpuSeconds(int who) {
  rusage u{};
  ::getrusage(who, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

double monotonicSeconds(steady::time_point t) {
  return std::chrono::duration<double>(t.time_since_epoch()).count();
}

// The nearest colour of the palette to an [r, g, b] triple, or -1 when none is close.
int colourOf(const nlohmann::json& centre) {
  int best = -1;
  int bestDistance = 3 * 80 * 80;
  for (size_t i = 0; i < kColourCount; i++) {
    int d = 0;
    for (int k = 0; k < 3; k++) {
      const int want = static_cast<int>((kColours[i] >> (16 - 8 * k)) & 0xff);
      const int diff = centre[k].get<int>() - want;
      d += diff * diff;
    }
    if (d < bestDistance) {
      bestDistance = d;
      best = static_cast<int>(i);
    }
  }
  return best;
}

// A square over the middle of the screen, on a connection of its own: it moves
// every 40 ms and changes colour `changes` times, noting when each colour was
// on screen.
class movingRegion {
 public:
  struct change {
    steady::time_point at;
    int colour;
  };

  explicit movingRegion(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    if (xcb_connection_has_error(c_) != 0) die("cannot reach " + display);
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    win_ = xcb_generate_id(c_);
    // Override-redirect: no window manager runs, and none may move it.
    const uint32_t values[] = {kColours[0], 1};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, win_, screen->root, x(0), y(0), kSide, kSide, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(c_, win_);
    // The pointer starts in the middle, and the stream paints it in: out of the way.
    xcb_warp_pointer(c_, XCB_NONE, screen->root, 0, 0, 0, 0, 20, kH - 20);
    sync();
  }
  ~movingRegion() { xcb_disconnect(c_); }

  // Runs on its own thread until `stop`, or the changes are done.
  void run(int changes, const std::atomic<bool>& stop) {
    const double cpu0 = cpuSeconds(RUSAGE_THREAD);
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> gap(400, 800);
    int step = 0;
    auto next = steady::now() + std::chrono::milliseconds(gap(rng));
    for (int done = 0; done < changes && !stop;) {
      std::this_thread::sleep_for(40ms);
      ++step;
      const uint32_t at[] = {static_cast<uint32_t>(x(step)), static_cast<uint32_t>(y(step))};
      xcb_configure_window(c_, win_, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, at);
      if (steady::now() >= next) {
        ++done;
        const int colour = done % static_cast<int>(kColourCount);
        xcb_change_window_attributes(c_, win_, XCB_CW_BACK_PIXEL, &kColours[colour]);
        xcb_clear_area(c_, 0, win_, 0, 0, 0, 0);
        sync();
        std::lock_guard lock(mu_);
        changes_.push_back({steady::now(), colour});
        next = steady::now() + std::chrono::milliseconds(gap(rng));
      } else {
        sync();
      }
    }
    cpu_ = cpuSeconds(RUSAGE_THREAD) - cpu0;
  }

  std::vector<change> changes() {
    std::lock_guard lock(mu_);
    return changes_;
  }
  double cpu() const { return cpu_; }

 private:
  // The square always covers the screen's middle pixel, wherever it is.
  static int x(int step) {
    return kW / 2 - kSide / 2 + static_cast<int>(100 * std::sin(step * 0.3));
  }
  static int y(int step) {
    return kH / 2 - kSide / 2 + static_cast<int>(100 * std::cos(step * 0.2));
  }
  void sync() { free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

  xcb_connection_t* c_;
  xcb_window_t win_ = 0;
  std::mutex mu_;
  std::vector<change> changes_;
  double cpu_ = 0;
};

// The peer: ffmpeg grabbing the same display at the same rate for `seconds`,
// encoding MJPEG and throwing it away. Returns its CPU seconds and frames, or
// nothing when ffmpeg is not installed.
std::optional<std::pair<double, int>> runPeer(const std::string& display, int fps, int seconds) {
  std::string ffmpeg;
  for (const char* dir : {"/usr/bin/ffmpeg", "/usr/local/bin/ffmpeg"}) {
    if (::access(dir, X_OK) == 0) ffmpeg = dir;
  }
  if (ffmpeg.empty()) return std::nullopt;
  const double before = cpuSeconds(RUSAGE_CHILDREN);
  bench::runPeer({ffmpeg,
                  "-hide_banner",
                  "-loglevel",
                  "error",
                  "-f",
                  "x11grab",
                  "-framerate",
                  std::to_string(fps),
                  "-video_size",
                  fmt::format("{}x{}", kW, kH),
                  "-i",
                  display,
                  "-t",
                  std::to_string(seconds),
                  "-c:v",
                  "mjpeg",
                  "-q:v",
                  "5",
                  "-f",
                  "null",
                  "-"});
  return std::pair{cpuSeconds(RUSAGE_CHILDREN) - before, fps * seconds};
}

}  // namespace

int main(int argc, char** argv) {
  int changes = 50, fps = 5, quality = 80, maxWidth = kW;
  for (int i = 1; i + 1 < argc; i++) {
    const std::string arg = argv[i];
    if (arg == "--changes") changes = std::max(1, std::atoi(argv[i + 1]));
    if (arg == "--fps") fps = std::clamp(std::atoi(argv[i + 1]), 1, 5);
    if (arg == "--quality") quality = std::clamp(std::atoi(argv[i + 1]), 1, 100);
    if (arg == "--max-width") maxWidth = std::clamp(std::atoi(argv[i + 1]), 160, kW);
  }
  base::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  auto session = bench::startX11BenchSession(kW, kH);
  const std::string display = session.xvfb.name();
  bench::exportToApp(session);
  testing_peers::ScreenViewer viewer;
  movingRegion region(display);

  std::vector<movingRegion::change> painted;
  double cpu = 0, paintCpu = 0, seconds = 0;
  std::vector<int64_t> paced;
  steady::time_point from, to;
  {
    auto app = rizodiv::NewApp(base::Clock::real());
    app->overrides->grant("rizodiv_control", 1h);
    {
      auto lane = std::make_shared<rizodiv::tunnelLane>();
      lane->wsURL = viewer.laneURL("mode=ack");
      std::lock_guard lock(app->mu);
      app->localLane = lane;
    }
    const nlohmann::json start = {{"action", "rizodiv_stream_start"},
                                  {"agent_slug", "bench"},
                                  {std::string(rizodiv::kLaneKey), rizodiv::kLocalLaneMark},
                                  {"stream_id", "bench-1"},
                                  {"fps", fps},
                                  {"max_width", maxWidth},
                                  {"quality", quality}};
    auto reply = app->rizodiv->handle(start);
    if (reply.value("ok", false) != true) die("the stream did not start: " + reply.dump());
    // The first frame opens the road (the screen is still, so it is the only one).
    const auto deadline = steady::now() + 30s;
    while (viewer.count("frame") < 1) {
      if (steady::now() > deadline) die("the viewer got no frames");
      std::this_thread::sleep_for(50ms);
    }
    std::atomic<bool> stop{false};
    from = steady::now();
    const double cpu0 = cpuSeconds(RUSAGE_SELF);
    std::atomic<bool> painting{true};
    std::thread painter([&] {
      region.run(changes, stop);
      painting = false;
    });
    // The rate the stream paces itself to, which slow capture or a spent
    // budget lowers.
    while (painting) {
      const int64_t now = app->rizodiv->status()["streaming"].value("fps", int64_t{0});
      paced.push_back(now);
      std::this_thread::sleep_for(250ms);
    }
    painter.join();
    // Time for the last change to arrive.
    std::this_thread::sleep_for(1500ms);
    cpu = cpuSeconds(RUSAGE_SELF) - cpu0;
    to = steady::now();
    paintCpu = region.cpu();
    painted = region.changes();
    app->rizodiv->handle({{"action", "rizodiv_stream_stop"},
                          {"agent_slug", "bench"},
                          {std::string(rizodiv::kLaneKey), rizodiv::kLocalLaneMark}});
    app->rizodiv->teardown("app_quit", false);
  }
  seconds = std::chrono::duration<double>(to - from).count();

  std::vector<nlohmann::json> frames;
  for (nlohmann::json& f : viewer.records("frame")) {
    const double at = f.value("decoded_at", 0.0);
    if (at >= monotonicSeconds(from) && at <= monotonicSeconds(to)) frames.push_back(std::move(f));
  }
  bench::samples latency;
  int missed = 0;
  for (size_t i = 0; i < painted.size(); i++) {
    const double t = monotonicSeconds(painted[i].at);
    const double until = i + 1 < painted.size() ? monotonicSeconds(painted[i + 1].at) : 1e300;
    bool seen = false;
    for (const nlohmann::json& f : frames) {
      const double at = f["decoded_at"].get<double>();
      if (at < t || at > until + 1.0) continue;
      if (colourOf(f["centre"]) == painted[i].colour) {
        latency.add((at - t) * 1000);
        seen = true;
        break;
      }
    }
    if (!seen) missed++;
  }
  if (frames.empty()) die("no frames were decoded while the square moved");
  const size_t n = frames.size();
  const double rate = n > 1 ? (n - 1) / (frames.back()["decoded_at"].get<double>() -
                                         frames.front()["decoded_at"].get<double>())
                            : 0;
  const double perFrame = (cpu - paintCpu) / static_cast<double>(n) * 1000;
  double loads[3] = {0, 0, 0};
  ::getloadavg(loads, 3);

  fmt::print(
      "screen stream of {}x{} at {} fps (quality {}, max width {}), {} colour changes, "
      "{:.1f} s, load {:.2f} {:.2f} {:.2f}\n",
      kW, kH, fps, quality, maxWidth, painted.size(), seconds, loads[0], loads[1], loads[2]);
  fmt::print(
      "  change to decoded frame   p50 {:7.1f} ms   p99 {:7.1f} ms   ({} seen, {} repainted before "
      "a frame showed them)\n",
      latency.pct(50), latency.pct(99), latency.v.size(), missed);
  fmt::print("  frames decoded            {} ({:.2f} per second)\n", n, rate);
  // The stream's rate as it went, each value once: "5 2 1" when it halved twice.
  std::vector<int64_t> steps;
  for (int64_t f : paced) {
    if (steps.empty() || steps.back() != f) steps.push_back(f);
  }
  fmt::print("  stream's own rate         asked {}, then {} (fps, sampled every 250 ms)\n", fps,
             fmt::join(steps, " -> "));
  fmt::print("  program CPU per frame     {:.2f} ms ({:.2f} s over {} frames)\n", perFrame,
             cpu - paintCpu, n);
  auto peer = runPeer(display, fps, 20);
  if (peer) {
    const double peerPerFrame = peer->first / peer->second * 1000;
    fmt::print("  ffmpeg x11grab MJPEG      {:.2f} ms CPU per frame ({} frames)\n", peerPerFrame,
               peer->second);
    fmt::print("  CPU per frame / ffmpeg's  {:.2f} (goal <= 1)\n", perFrame / peerPerFrame);
  } else {
    fmt::print("  ffmpeg x11grab MJPEG      skipped: ffmpeg is not installed\n");
  }
  fmt::print("  rate held: {} ({:.2f} of {} fps, goal >= {:.2f}); p50 <= 250 ms: {}\n",
             rate >= fps * 0.9 ? "yes" : "no", rate, fps, fps * 0.9,
             latency.pct(50) <= 250 ? "yes" : "no");
  return missed > 0 && latency.v.empty() ? 1 : 0;
}
