// The person's viewer of a website session against the browser's own picture
// call: pictures per second of "website_viewer" frames (the whole command road:
// entry, lease checks, the runner world, layout metrics, capture) next to
// `Page.captureScreenshot` called in a loop over DevTools on the same tab with the
// same format; and the latency from a page change to the first picture that
// shows it, for both.
//
// The page animates continuously, so every picture is a fresh capture. Run by
// scripts/bench.sh; `--seconds N` sets the length of each rate run (default 5).
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/context.h"
#include "base/testing/temp_dir.h"
#include "rizodiv/app.h"
#include "rizodiv/browser/browser_controller.h"
#include "rizodiv/browser/browser_services.h"
#include "rizodiv/permissions/override_state.h"
#include "rizodiv/screen/image_codec.h"
#include "testing/website_sites.h"

namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using rizodiv::browser::cdpCall;
using Steady = std::chrono::steady_clock;

constexpr char kSession[] = "bench-session";

// A counter redrawn every animation frame; `color` fills a block in the middle.
constexpr char kPage[] = R"html(<!doctype html><title>Bench</title>
<style>body{margin:0;font:48px sans-serif}
#block{position:fixed;left:40%;top:40%;width:20%;height:20%;background:#000}</style>
<div id="count">0</div><div id="block"></div>
<script>let n = 0; (function tick() { document.getElementById('count').textContent = ++n;
  requestAnimationFrame(tick); })();</script>)html";

double seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

// The red channel of the picture's middle pixel; -1 when it cannot be read.
int middleRed(const std::string& base64) {
  auto bytes = base::base64Decode(base64);
  if (!bytes) return -1;
  auto image = rizodiv::screen::decodeImage(*bytes);
  if (!image || image->w == 0) return -1;
  const size_t at = (static_cast<size_t>(image->h / 2) * image->w + image->w / 2) * 4;
  return image->pix[at];
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  double runSeconds = 5;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--seconds") == 0) runSeconds = std::atof(argv[i + 1]);
  }
  base::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  testing_peers::WebsiteSites sites;
  sites.put("bench.html", kPage);

  auto app = rizodiv::NewApp();
  app->overrides->grant("browser_control", app->clock->now() + 1h, 3600);
  auto controller = std::make_shared<rizodiv::browser::browserController>();
  controller->app = app.get();
  controller->testHeadless = true;
  controller->testIgnoreCert = true;
  controller->testProfileDir = home.path() + "/profile";
  {
    std::lock_guard lock(app->mu);
    app->browser = controller;
  }
  auto run = [&](const Json& cmd) {
    return rizodiv::browser::executeBrowserInContext(*app, base::background(), cmd);
  };
  auto opened = run({{"action", "website_open"},
                     {"session_id", kSession},
                     {"url", sites.url("bench.html")}});
  if (opened.value("ok", false) != true) {
    fmt::print(stderr, "website_open failed: {}\n", opened.dump());
    return 1;
  }
  const Json frameCmd = {{"action", "website_viewer"},
                         {"operation", "frame"},
                         {"session_id", kSession},
                         {"width", 1280},
                         {"height", 800},
                         {"requester", {{"kind", "user"}}}};
  auto tab = controller->currentTab();
  auto viewerPicture = [&]() -> std::string {
    auto reply = run(frameCmd);
    if (reply.value("ok", false) != true) return "";
    return reply["data"].get<std::string>();
  };
  auto directPicture = [&]() -> std::string {
    auto ctx = base::withTimeout(tab->ctx, 8s, base::Clock::real());
    auto shot = cdpCall(*tab, *ctx.context, "Page.captureScreenshot",
                        {{"format", "jpeg"},
                         {"quality", 80},
                         {"fromSurface", true},
                         {"captureBeyondViewport", false}});
    return shot ? shot->value("data", "") : "";
  };
  auto setColor = [&](const char* color) {
    auto ctx = base::withTimeout(tab->ctx, 8s, base::Clock::real());
    (void)cdpCall(*tab, *ctx.context, "Runtime.evaluate",
                  {{"expression",
                    std::string("document.getElementById('block').style.background='") + color +
                        "'"}});
  };

  // Warm both roads (the viewport override is applied by the first frame).
  for (int i = 0; i < 3; ++i) {
    if (viewerPicture().empty() || directPicture().empty()) {
      fmt::print(stderr, "a picture failed\n");
      return 1;
    }
  }

  auto rate = [&](const std::function<std::string()>& take) {
    int count = 0;
    const auto start = Steady::now();
    const auto until = start + std::chrono::duration_cast<Steady::duration>(
                                   std::chrono::duration<double>(runSeconds));
    while (Steady::now() < until) {
      if (take().empty()) return -1.0;
      ++count;
    }
    return count / seconds(Steady::now() - start);
  };
  // From the change to the first picture whose middle shows it, ten times.
  auto latency = [&](const std::function<std::string()>& take) {
    std::vector<double> samples;
    for (int i = 0; i < 10; ++i) {
      const bool red = i % 2 == 0;
      const auto start = Steady::now();
      setColor(red ? "#ff0000" : "#000000");
      for (;;) {
        const int r = middleRed(take());
        if (r < 0) return -1.0;
        if (red ? r > 200 : r < 50) break;
        if (Steady::now() - start > 10s) return -1.0;
      }
      samples.push_back(seconds(Steady::now() - start) * 1000);
    }
    return median(samples);
  };

  // Alternate the two so that a load change on the machine hits both alike.
  std::vector<double> viewerRates, directRates;
  for (int round = 0; round < 3; ++round) {
    directRates.push_back(rate(directPicture));
    viewerRates.push_back(rate(viewerPicture));
  }
  const double viewerRate = *std::max_element(viewerRates.begin(), viewerRates.end());
  const double directRate = *std::max_element(directRates.begin(), directRates.end());
  const double directLatency = latency(directPicture);
  const double viewerLatency = latency(viewerPicture);

  fmt::print("pictures per second, 1280x800 JPEG q80, best of 3 runs of {:.0f} s\n", runSeconds);
  fmt::print("  website_viewer frame           {:8.1f}\n", viewerRate);
  fmt::print("  Page.captureScreenshot direct  {:8.1f}\n", directRate);
  fmt::print("  ratio viewer/direct            {:8.2f}  (goal >= 0.80)\n",
             directRate > 0 ? viewerRate / directRate : 0);
  fmt::print("page change to picture, median of 10 (ms)\n");
  fmt::print("  website_viewer frame           {:8.1f}\n", viewerLatency);
  fmt::print("  Page.captureScreenshot direct  {:8.1f}\n", directLatency);
  controller->Close();
  return 0;
}
