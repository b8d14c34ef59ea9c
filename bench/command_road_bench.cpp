// What one agent command costs on its road through the program, and how fast a
// search walks a large tree.
//
// Lane: an in-process Beast websocket server on 127.0.0.1 plays the service. The
// program's side is a real lane connection (base::WebSocketConn, the lane writer
// and the lane message switch, as the cloud lane serves one), with an App whose
// shared folder holds the files. The server keeps 16 commands in flight and
// times each from send to its "fs.result". The baseline is the same server
// against a plain echo client on the same kind of connection.
//
// Search: a generated tree of N files (default 100,000) searched by name with the
// "search" command, next to `find -iname` and, when installed, `rg --files | grep -i`.
//
//   command_road_bench [--commands N] [--files N] [--skip-search]

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/task_runner.h"
#include "base/testing/temp_dir.h"
#include "base/websocket.h"
#include "rizodiv/app.h"
#include "rizodiv/dispatcher.h"
#include "rizodiv/lane_socket.h"
#include "rizodiv/lane_switch.h"
#include "rizodiv/lane_writer.h"
#include "rizodiv/permissions/rate_limiter.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr int kInFlight = 16;

struct Figures {
  double perSecond = 0;
  double p50us = 0;
  double p99us = 0;
  // Answers per second over the first and the last tenth of the run: a road that
  // slows down as the hour fills shows a lower last tenth.
  double firstTenthPerSecond = 0;
  double lastTenthPerSecond = 0;
};

// `answeredAt`: when each answer arrived, in order, from the run's start.
Figures figuresOf(std::vector<double> rttUs, steady::duration elapsed,
                  const std::vector<steady::duration>& answeredAt) {
  Figures f;
  if (rttUs.empty()) return f;
  const size_t tenth = answeredAt.size() / 10;
  if (tenth > 0) {
    auto seconds = [](steady::duration d) { return std::chrono::duration<double>(d).count(); };
    f.firstTenthPerSecond = static_cast<double>(tenth) / seconds(answeredAt[tenth - 1]);
    f.lastTenthPerSecond =
        static_cast<double>(tenth) /
        seconds(answeredAt.back() - answeredAt[answeredAt.size() - tenth - 1]);
  }
  std::sort(rttUs.begin(), rttUs.end());
  auto rank = [&](double p) {
    size_t i = static_cast<size_t>(std::ceil(p * static_cast<double>(rttUs.size()))) - 1;
    return rttUs[std::min(i, rttUs.size() - 1)];
  };
  f.perSecond = static_cast<double>(rttUs.size()) / std::chrono::duration<double>(elapsed).count();
  f.p50us = rank(0.50);
  f.p99us = rank(0.99);
  return f;
}

// The service side: accepts one connection, then sends `total` messages made by
// `make(i)` with at most 16 unanswered, matching answers by "id".
class Driver {
 public:
  Driver() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    acceptor_.listen();
  }
  std::string url() const {
    return fmt::format("ws://127.0.0.1:{}/ws/device", acceptor_.local_endpoint().port());
  }

  // Runs on the calling thread; the client must dial url() meanwhile.
  Figures run(int total, const std::function<std::string(int)>& make) {
    tcp::socket socket(io_);
    acceptor_.accept(socket);
    websocket::stream<tcp::socket> ws(std::move(socket));
    ws.read_message_max(64 << 20);
    ws.accept();
    ws.text(true);

    std::map<std::string, steady::time_point> sent;
    std::vector<double> rtt;
    rtt.reserve(static_cast<size_t>(total));
    std::vector<steady::duration> answeredAt;
    answeredAt.reserve(static_cast<size_t>(total));
    int next = 0;
    const auto start = steady::now();
    beast::flat_buffer buffer;
    while (static_cast<int>(rtt.size()) < total) {
      while (next < total && static_cast<int>(sent.size()) < kInFlight) {
        std::string message = make(next);
        sent[std::to_string(next)] = steady::now();
        ws.write(asio::buffer(message));
        ++next;
      }
      buffer.clear();
      ws.read(buffer);
      auto parsed = base::parseJson(beast::buffers_to_string(buffer.data()));
      if (!parsed || !parsed->is_object()) continue;
      auto it = sent.find(parsed->value("id", ""));
      if (it == sent.end()) continue;
      const auto now = steady::now();
      rtt.push_back(std::chrono::duration<double, std::micro>(now - it->second).count());
      answeredAt.push_back(now - start);
      sent.erase(it);
    }
    const auto elapsed = steady::now() - start;
    beast::error_code ec;
    ws.close(websocket::close_code::normal, ec);
    return figuresOf(std::move(rtt), elapsed, answeredAt);
  }

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
};

base::DialOptions dialOptions() {
  base::DialOptions options;
  options.timeout = 10s;
  return options;
}

// The program's side of a lane: reads each message and offers it to the switch,
// as the cloud lane does.
void serveLane(rizodiv::App& app, const std::string& url) {
  auto conn = base::WebSocketConn::dial(url, dialOptions());
  if (!conn) {
    std::fprintf(stderr, "dial: %s\n", conn.error().message().c_str());
    std::exit(1);
  }
  std::shared_ptr<base::WebSocketConn> shared(std::move(*conn));
  auto writer = rizodiv::newWSWriter(rizodiv::newWebSocketLaneSocket(shared), 10s, *app.clock);
  for (;;) {
    auto message = shared->readMessage(app.clock->now() + 60s);
    if (!message) break;
    auto parsed = base::parseJsonObject(*message);
    if (!parsed) continue;
    rizodiv::handleLaneMessage(app, nullptr, writer, base::jsonString(*parsed, "type"), *parsed,
                               message->size());
  }
  writer->close();
}

// The baseline: the same kind of connection, each message sent straight back.
void serveEcho(const std::string& url) {
  auto conn = base::WebSocketConn::dial(url, dialOptions());
  if (!conn) std::exit(1);
  for (;;) {
    auto message = (*conn)->readMessage(base::Clock::real().now() + 60s);
    if (!message) break;
    if (!(*conn)->writeText(*message, base::Clock::real().now() + 10s)) break;
  }
}

std::string command(int i, const char* action, const std::string& path) {
  nlohmann::json cmd = {
      {"type", "fs.command"}, {"id", std::to_string(i)}, {"action", action}, {"path", path}};
  return cmd.dump();
}

void printFigures(const char* name, const Figures& f, const Figures& base) {
  std::printf(
      "%-22s %10.0f cmd/s   p50 %8.1f us   p99 %8.1f us   (%.2fx echo cmd/s, %.2fx echo p50; "
      "last/first tenth %.2f)\n",
      name, f.perSecond, f.p50us, f.p99us, base.perSecond > 0 ? f.perSecond / base.perSecond : 0,
      base.p50us > 0 ? f.p50us / base.p50us : 0,
      f.firstTenthPerSecond > 0 ? f.lastTenthPerSecond / f.firstTenthPerSecond : 0);
}

void laneRuns(int total) {
  base::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  const std::string share = fs::canonical(home.path()).string() + "/share";
  fs::create_directories(share);
  std::ofstream(share + "/small.txt") << "x";
  std::ofstream(share + "/page.txt") << std::string(4096, 'p');

  auto app = rizodiv::NewApp();
  {
    std::lock_guard lock(app->mu);
    app->folders = {share};
  }
  // Replies of the benchmark may pass the hourly outbound budget.
  app->limiter = std::make_unique<rizodiv::permissions::rateLimiter>(*app->clock, 60s, 60, 1h,
                                                                     int64_t{1} << 50);

  Figures echo;
  {
    Driver driver;
    std::thread client([url = driver.url()] { serveEcho(url); });
    echo = driver.run(total, [](int i) { return command(i, "stat", "/"); });
    client.join();
  }
  std::printf("lane round trips, %d commands, %d in flight\n", total, kInFlight);
  printFigures("websocket echo", echo, echo);
  for (auto [name, action, path] :
       {std::tuple{"stat", "stat", share + "/small.txt"},
        std::tuple{"read_file 4 KiB", "read_file", share + "/page.txt"}}) {
    Driver driver;
    std::thread client([&app, url = driver.url()] { serveLane(*app, url); });
    Figures f = driver.run(total, [&](int i) { return command(i, action, path); });
    client.join();
    printFigures(name, f, echo);
  }
  base::waitForSpawnedTasks(30s);
}

double timeShell(const std::string& line, std::string* out = nullptr) {
  const auto start = steady::now();
  FILE* pipe = ::popen(line.c_str(), "r");
  if (!pipe) return -1;
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, pipe)) > 0) text.append(buf, n);
  ::pclose(pipe);
  if (out) *out = text;
  return std::chrono::duration<double, std::milli>(steady::now() - start).count();
}

size_t lines(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

void searchRuns(int files) {
  base::TempDir home;
  ::setenv("HOME", home.path().c_str(), 1);
  const std::string share = fs::canonical(home.path()).string() + "/tree";
  // 100 files per folder, ten folders per level: a bushy tree a few levels deep.
  for (int i = 0; i < files; ++i) {
    const std::string dir = fmt::format("{}/d{:02}/e{:02}/f{:02}", share, (i / 10000) % 100,
                                        (i / 1000) % 10, (i / 100) % 10);
    if (i % 100 == 0) fs::create_directories(dir);
    const bool needle = i % 4000 == 0;
    std::ofstream(fmt::format("{}/{}{:06}.txt", dir, needle ? "NeedLe-" : "file-", i));
  }
  const int expected = (files + 3999) / 4000;

  auto app = rizodiv::NewApp();
  {
    std::lock_guard lock(app->mu);
    app->folders = {share};
  }
  std::printf("\nsearch over %d files (%d named *needle*)\n", files, expected);
  double searchMs = 0;
  for (int round = 0; round < 2; ++round) {
    const auto start = steady::now();
    auto reply = rizodiv::executeFs(*app, {{"action", "search"}, {"pattern", "needle"}});
    const double ms = std::chrono::duration<double, std::milli>(steady::now() - start).count();
    const std::string reason = reply.value("reason", "");
    std::printf("  %-34s %9.1f ms   %d matches %s\n", round == 0 ? "search (first walk)" : "search",
                ms, reply.value("count", 0), reason.c_str());
    searchMs = ms;
  }
  std::string out;
  double ms = timeShell(fmt::format("find '{}' -iname '*needle*'", share), &out);
  std::printf("  %-34s %9.1f ms   %zu matches   (search %.2fx its time)\n", "find -iname", ms,
              lines(out), ms > 0 ? searchMs / ms : 0);
  if (std::system("command -v rg >/dev/null 2>&1") == 0) {
    ms = timeShell(fmt::format("rg --files '{}' | grep -i needle", share), &out);
    std::printf("  %-34s %9.1f ms   %zu matches   (search %.2fx its time)\n",
                "rg --files | grep -i", ms, lines(out), ms > 0 ? searchMs / ms : 0);
  } else {
    std::printf("  rg --files | grep -i               (ripgrep not installed)\n");
  }
}

}  // namespace

int main(int argc, char** argv) {
  int commands = 20000;
  int files = 100000;
  bool search = true;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--commands" && i + 1 < argc) {
      commands = std::atoi(argv[++i]);
    } else if (arg == "--files" && i + 1 < argc) {
      files = std::atoi(argv[++i]);
    } else if (arg == "--skip-search") {
      search = false;
    } else {
      std::fprintf(stderr,
                   "usage: command_road_bench [--commands N] [--files N] [--skip-search]\n");
      return 2;
    }
  }
  laneRuns(commands);
  if (search) searchRuns(files);
  return 0;
}
