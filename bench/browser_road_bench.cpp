// The agent browser's two reading commands on their whole road, next to the same
// work done by Playwright on the same Chromium.
//
// A loopback HTTP server in this process serves a page of about 100 KB (text and
// a few form fields). The program launches its agent browser headless in a
// temporary profile and opens the page; then "local_browser_read_page" and
// "local_browser_screenshot" (the viewport) run N times each through the
// command entry, as an agent's command does after the grant. The baseline is
// browser_road_bench.js: playwright-core driving the same Chromium binary
// headless (the agent browser offers DevTools to the program alone), in a page
// with the same address, reading the address,
// title, text and fields, and capturing the viewport as PNG. Medians and the
// ratio program / Playwright are printed. Needs `npm ci` at the root.
//
//   browser_road_bench [--runs N]

#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/process.h"
#include "base/testing/temp_dir.h"
#include "platform/loopback_front.h"
#include "rizodiv/app.h"
#include "rizodiv/browser/browser_controller.h"
#include "rizodiv/browser/browser_services.h"
#include "rizodiv/permissions/override_state.h"
#include "rizodiv/webhost/chromium_launch.h"

namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

std::string benchPage() {
  std::string body;
  for (int i = 0; body.size() < 100 * 1024; i++) {
    body += fmt::format(
        "<section><h2>Section {0}</h2><p>Paragraph {0} of the bench page, with words enough to "
        "wrap over a line or two in the viewport, and a <a href=\"#s{0}\">link</a>.</p>",
        i);
    if (i % 20 == 0) {
      body += fmt::format("<label>Field {0} <input name=\"f{0}\" value=\"v{0}\"></label>", i);
    }
    body += "</section>";
  }
  return "<!doctype html><title>Bench page</title><body>" + body + "</body>";
}

// Answers every request with `page`, one connection at a time.
void serve(int fd, const std::string& page, const std::atomic<bool>& stop) {
  const std::string answer = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      page.size(), page);
  while (!stop) {
    int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) return;
    char buf[8192];
    (void)::recv(c, buf, sizeof buf, 0);
    for (size_t sent = 0; sent < answer.size();) {
      ssize_t n = ::send(c, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    ::close(c);
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[(v.size() - 1) / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 30;
  for (int i = 1; i + 1 < argc; i++) {
    if (std::string(argv[i]) == "--runs") runs = std::max(1, std::atoi(argv[i + 1]));
  }
  base::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  const std::string page = benchPage();
  const auto listener = platform::listenOnLoopback(256).value();
  std::atomic<bool> stop{false};
  std::thread server(serve, listener.fd, std::cref(page), std::cref(stop));
  const std::string url = fmt::format("http://127.0.0.1:{}/page.html", listener.port);

  int status = 0;
  {
    auto app = rizodiv::NewApp(base::Clock::real());
    app->browser->testHeadless = true;
    app->browser->testProfileDir = home.path() + "/profile";
    app->overrides->grant("browser_control", 1h);
    auto run = [&](nlohmann::json cmd) {
      return rizodiv::browser::executeBrowserInContext(*app, base::background(), cmd);
    };
    auto opened = run({{"action", "local_browser_navigate"}, {"url", url}});
    if (opened.value("ok", false) != true) {
      fmt::print(stderr, "navigate failed: {}\n", opened.dump());
      status = 1;
    }
    std::vector<double> read, shot;
    size_t textBytes = 0, pngBytes = 0;
    // The whole text, as Playwright reads it.
    const nlohmann::json readCmd = {{"action", "local_browser_read_page"}, {"max_chars", 1 << 20}};
    const nlohmann::json shotCmd = {{"action", "local_browser_screenshot"}};
    for (auto [cmd, samples] : {std::pair{&readCmd, &read}, std::pair{&shotCmd, &shot}}) {
      const std::string action = (*cmd)["action"];
      (void)run(*cmd);  // warm
      for (int i = 0; i < runs && status == 0; i++) {
        const auto t0 = steady::now();
        auto reply = run(*cmd);
        samples->push_back(std::chrono::duration<double, std::milli>(steady::now() - t0).count());
        if (reply.value("ok", false) != true) {
          fmt::print(stderr, "{} failed: {}\n", action, reply.dump());
          status = 1;
        }
        if (reply.contains("text")) textBytes = reply["text"].get<std::string>().size();
        if (reply.contains("bytes")) pngBytes = reply["bytes"].get<size_t>();
      }
    }

    base::SpawnOptions node;
    node.argv = {"node", std::string(RIZODIV_SOURCE_DIR) + "/bench/browser_road_bench.js",
                 "--chrome", rizodiv::webhost::kChromiumBinary, "--url", url, "--runs",
                 std::to_string(runs)};
    node.workingDir = RIZODIV_SOURCE_DIR;
    auto baseline = base::runCapture(node, "", 1 << 20, 1 << 20, 600000ms);
    nlohmann::json theirs;
    if (!baseline || !baseline->status.exited || baseline->status.code != 0) {
      fmt::print(stderr, "playwright baseline failed: {}\n",
                 baseline ? baseline->err : baseline.error().message());
      status = 1;
    } else {
      theirs = nlohmann::json::parse(baseline->out, nullptr, false);
    }
    app->browser->Close();

    fmt::print("page {} bytes, text read {} bytes, viewport PNG {} bytes, {} runs\n", page.size(),
               textBytes, pngBytes, runs);
    auto line = [&](const char* name, const std::vector<double>& ours, const char* key) {
      const double m = median(ours);
      std::vector<double> base =
          theirs.is_object() ? theirs[key].get<std::vector<double>>() : std::vector<double>{};
      const double b = median(base);
      fmt::print("{:<28} program median {:8.2f} ms   playwright median {:8.2f} ms   {:5.2f}x\n",
                 name, m, b, b > 0 ? m / b : 0.0);
    };
    line("read_page (100 KB page)", read, "read");
    line("screenshot (viewport)", shot, "shot");
  }
  stop = true;
  ::shutdown(listener.fd, SHUT_RDWR);
  ::close(listener.fd);
  server.join();
  return status;
}
