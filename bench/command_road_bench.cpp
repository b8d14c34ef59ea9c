// What one agent command costs on its road through the program, and how fast a
// search walks a large tree.
//
// Lane: an in-process Beast websocket server on 127.0.0.1 plays the service. The
// program's side is a real lane connection (base::WebSocketConn, the lane writer
// and the lane message switch, as the cloud lane serves one), with an App whose
// shared folder holds the files. The server keeps 16 commands in flight and
// times each from send to its "fs.result". The baseline is the same server
// against a bare Beast websocket client that sends every message straight back,
// as the scheduler places its two threads, and pinned: both to the first processor
// the process may use, and one to each of the first two (the echo's rate differs
// by about two between those), each with the lane's figures set against it.
//
// Local HTTP: "local_http" commands with a 1 KiB body, one at a time through the
// same kind of lane, to a loopback HTTP server in this process that answers
// 1 KiB and closes; curl posts the same body to the same server, one transfer
// after another on fresh connections, and reports each transfer's time. The
// same commands echoed one at a time by the bare client give the lane's own
// round trip, so what the relay adds is the lane's figure less both. The
// command's rate window reads an injected clock so the run is not held to the
// per-minute limit.
//
// Search: a generated tree of N files (default 100,000) searched by name with the
// "search" command, next to `find -iname` and, when installed, `rg --files | grep -i`.
// The search runs in this process, as the program runs it in its own; the peers
// are started without a shell, and their figure is also given less the start of
// the same process on an empty folder. The two take turns, five rounds.
//
// Exec: "exec" commands of `true`, one at a time through the same kind of lane,
// each run by the shell supervisor as the built program runs it (the small
// supervisor beside the program, then `sh -c true` under it). Its road needs a
// lane round trip and two program starts, so the same commands echoed by the bare
// client and a direct posix_spawn of `sh -c true` (with its wait) are timed in the
// same run, in turns, and what the road adds is the exec's median less the echo's
// and two direct starts'. The same commands are then sent 8 at once, whose starts
// overlap (a connection runs 16, but a command keeps its place until its tree has been
// cleaned up after the answer, so 16 sent at once would meet its refusals). A start that copies the
// process costs in proportion to the memory it holds, so during these runs the bench holds written
// memory up to a resident size like the program's (default 64 MiB: program_memory_bench finds the
// program at 37–47 MiB after long runs of commands and 93 MiB at its most).
//
// An answer with an error is quick to give and is not the work timed: it is
// counted apart, in no figure, and fails the bench (exit status 1), as does a
// failed curl transfer or a search, ours or a peer's, that misses a file.
//
//   command_road_bench [--commands N] [--files N] [--http-calls N] [--execs N]
//                      [--exec-resident MiB] [--skip-search]

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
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

#include "base/allocator.h"
#include "base/base64.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/process.h"
#include "base/task_runner.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "base/websocket.h"
#include "platform/loopback_front.h"
#include "rizodiv/app.h"
#include "rizodiv/dispatcher.h"
#include "rizodiv/entry.h"
#include "rizodiv/lane_socket.h"
#include "rizodiv/lane_switch.h"
#include "rizodiv/lane_writer.h"
#include "rizodiv/localrt/local_http.h"
#include "rizodiv/localrt/local_services.h"
#include "rizodiv/permissions/rate_limiter.h"

extern char** environ;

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
  // The whole process's CPU time (user and system) and context switches
  // (voluntary and not) per answer, over the run: on a loaded machine these move
  // far less than the rate does, and the switches count the thread hops.
  double cpuUsPerAnswer = 0;
  double switchesPerAnswer = 0;
  // The user part of that CPU time: the program's own work, without the system
  // calls and switches, which on a virtual machine cost more than the rest.
  double userUsPerAnswer = 0;
  // Answers that carried an error: a refusal or a failure is quick to give and is
  // not the work timed, so none of them counts in the figures above.
  long errors = 0;
  std::string firstError;
};

// Set when any run had an answer with an error, or a peer fell short of its work:
// the bench then fails, since its figures are not for the work they name.
bool sawErrors = false;

// The error an answer carries ("error" set, or "ok" false), or "" when it has none.
std::string answerError(const nlohmann::json& answer) {
  if (auto it = answer.find("error"); it != answer.end() && !it->is_null()) {
    return it->is_string() ? it->get<std::string>() : it->dump();
  }
  if (auto it = answer.find("ok"); it != answer.end() && *it == false) return answer.dump();
  return "";
}

// CPU time and context switches of the whole process so far.
struct Usage {
  double cpuUs = 0;
  double userUs = 0;
  double switches = 0;
};

Usage processUsage() {
  struct rusage u {};
  ::getrusage(RUSAGE_SELF, &u);
  auto us = [](const timeval& t) { return static_cast<double>(t.tv_sec) * 1e6 + t.tv_usec; };
  return {us(u.ru_utime) + us(u.ru_stime), us(u.ru_utime),
          static_cast<double>(u.ru_nvcsw + u.ru_nivcsw)};
}

// `answeredAt`: when each answer arrived, in order, from the run's start.
Figures figuresOf(std::vector<double> rttUs, steady::duration elapsed,
                  const std::vector<steady::duration>& answeredAt) {
  Figures f;
  if (rttUs.empty()) return f;
  const size_t tenth = answeredAt.size() / 10;
  if (tenth > 0) {
    auto seconds = [](steady::duration d) { return std::chrono::duration<double>(d).count(); };
    f.firstTenthPerSecond = static_cast<double>(tenth) / seconds(answeredAt[tenth - 1]);
    f.lastTenthPerSecond = static_cast<double>(tenth) /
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
  Figures run(int total, const std::function<std::string(int)>& make, int inFlight = kInFlight) {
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
    const Usage usageAtStart = processUsage();
    const auto start = steady::now();
    beast::flat_buffer buffer;
    long errors = 0;
    std::string firstError;
    while (static_cast<long>(rtt.size()) + errors < total) {
      while (next < total && static_cast<int>(sent.size()) < inFlight) {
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
      if (firstAnswer.is_null()) firstAnswer = *parsed;
      // A refusal or a failure is quick to give and is not the work timed.
      if (std::string error = errorOf(*parsed); !error.empty()) {
        if (errors++ == 0) firstError = std::move(error);
        sent.erase(it);
        continue;
      }
      const auto now = steady::now();
      rtt.push_back(std::chrono::duration<double, std::micro>(now - it->second).count());
      answeredAt.push_back(now - start);
      sent.erase(it);
    }
    const auto elapsed = steady::now() - start;
    const Usage usageAtEnd = processUsage();
    beast::error_code ec;
    ws.close(websocket::close_code::normal, ec);
    // Per answer timed: the errors' cost is in the process's use, so with any
    // error these figures are high, and the bench fails anyway.
    const double answers = std::max<double>(1, static_cast<double>(rtt.size()));
    if (keepTimes) times = rtt;
    Figures f = figuresOf(std::move(rtt), elapsed, answeredAt);
    f.cpuUsPerAnswer = (usageAtEnd.cpuUs - usageAtStart.cpuUs) / answers;
    f.switchesPerAnswer = (usageAtEnd.switches - usageAtStart.switches) / answers;
    f.userUsPerAnswer = (usageAtEnd.userUs - usageAtStart.userUs) / answers;
    f.errors = errors;
    f.firstError = std::move(firstError);
    if (errors > 0) sawErrors = true;
    return f;
  }

  nlohmann::json firstAnswer;
  // What makes an answer one with an error.
  std::function<std::string(const nlohmann::json&)> errorOf = answerError;
  // With keepTimes, run() leaves every answer's time here, in microseconds.
  bool keepTimes = false;
  std::vector<double> times;

 private:
  asio::io_context io_;
  tcp::acceptor acceptor_;
};

// A loopback HTTP server answering every request with `answerBytes` bytes and
// closing the connection, one thread per connection.
class HTTPServer {
 public:
  explicit HTTPServer(size_t answerBytes) {
    const std::string body(answerBytes, 'a');
    answer_ = fmt::format(
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n{}",
        body.size(), body);
    const platform::LoopbackListener listener = platform::listenOnLoopback(256).value();
    fd_ = listener.fd;
    port_ = listener.port;
    acceptor_ = std::thread([this] {
      for (;;) {
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        std::thread([this, c] { serve(c); }).detach();
      }
    });
  }
  ~HTTPServer() {
    ::shutdown(fd_, SHUT_RDWR);
    acceptor_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  size_t bodiesSeen() const { return bodies_; }

 private:
  // Reads the head and a body of Content-Length bytes, then answers.
  void serve(int c) {
    std::string in;
    char buf[8192];
    size_t want = std::string::npos;
    for (;;) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      const size_t head = in.find("\r\n\r\n");
      if (head == std::string::npos) continue;
      if (want == std::string::npos) {
        size_t length = 0;
        std::string lower = in.substr(0, head);
        std::transform(lower.begin(), lower.end(), lower.begin(),
                       [](unsigned char ch) { return std::tolower(ch); });
        if (auto at = lower.find("content-length:"); at != std::string::npos) {
          length = std::strtoull(lower.c_str() + at + 15, nullptr, 10);
        }
        want = head + 4 + length;
      }
      if (in.size() >= want) {
        if (want > in.find("\r\n\r\n") + 4) ++bodies_;
        break;
      }
    }
    const char* p = answer_.data();
    size_t left = answer_.size();
    while (left > 0) {
      const ssize_t n = ::send(c, p, left, MSG_NOSIGNAL);
      if (n <= 0) break;
      p += n;
      left -= static_cast<size_t>(n);
    }
    ::shutdown(c, SHUT_WR);
    while (::recv(c, buf, sizeof buf, 0) > 0) {
    }
    ::close(c);
  }

  std::string answer_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<size_t> bodies_{0};
  std::thread acceptor_;
};

base::DialOptions dialOptions() {
  base::DialOptions options;
  options.timeout = 10s;
  return options;
}

// The processors this process may run on (taskset's choice), in order.
std::vector<int> allowedCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::vector<int> cpus;
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  }
  return cpus;
}

// Keeps the calling thread on the processors given.
void pinThread(const std::vector<int>& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int c : cpus) CPU_SET(c, &set);
  (void)::pthread_setaffinity_np(::pthread_self(), sizeof set, &set);
}

// Where the echo's two threads (the service side and the bare client) run: its
// rate doubles when they share a core, since each wake-up then costs no
// cross-core hand-over, so both placements are measured and the lane is set
// against each.
struct Placement {
  const char* name;
  std::vector<int> service, client;  // empty: wherever the scheduler puts it
};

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

// The baseline: a bare Beast websocket client on the same kind of socket, each
// message sent straight back; with `padBytes`, carrying one more field of that
// many bytes, as a read_file answer carries the file, so the service side parses
// as much.
void serveEcho(const std::string& url, size_t padBytes) {
  const size_t colon = url.rfind(':');
  const auto port = static_cast<unsigned short>(std::atoi(url.c_str() + colon + 1));
  asio::io_context io;
  websocket::stream<tcp::socket> ws(io);
  beast::error_code ec;
  ws.next_layer().connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  if (ec) std::exit(1);
  ws.next_layer().set_option(tcp::no_delay(true));
  ws.read_message_max(64 << 20);
  ws.handshake("127.0.0.1", "/ws/device", ec);
  if (ec) std::exit(1);
  ws.text(true);
  const std::string pad = ",\"pad\":\"" + std::string(padBytes, 'p') + "\"}";
  beast::flat_buffer buffer;
  std::string message;
  for (;;) {
    buffer.clear();
    ws.read(buffer, ec);
    if (ec) break;
    message = beast::buffers_to_string(buffer.data());
    if (padBytes > 0 && message.ends_with('}')) {
      message.pop_back();
      message += pad;
    }
    ws.write(asio::buffer(message), ec);
    if (ec) break;
  }
}

std::string command(int i, const char* action, const std::string& path) {
  nlohmann::json cmd = {
      {"type", "fs.command"}, {"id", std::to_string(i)}, {"action", action}, {"path", path}};
  return cmd.dump();
}

// The rate, times and use of a run with answers timed.
void printRates(const char* name, const Figures& f, const Figures& base) {
  std::printf(
      "%-22s %10.0f cmd/s   p50 %8.1f us   p99 %8.1f us   (%.2fx echo cmd/s, %.2fx echo p50; "
      "last/first tenth %.2f)\n",
      name, f.perSecond, f.p50us, f.p99us, base.perSecond > 0 ? f.perSecond / base.perSecond : 0,
      base.p50us > 0 ? f.p50us / base.p50us : 0,
      f.firstTenthPerSecond > 0 ? f.lastTenthPerSecond / f.firstTenthPerSecond : 0);
  std::printf(
      "%-22s %10.1f cpu us/cmd   %5.1f switches/cmd   (%.2fx and %.2fx echo's; user %.1f us/cmd)\n",
      "", f.cpuUsPerAnswer, f.switchesPerAnswer,
      base.cpuUsPerAnswer > 0 ? f.cpuUsPerAnswer / base.cpuUsPerAnswer : 0,
      base.switchesPerAnswer > 0 ? f.switchesPerAnswer / base.switchesPerAnswer : 0,
      f.userUsPerAnswer);
}

void printFigures(const char* name, const Figures& f, const Figures& base) {
  if (f.perSecond > 0) {
    printRates(name, f, base);
  } else {
    std::printf("%-22s no answer without an error: nothing to time\n", name);
  }
  if (f.errors > 0) {
    std::printf(
        "%-22s %ld answers carried an error and are not in these figures (the first: "
        "%.300s)\n",
        "", f.errors, f.firstError.c_str());
  }
}

// The resident size of this process, in MiB.
double residentMiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::atof(line.c_str() + 6) / 1024;
  }
  return 0;
}

void laneRuns(int total) {
  const double rssAtStart = residentMiB();
  base::TempDir home;
  // Each part writes under a home of its own, given back when it ends: a later
  // part must not write into a home already removed.
  base::ScopedEnv homeEnv("HOME", home.path());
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

  const std::vector<int> cpus = allowedCpus();
  auto echoRun = [total, &cpus](size_t padBytes, const Placement& where) {
    Driver driver;
    std::thread client([url = driver.url(), padBytes, &where] {
      if (!where.client.empty()) pinThread(where.client);
      serveEcho(url, padBytes);
    });
    if (!where.service.empty()) pinThread(where.service);
    Figures f = driver.run(total, [](int i) { return command(i, "stat", "/"); });
    pinThread(cpus);
    client.join();
    return f;
  };
  const Figures echo = echoRun(0, {"unpinned", {}, {}});
  const Figures echo4KiB = echoRun(4096, {"unpinned", {}, {}});
  std::vector<std::pair<Placement, Figures>> pinned;
  if (!cpus.empty()) {
    Placement one{"echo, one core", {cpus[0]}, {cpus[0]}};
    pinned.emplace_back(one, echoRun(0, one));
  }
  if (cpus.size() >= 2) {
    Placement two{"echo, two cores", {cpus[0]}, {cpus[1]}};
    pinned.emplace_back(two, echoRun(0, two));
  }
  std::printf("lane round trips, %d commands, %d in flight\n", total, kInFlight);
  printFigures("bare websocket echo", echo, echo);
  printFigures("echo, 4 KiB answers", echo4KiB, echo);
  for (const auto& [where, f] : pinned) printFigures(where.name, f, echo);
  for (auto [name, action, path] :
       {std::tuple{"stat", "stat", share + "/small.txt"},
        std::tuple{"read_file 4 KiB", "read_file", share + "/page.txt"}}) {
    Driver driver;
    std::thread client([&app, url = driver.url()] { serveLane(*app, url); });
    Figures f = driver.run(total, [&](int i) { return command(i, action, path); });
    client.join();
    printFigures(name, f, echo);
    if (f.perSecond <= 0) continue;
    for (const auto& [where, e] : pinned) {
      std::printf("%-22s %10.2fx cmd/s and %.2fx cpu us/cmd of the %s\n", "",
                  e.perSecond > 0 ? f.perSecond / e.perSecond : 0,
                  e.cpuUsPerAnswer > 0 ? f.cpuUsPerAnswer / e.cpuUsPerAnswer : 0, where.name);
    }
    if (action == std::string("read_file")) {
      std::printf("%-22s %10.2fx cmd/s and %.2fx cpu us/cmd of the echo with 4 KiB answers\n", "",
                  echo4KiB.perSecond > 0 ? f.perSecond / echo4KiB.perSecond : 0,
                  echo4KiB.cpuUsPerAnswer > 0 ? f.cpuUsPerAnswer / echo4KiB.cpuUsPerAnswer : 0);
    }
  }
  // The command's own work without the lane: the same commands handled one after
  // another on this thread, with no connection to answer, so no thread hop or
  // socket is in the figure; what is left is the guards, the file, the reply's
  // encoding and the activity log.
  std::printf("the same commands on one thread, without the lane\n");
  for (auto [name, action, path] :
       {std::tuple{"stat", "stat", share + "/small.txt"},
        std::tuple{"read_file 4 KiB", "read_file", share + "/page.txt"}}) {
    const nlohmann::json cmd = {{"type", "fs.command"}, {"action", action}, {"path", path}};
    // No answer is kept on this road: the activity log's count of commands that
    // ended in an error says whether the work timed is the work named.
    auto errorCount = [&app] {
      std::lock_guard lock(app->mu);
      return app->errorCount;
    };
    const int64_t errorsBefore = errorCount();
    const Usage before = processUsage();
    const auto start = steady::now();
    for (int i = 0; i < total; ++i) rizodiv::handleFsCommand(*app, nullptr, cmd);
    const double wallUs = std::chrono::duration<double, std::micro>(steady::now() - start).count();
    const Usage after = processUsage();
    if (const int64_t errors = errorCount() - errorsBefore; errors > 0) {
      std::lock_guard lock(app->mu);
      std::printf("%-22s %lld of %d commands ended in an error, not timed (the last: %.300s)\n",
                  name, static_cast<long long>(errors), total,
                  app->logs.empty() ? "" : app->logs.back().Status.c_str());
      sawErrors = true;
      continue;
    }
    std::printf("%-22s %10.1f us/cmd   %5.1f cpu us/cmd (user %.1f)\n", name, wallUs / total,
                (after.cpuUs - before.cpuUs) / total, (after.userUs - before.userUs) / total);
  }
  base::waitForSpawnedTasks(30s);
  // Whether what the commands' threads used goes back once they are done.
  const double rssAtEnd = residentMiB();
  std::this_thread::sleep_for(10s);
  std::printf(
      "resident size: %.1f MiB before the runs, %.1f MiB after %d commands, %.1f MiB "
      "10 s later\n",
      rssAtStart, rssAtEnd, 4 * total, residentMiB());
}

// Times `calls` posts of the same 1 KiB body with curl, one after another, each
// on a new connection since the server closes every one; microseconds each.
// One curl process runs them all, so its start-up is not counted. A transfer
// without a 200 answer is not timed but counted in `failures`.
std::vector<double> curlTimes(int port, int calls, const std::string& dir, int* failures) {
  const std::string bodyFile = dir + "/body";
  std::ofstream(bodyFile) << std::string(1024, 'b');
  const std::string config = dir + "/curl.conf";
  {
    std::ofstream out(config);
    for (int i = 0; i < calls; ++i) {
      out << "silent\noutput = \"/dev/null\"\nwrite-out = \"%{http_code} %{time_total}\\n\"\n"
          << "header = \"Content-Type: application/octet-stream\"\n"
          << "data-binary = \"@" << bodyFile << "\"\n"
          << "url = \"http://127.0.0.1:" << port << "/bench\"\n";
      if (i + 1 < calls) out << "next\n";
    }
  }
  std::vector<double> times;
  FILE* out = ::popen(("curl -K " + config).c_str(), "r");
  if (out == nullptr) return times;
  char line[64];
  while (std::fgets(line, sizeof line, out) != nullptr) {
    char* time = nullptr;
    if (std::strtol(line, &time, 10) == 200) {
      times.push_back(std::atof(time) * 1e6);
    } else {
      ++*failures;
    }
  }
  ::pclose(out);
  return times;
}

void localHTTPRuns(int calls) {
  base::TempDir home;
  base::ScopedEnv homeEnv("HOME", home.path());
  constexpr size_t kBytes = 1024;
  HTTPServer server(kBytes);
  auto app = rizodiv::NewApp();
  {
    std::lock_guard lock(app->mu);
    rizodiv::localrt::localServiceDecl d;
    d.port = server.port();
    d.label = "Bench";
    d.source = "builtin";
    app->localServices = rizodiv::localrt::normalizeServiceDecls({d});
    app->localHTTPPorts = rizodiv::localrt::normalizePorts({server.port()});
  }
  app->limiter = std::make_unique<rizodiv::permissions::rateLimiter>(*app->clock, 60s, 60, 1h,
                                                                     int64_t{1} << 50);
  // Each call moves the rate window's clock a second on, so it never fills.
  auto ticks = std::make_shared<std::atomic<int64_t>>(0);
  app->localHTTP->now = [ticks, start = base::Clock::real().now()] {
    return start + std::chrono::seconds(ticks->fetch_add(1));
  };
  const std::string body = base::base64Encode(std::string(kBytes, 'b'));

  auto make = [&](int i) {
    nlohmann::json cmd = {{"type", "fs.command"},   {"id", std::to_string(i)},
                          {"action", "local_http"}, {"port", server.port()},
                          {"target", "/bench"},     {"method", "POST"},
                          {"body_b64", body}};
    return cmd.dump();
  };
  Figures lane;
  {
    Driver driver;
    // The server answers every call with 200: any other status is a failure too.
    driver.errorOf = [](const nlohmann::json& answer) {
      std::string error = answerError(answer);
      if (error.empty() && answer.value("status", 0) != 200) error = answer.dump();
      return error;
    };
    std::thread client([&app, url = driver.url()] { serveLane(*app, url); });
    lane = driver.run(calls, make, 1);
    client.join();
  }
  // The lane alone: the same commands sent back as they are by a bare client,
  // one at a time, so the message each way is about as long as the relay's.
  Figures bare;
  {
    Driver driver;
    std::thread client([url = driver.url()] { serveEcho(url, 0); });
    bare = driver.run(calls, make, 1);
    client.join();
  }
  const size_t laneBodies = server.bodiesSeen();
  base::TempDir dir;
  int curlFailures = 0;
  std::vector<double> curl = curlTimes(server.port(), calls, dir.path(), &curlFailures);
  Figures peer = figuresOf(curl, steady::duration(1), {});
  std::printf(
      "local_http, %d calls of 1 KiB each way, one at a time (bodies received: %zu by "
      "the lane's calls, %zu by curl's)\n",
      calls, laneBodies, server.bodiesSeen() - laneBodies);
  if (lane.errors > 0) {
    std::printf(
        "  %ld answers through the lane carried an error and are not timed (the first: "
        "%.300s)\n",
        lane.errors, lane.firstError.c_str());
  }
  // curl's failed transfers are as quick as the lane's errors, and as untrue.
  if (curlFailures > 0 || static_cast<int>(curl.size()) != calls) {
    std::printf("  curl made %zu of %d calls with a 200 answer\n", curl.size(), calls);
    sawErrors = true;
  }
  if (curl.empty() || lane.p50us <= 0) return;
  std::printf("  %-20s p50 %8.1f us   p99 %8.1f us\n", "through the lane", lane.p50us, lane.p99us);
  std::printf("  %-20s p50 %8.1f us   p99 %8.1f us\n", "curl", peer.p50us, peer.p99us);
  std::printf("  %-20s p50 %8.1f us   p99 %8.1f us\n", "bare lane round trip", bare.p50us,
              bare.p99us);
  std::printf("  lane / curl: p50 %.2fx, p99 %.2fx\n", lane.p50us / peer.p50us,
              lane.p99us / peer.p99us);
  std::printf("  the relay adds over a bare lane round trip and curl: p50 %.1f us\n",
              lane.p50us - bare.p50us - peer.p50us);
  base::waitForSpawnedTasks(30s);
}

// Wall times in milliseconds of `runs` direct starts of `sh -c true`, each with its wait.
std::vector<double> directShellStarts(int runs) {
  std::vector<double> times;
  char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"), const_cast<char*>("true"),
                  nullptr};
  for (int i = 0; i < runs; ++i) {
    const auto start = steady::now();
    pid_t pid = 0;
    if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv, environ) != 0) {
      sawErrors = true;
      continue;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    times.push_back(std::chrono::duration<double, std::milli>(steady::now() - start).count());
  }
  return times;
}

constexpr int kExecsAtOnce = 8;

void execRuns(int total, int residentTarget) {
  // Written, so every page is resident and the process holds what the program would.
  const double now = residentMiB();
  std::vector<char> held(static_cast<size_t>(std::max(0.0, residentTarget - now) * 1024 * 1024), 1);
  // The shell supervisor is the small executable beside the built program.
  rizodiv::setExecutableOverride(RIZODIV_PROGRAM);
  base::TempDir home;
  base::ScopedEnv homeEnv("HOME", home.path());
  auto app = rizodiv::NewApp();
  {
    std::lock_guard lock(app->mu);
    // No grant to ask for and no desktop notice per command: the road timed is
    // the command's own.
    app->allowUnrestrictedShell = true;
    app->notify = false;
  }
  // Nor a per-minute cap on commands, or on reply bytes.
  app->limiter = std::make_unique<rizodiv::permissions::rateLimiter>(*app->clock, 60s, 1 << 30, 1h,
                                                                     int64_t{1} << 50);
  auto make = [](int i) {
    nlohmann::json cmd = {
        {"type", "fs.command"}, {"id", std::to_string(i)}, {"action", "exec"}, {"command", "true"}};
    return cmd.dump();
  };
  // `true` exits 0: any other return code is a failure too.
  auto execError = [](const nlohmann::json& answer) {
    std::string error = answerError(answer);
    if (error.empty() && answer.value("returncode", -1) != 0) error = answer.dump();
    return error;
  };
  constexpr int kRounds = 5;
  const int perRound = std::max(1, total / kRounds);
  std::vector<double> execMs, echoMs, directMs, concurrentMs;
  double concurrentPerSecond = 0;
  long errors = 0;
  std::string firstError;
  for (int round = 0; round < kRounds; ++round) {
    {
      Driver driver;
      driver.errorOf = execError;
      driver.keepTimes = true;
      std::thread client([&app, url = driver.url()] { serveLane(*app, url); });
      const Figures f = driver.run(perRound, make, 1);
      client.join();
      for (double us : driver.times) execMs.push_back(us / 1000);
      if (f.errors > 0 && errors == 0) firstError = f.firstError;
      errors += f.errors;
    }
    {
      Driver driver;
      driver.keepTimes = true;
      std::thread client([url = driver.url()] { serveEcho(url, 0); });
      driver.run(perRound, make, 1);
      client.join();
      for (double us : driver.times) echoMs.push_back(us / 1000);
    }
    const std::vector<double> direct = directShellStarts(perRound);
    directMs.insert(directMs.end(), direct.begin(), direct.end());
    {
      Driver driver;
      driver.errorOf = execError;
      driver.keepTimes = true;
      std::thread client([&app, url = driver.url()] { serveLane(*app, url); });
      const Figures f = driver.run(perRound, make, kExecsAtOnce);
      client.join();
      for (double us : driver.times) concurrentMs.push_back(us / 1000);
      concurrentPerSecond += f.perSecond / kRounds;
      if (f.errors > 0 && errors == 0) firstError = f.firstError;
      errors += f.errors;
    }
  }
  base::waitForSpawnedTasks(30s);
  std::printf(
      "\nexec of `true` through the lane, %d commands one at a time, %d rounds in turns, "
      "resident %.1f MiB\n",
      perRound * kRounds, kRounds, residentMiB());
  if (errors > 0) {
    std::printf("  %ld answers carried an error and are not timed (the first: %.300s)\n", errors,
                firstError.c_str());
  }
  if (execMs.empty() || echoMs.empty() || directMs.empty()) return;
  // figuresOf ranks whatever unit it is given: milliseconds here.
  auto row = [](const char* name, std::vector<double> ms) {
    const Figures f = figuresOf(std::move(ms), steady::duration(1), {});
    std::printf("  %-30s p50 %8.3f ms   p99 %8.3f ms\n", name, f.p50us, f.p99us);
    return f.p50us;
  };
  const double exec = row("exec through the lane", execMs);
  const double echo = row("bare lane round trip", echoMs);
  const double direct = row("posix_spawn `sh -c true`", directMs);
  std::printf("  the exec road adds over a lane round trip and two direct starts: p50 %+.3f ms\n",
              exec - echo - 2 * direct);
  if (concurrentMs.empty()) return;
  row("exec through the lane, 8 at once", concurrentMs);
  std::printf("  8 at once: %.0f commands a second (one at a time: %.0f)\n", concurrentPerSecond,
              1000 / exec);
}

// Runs argv without a shell; answers its wall time in milliseconds (negative when
// it could not start) and its standard output in `out`.
double timeProcess(const std::vector<std::string>& argv, std::string* out) {
  int pipefd[2];
  if (::pipe(pipefd) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipefd[1], 1);
  posix_spawn_file_actions_addclose(&fa, pipefd[0]);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const auto start = steady::now();
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(pipefd[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while (rc == 0 && (n = ::read(pipefd[0], buf, sizeof buf)) > 0)
    text.append(buf, static_cast<size_t>(n));
  ::close(pipefd[0]);
  if (rc != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (out) *out = std::move(text);
  return std::chrono::duration<double, std::milli>(steady::now() - start).count();
}

size_t lines(const std::string& text) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
}

double medianOf(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

void searchRuns(int files) {
  base::TempDir home;
  base::ScopedEnv homeEnv("HOME", home.path());
  const std::string share = fs::canonical(home.path()).string() + "/tree";
  const std::string empty = fs::canonical(home.path()).string() + "/empty";
  fs::create_directories(empty);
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
  struct Peer {
    const char* name;
    std::vector<std::string> argv, startArgv;
    std::vector<double> ms, startMs;
    size_t matches = 0;
  };
  std::vector<Peer> peers;
  peers.push_back({"find -iname",
                   {"find", share, "-iname", "*needle*"},
                   {"find", empty, "-iname", "*needle*"},
                   {},
                   {},
                   0});
  // rg lists the files and a second process filters them: both are its time.
  const bool rg = std::system("command -v rg >/dev/null 2>&1") == 0;
  const std::string rgLine = fmt::format("rg --files '{}' | grep -i needle", share);
  const std::string rgEmpty = fmt::format("rg --files '{}' | grep -i needle", empty);
  if (rg)
    peers.push_back(
        {"rg --files | grep -i", {"sh", "-c", rgLine}, {"sh", "-c", rgEmpty}, {}, {}, 0});

  std::printf("\nsearch over %d files (%d named *needle*), five rounds in turns, ms\n", files,
              expected);
  // A first walk of each, so every run finds the tree in the page cache.
  rizodiv::executeFs(*app, {{"action", "search"}, {"pattern", "needle"}});
  for (Peer& p : peers) timeProcess(p.argv, nullptr);
  std::vector<double> searchMs;
  int found = 0;
  // A search that failed or missed files was quick at less than the work: the
  // bench fails, whichever side it was.
  auto wrong = [&](const char* who, const std::string& what) {
    std::printf("  %s: %.300s\n", who, what.c_str());
    sawErrors = true;
  };
  for (int round = 0; round < 5; ++round) {
    const auto start = steady::now();
    auto reply = rizodiv::executeFs(*app, {{"action", "search"}, {"pattern", "needle"}});
    searchMs.push_back(std::chrono::duration<double, std::milli>(steady::now() - start).count());
    found = reply.value("count", 0);
    if (const std::string error = answerError(reply); !error.empty()) {
      wrong("search answered with an error", error);
    } else if (found != expected) {
      wrong("search", fmt::format("{} matches, expected {}", found, expected));
    }
    for (Peer& p : peers) {
      std::string out;
      p.ms.push_back(timeProcess(p.argv, &out));
      p.matches = lines(out);
      p.startMs.push_back(timeProcess(p.startArgv, nullptr));
      if (p.ms.back() < 0 || p.matches != static_cast<size_t>(expected)) {
        wrong(p.name, fmt::format("{} matches, expected {}{}", p.matches, expected,
                                  p.ms.back() < 0 ? " (it could not start)" : ""));
      }
    }
  }
  std::printf("  %-24s", "search (in process)");
  for (double ms : searchMs) std::printf(" %8.1f", ms);
  std::printf("   median %8.1f   %d matches\n", medianOf(searchMs), found);
  for (const Peer& p : peers) {
    std::printf("  %-24s", p.name);
    for (double ms : p.ms) std::printf(" %8.1f", ms);
    std::printf("   median %8.1f   %zu matches; its start on an empty folder %.1f\n",
                medianOf(p.ms), p.matches, medianOf(p.startMs));
    std::printf("  %-24s", "  search / its time");
    for (size_t i = 0; i < p.ms.size(); ++i) std::printf(" %7.2fx", searchMs[i] / p.ms[i]);
    std::printf("   (less its start: median %.2fx)\n",
                medianOf(searchMs) / std::max(medianOf(p.ms) - medianOf(p.startMs), 1e-3));
  }
}

}  // namespace

int main(int argc, char** argv) {
  // As the program does at start: its children get the descriptor limit found here.
  base::tuneAllocator();
  (void)base::raiseDescriptorLimit();
  int commands = 20000;
  int files = 100000;
  int httpCalls = 2000;
  int execs = 200;
  int execResident = 64;
  bool search = true;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--commands" && i + 1 < argc) {
      commands = std::atoi(argv[++i]);
    } else if (arg == "--files" && i + 1 < argc) {
      files = std::atoi(argv[++i]);
    } else if (arg == "--http-calls" && i + 1 < argc) {
      httpCalls = std::atoi(argv[++i]);
    } else if (arg == "--execs" && i + 1 < argc) {
      execs = std::atoi(argv[++i]);
    } else if (arg == "--exec-resident" && i + 1 < argc) {
      execResident = std::atoi(argv[++i]);
    } else if (arg == "--skip-search") {
      search = false;
    } else {
      std::fprintf(stderr,
                   "usage: command_road_bench [--commands N] [--files N] [--http-calls N] "
                   "[--execs N] [--exec-resident MiB] [--skip-search]\n");
      return 2;
    }
  }
  laneRuns(commands);
  if (execs > 0) execRuns(execs, execResident);
  localHTTPRuns(httpCalls);
  if (search) searchRuns(files);
  if (sawErrors) {
    std::fprintf(stderr,
                 "command_road_bench: some answers carried an error or a peer fell short (above): "
                 "the figures are not for the work they name\n");
    return 1;
  }
  return 0;
}
