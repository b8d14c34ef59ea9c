// Whole-display capture and JPEG encoding of a 1920 x 1080 X11 screen, next to
// `xwd -root | xwdtopnm | cjpeg` on the same private Xvfb.
//
//   screen_capture_bench [--runs N] [--quality Q]   (defaults 40, 85)
//
// The screen shows a made-up desktop (gradient, windows, text-like strokes, a
// noisy photo) so that the encoder has real work. The program's capture is the
// X11 back-end's `Capture` as a screenshot asks for it (cursor painted in); its
// stages (screen read, frame hash, encode) are timed inside the call. The peer
// runs once as a pipeline through sh and once stage by stage through files.
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/x11_bench_session.h"
#include "rizodiv/screen/x11/x11_operator.h"

namespace {

using clock_type = std::chrono::steady_clock;
using bench::die;
using bench::ms;
using rizodiv::screen::x11Operator;

constexpr int kW = 1920, kH = 1080;

// Paints a desktop-like picture straight onto the root window.
void paintDesktop(const std::string& display) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(c) != 0) die("cannot reach " + display);
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  std::vector<uint32_t> pix(static_cast<size_t>(kW) * kH);
  std::mt19937 rng(7);
  auto rgb = [](int r, int g, int b) { return static_cast<uint32_t>((r << 16) | (g << 8) | b); };
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) pix[y * kW + x] = rgb(30 + x * 60 / kW, 60 + y * 80 / kH, 120);
  }
  struct box {
    int x, y, w, h;
  };
  const box windows[] = {{80, 60, 900, 620}, {700, 300, 1000, 700}, {1300, 80, 560, 400}};
  for (const box& b : windows) {
    for (int y = b.y; y < std::min(kH, b.y + b.h); ++y) {
      for (int x = b.x; x < std::min(kW, b.x + b.w); ++x) {
        pix[y * kW + x] = y < b.y + 28 ? rgb(60, 60, 70) : rgb(250, 250, 250);
      }
    }
    // Lines of "text": short dark strokes of random length.
    for (int line = b.y + 40; line + 10 < b.y + b.h && line + 10 < kH; line += 18) {
      for (int x = b.x + 12; x < b.x + b.w - 12 && x < kW;) {
        const int word = 8 + static_cast<int>(rng() % 60);
        for (int dy = 0; dy < 10; ++dy) {
          for (int dx = 0; dx < word && x + dx < b.x + b.w - 12 && x + dx < kW; ++dx) {
            if (rng() % 3 != 0) pix[(line + dy) * kW + x + dx] = rgb(20, 20, 30);
          }
        }
        x += word + 6;
      }
    }
  }
  // A noisy photograph.
  for (int y = 720; y < 1040; ++y) {
    for (int x = 100; x < 620; ++x) {
      const int n = static_cast<int>(rng() % 40);
      pix[y * kW + x] = rgb(120 + n + (x - 100) / 6, 90 + n + (y - 720) / 5, 60 + n);
    }
  }
  xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, screen->root, 0, nullptr);
  constexpr int kRows = 24;  // keeps each request under the core request size
  for (int y = 0; y < kH; y += kRows) {
    const int rows = std::min(kRows, kH - y);
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screen->root, gc, kW, rows, 0,
                  static_cast<int16_t>(y), 0, 24, static_cast<uint32_t>(kW) * rows * 4,
                  reinterpret_cast<const uint8_t*>(&pix[static_cast<size_t>(y) * kW]));
  }
  xcb_generic_error_t* err = xcb_request_check(c, xcb_free_gc_checked(c, gc));
  if (err != nullptr) die("painting the screen failed");
  xcb_disconnect(c);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 40, quality = 85;
  for (int i = 1; i + 1 < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--runs") runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--quality") quality = std::clamp(std::atoi(argv[++i]), 1, 100);
  }
  for (const char* tool : {"/usr/bin/xwd", "/usr/bin/xwdtopnm", "/usr/bin/cjpeg"}) {
    if (::access(tool, X_OK) != 0) die(std::string(tool) + " is not installed (scripts/install-deps.sh)");
  }
  auto session = bench::startX11BenchSession(kW, kH);
  const std::string display = session.xvfb.name();
  paintDesktop(display);

  rizodiv::screen::x11Options options;
  options.display = display;
  options.env = [](const char* name) {
    return std::string(name) == "XDG_SESSION_ID" ? std::string(bench::x11BenchSession::kSessionID) : std::string();
  };
  options.logindBus = session.bus->address();
  x11Operator op(options);
  auto displays = op.Displays();
  if (!displays.value || displays.value->empty()) die("no display");
  const auto& d = displays.value->front();
  if (d.W != kW || d.H != kH) die("unexpected display size");

  rizodiv::screen::CaptureRequest req;
  req.DisplayID = d.ID;
  req.TargetW = kW;
  req.TargetH = kH;
  req.Format = "jpeg";
  req.Quality = quality;
  req.ShowCursor = true;
  req.ExcludeSelf = true;

  bench::samples total, read, hash, encode;
  size_t ourBytes = 0;
  for (int i = 0; i < runs + 3; ++i) {
    const auto t0 = clock_type::now();
    auto frame = op.Capture(req);
    const auto t1 = clock_type::now();
    if (!frame.value) die("capture failed: " + frame.err->Msg);
    if (i < 3) continue;  // warm-up: connection, shared segment, logind cache
    const auto st = op.lastCaptureStages();
    total.add(ms(t1 - t0));
    read.add(ms(st.read));
    hash.add(ms(st.hash));
    encode.add(ms(st.encode));
    ourBytes = frame.value->Data.size();
  }

  const auto dir = std::filesystem::temp_directory_path() /
                   ("screen_capture_bench." + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string xwdFile = (dir / "root.xwd").string(), ppm = (dir / "root.ppm").string(),
                    jpg = (dir / "root.jpg").string();
  const std::string q = std::to_string(quality);
  const std::vector<std::string> env = {"DISPLAY=" + display};
  // Fast DCT and 4:2:0 sampling, as the program encodes.
  const std::string pipeline = "xwd -root -silent | xwdtopnm 2>/dev/null | cjpeg -quality " + q +
                               " -dct fast -sample 2x2 > '" + jpg + "'";
  bench::samples peer, peerXwd, peerPnm, peerJpeg;
  for (int i = 0; i < runs + 1; ++i) {
    auto t0 = clock_type::now();
    bench::runPeer({"/bin/sh", "-c", pipeline}, env);
    auto t1 = clock_type::now();
    bench::runPeer({"/bin/sh", "-c", "xwd -root -silent > '" + xwdFile + "'"}, env);
    auto t2 = clock_type::now();
    bench::runPeer({"/bin/sh", "-c", "xwdtopnm '" + xwdFile + "' > '" + ppm + "' 2>/dev/null"});
    auto t3 = clock_type::now();
    bench::runPeer({"/bin/sh", "-c", "cjpeg -quality " + q + " -dct fast -sample 2x2 '" + ppm + "' > '" + jpg + "'"});
    auto t4 = clock_type::now();
    if (i == 0) continue;
    peer.add(ms(t1 - t0));
    peerXwd.add(ms(t2 - t1));
    peerPnm.add(ms(t3 - t2));
    peerJpeg.add(ms(t4 - t3));
  }
  const auto peerBytes = std::filesystem::file_size(jpg);
  std::filesystem::remove_all(dir);

  std::printf("1920x1080, JPEG quality %d, %d runs each (median / p90, ms)\n", quality, runs);
  std::printf("  program capture total     %7.2f / %7.2f  (%zu bytes)\n", total.pct(50),
              total.pct(90), ourBytes);
  std::printf("    screen read             %7.2f / %7.2f\n", read.pct(50), read.pct(90));
  std::printf("    frame hash              %7.2f / %7.2f\n", hash.pct(50), hash.pct(90));
  std::printf("    jpeg encode             %7.2f / %7.2f\n", encode.pct(50), encode.pct(90));
  std::printf("  xwd|xwdtopnm|cjpeg        %7.2f / %7.2f  (%ju bytes)\n", peer.pct(50),
              peer.pct(90), static_cast<uintmax_t>(peerBytes));
  std::printf("    xwd -root > file        %7.2f / %7.2f\n", peerXwd.pct(50), peerXwd.pct(90));
  std::printf("    xwdtopnm file > ppm     %7.2f / %7.2f\n", peerPnm.pct(50), peerPnm.pct(90));
  std::printf("    cjpeg ppm > jpg         %7.2f / %7.2f\n", peerJpeg.pct(50), peerJpeg.pct(90));
  std::printf("  ratio program / pipeline  %.2fx (goal <= 0.50x)\n", total.pct(50) / peer.pct(50));
  return 0;
}
