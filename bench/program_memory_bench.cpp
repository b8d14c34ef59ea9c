// Whether the shipped program gives back the memory a long run of commands
// used: its resident size idle, after half and all of the commands, and 10 s
// after the last answer.
//
// The built program runs as a person would run it, with its window host (with no
// display, a headless Chromium holds the page), signed in through config.json
// to a service that this bench plays on 127.0.0.1 over plain HTTP: a Beast
// server that answers every HTTP call 404 and serves the device websocket. Over
// it the bench sends "stat", "read_file" and "list_dir" commands on a shared
// folder, 16 in flight, each answered and logged as activity (so each also
// reaches the page). Every answer is read and counted: an answer that carries an
// error (a "busy" refusal, the outbound limit's) fails the run, since a refused
// command is not the work the figures claim. The replies are kept small (a
// 128-byte file, a folder of two) so that 200,000 of them stay well under the
// program's 100 MB an hour of outbound replies. The window host's Chromium is
// measured beside it (its processes' proportional set size, summed), for the record.
//
//   program_memory_bench [--commands N] [--settle SECONDS] [--later SECONDS]
//                        [--env NAME=VALUE]... [--wrap WORD]...
//   (defaults 200000, 5 and 10; see bench/README.md)

#include <fmt/format.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/process.h"
#include "base/testing/temp_dir.h"
#include "testing/fake_tokens.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace fs = std::filesystem;
using tcp = asio::ip::tcp;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;
using Socket = websocket::stream<tcp::socket>;

constexpr int kInFlight = 16;

// A field of /proc/PID/status or smaps_rollup, in MiB; 0 when missing.
double procMiB(pid_t pid, const char* file, const std::string& field) {
  std::ifstream in(fmt::format("/proc/{}/{}", pid, file));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(field + ":")) return std::atof(line.c_str() + field.size() + 1) / 1024;
  }
  return 0;
}

// The descendants of `root`.
std::vector<pid_t> descendants(pid_t root) {
  std::vector<pid_t> found{root};
  for (size_t i = 0; i < found.size(); ++i) {
    std::ifstream in(fmt::format("/proc/{}/task/{}/children", found[i], found[i]));
    for (pid_t child; in >> child;) found.push_back(child);
  }
  found.erase(found.begin());
  return found;
}

// CPU seconds (user and system) a process has used.
double cpuSeconds(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::atof(field.c_str());
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Resident sizes now, and the share of a core the program and its window host
// used since the last report (the window host's processes that are still there).
void report(const char* when, pid_t program) {
  static auto last = steady::now();
  static double lastProgram = 0, lastBrowser = 0;
  double browser = 0, browserCpu = 0;
  for (pid_t p : descendants(program)) {
    browser += procMiB(p, "smaps_rollup", "Pss");
    browserCpu += cpuSeconds(p);
  }
  const double programCpu = cpuSeconds(program);
  const double wall = std::chrono::duration<double>(steady::now() - last).count();
  fmt::print(
      "{:<22} program RSS {:6.1f} MiB (anonymous {:6.1f})  window host {:6.1f} MiB  "
      "CPU since last: program {:5.2f}%, window host {:5.2f}% of a core over {:.0f} s\n",
      when, procMiB(program, "status", "VmRSS"), procMiB(program, "status", "RssAnon"), browser,
      100 * (programCpu - lastProgram) / wall, 100 * (browserCpu - lastBrowser) / wall, wall);
  std::fflush(stdout);
  last = steady::now();
  lastProgram = programCpu;
  lastBrowser = browserCpu;
}

// The stand-in service: HTTP calls are answered 404; the first device websocket
// is handed to the bench.
class Service {
 public:
  Service() : acceptor_(io_, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {
    acceptor_.listen();
    thread_ = std::thread([this] {
      for (;;) {
        tcp::socket s(io_);
        beast::error_code ec;
        acceptor_.accept(s, ec);
        if (ec) return;
        std::thread([this, s = std::move(s)]() mutable { serve(std::move(s)); }).detach();
      }
    });
  }
  ~Service() {
    // Unblocks the accept in progress.
    ::shutdown(acceptor_.native_handle(), SHUT_RDWR);
    beast::error_code ec;
    acceptor_.close(ec);
    thread_.join();
  }
  std::string server() const {
    return fmt::format("http://127.0.0.1:{}", acceptor_.local_endpoint().port());
  }
  // The HTTP requests (method and path) since the last call.
  std::vector<std::string> takeRequests() {
    std::lock_guard lock(mu_);
    return std::exchange(requests_, {});
  }
  // The device websocket, once the program has dialled it.
  std::unique_ptr<Socket> lane(std::chrono::seconds timeout) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, timeout, [&] { return lane_ != nullptr; });
    return std::move(lane_);
  }

 private:
  void serve(tcp::socket s) {
    beast::flat_buffer buffer;
    for (;;) {
      http::request<http::string_body> req;
      beast::error_code ec;
      http::read(s, buffer, req, ec);
      if (ec) return;
      const std::string target(req.target());
      {
        std::lock_guard lock(mu_);
        requests_.push_back(std::string(req.method_string()) + " " + target.substr(0, target.find('?')));
      }
      if (websocket::is_upgrade(req) && target.starts_with("/ws/device") &&
          !target.starts_with("/ws/device-egress")) {
        auto ws = std::make_unique<Socket>(std::move(s));
        ws->read_message_max(64 << 20);
        ws->accept(req, ec);
        if (ec) return;
        std::lock_guard lock(mu_);
        if (!lane_) lane_ = std::move(ws);
        cv_.notify_all();
        return;
      }
      http::response<http::string_body> res{http::status::not_found, req.version()};
      res.set(http::field::content_type, "text/plain");
      res.body() = "no route";
      res.keep_alive(req.keep_alive());
      res.prepare_payload();
      http::write(s, res, ec);
      if (ec || !req.keep_alive()) return;
    }
  }

  asio::io_context io_;
  tcp::acceptor acceptor_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::unique_ptr<Socket> lane_;
  std::vector<std::string> requests_;
};

// What came back: answers without an error, the reply bytes, and the errors by code.
struct Answers {
  long ok = 0;
  long bytes = 0;
  std::map<std::string, long> errors;
  long errorCount() const {
    long n = 0;
    for (const auto& [code, count] : errors) n += count;
    return n;
  }
};

// Sends commands [from, to) with 16 unanswered at most, counting every answer;
// false when the lane fails.
bool runCommands(Socket& ws, int from, int to, const std::string& share, Answers& answers) {
  static const char* const kActions[] = {"stat", "read_file", "list_dir"};
  std::set<std::string> open;
  int next = from;
  beast::flat_buffer buffer;
  ws.text(true);
  while (next < to || !open.empty()) {
    while (next < to && static_cast<int>(open.size()) < kInFlight) {
      const char* action = kActions[next % 3];
      const std::string path = next % 3 == 2 ? share + "/listed" : share + "/page.txt";
      const std::string id = std::to_string(next++);
      const std::string message =
          nlohmann::json{{"type", "fs.command"}, {"id", id}, {"action", action}, {"path", path}}
              .dump();
      beast::error_code ec;
      ws.write(asio::buffer(message), ec);
      if (ec) return false;
      open.insert(id);
    }
    buffer.clear();
    beast::error_code ec;
    ws.read(buffer, ec);
    if (ec) return false;
    const auto answer =
        nlohmann::json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
    if (answer.is_object() && answer.value("type", "") == "fs.result") {
      if (open.erase(answer.value("id", "")) == 0) continue;
      answers.bytes += static_cast<long>(buffer.size());
      // A refusal or failure carries its sentence in "error", most with a "code".
      if (answer.contains("error")) {
        ++answers.errors[answer.value("code", answer.value("error", std::string("?")))];
      } else {
        ++answers.ok;
      }
    }
  }
  return true;
}

// Waits `howLong` while the lane stays alive: every 5 s the bench sends the
// service's "ping" and reads until the "pong" (the program's own pings are
// answered meanwhile).
bool idle(Socket& ws, std::chrono::seconds howLong) {
  const auto until = steady::now() + howLong;
  ws.text(true);
  while (steady::now() < until) {
    std::this_thread::sleep_for(std::min<steady::duration>(5s, until - steady::now()));
    beast::error_code ec;
    ws.write(asio::buffer(std::string(R"({"type":"ping"})")), ec);
    for (bool pong = false; !ec && !pong;) {
      beast::flat_buffer buffer;
      ws.read(buffer, ec);
      const auto message =
          nlohmann::json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
      pong = message.is_object() && message.value("type", "") == "pong";
    }
    if (ec) return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  int total = 200000;
  int settle = 5;
  int later = 10;
  std::vector<std::string> extraEnv;
  // A tool the program runs under (heaptrack, valgrind ...), a word per --wrap.
  std::vector<std::string> wrap;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--env") == 0) extraEnv.emplace_back(argv[i + 1]);
    if (std::strcmp(argv[i], "--wrap") == 0) wrap.emplace_back(argv[i + 1]);
    if (std::strcmp(argv[i], "--commands") == 0) total = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--settle") == 0) settle = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--later") == 0) later = std::atoi(argv[i + 1]);
  }
  base::TempDir home;
  const std::string share = home.path() + "/share";
  fs::create_directories(share);
  fs::create_directories(home.path() + "/.nimbrook");
  fs::create_directories(share + "/listed");
  for (int i = 0; i < 2; ++i) std::ofstream(fmt::format("{}/listed/f{}.txt", share, i)) << i;
  std::ofstream(share + "/page.txt") << std::string(128, 'p');

  Service service;
  std::ofstream(home.path() + "/.nimbrook/config.json")
      << nlohmann::json{{"server", service.server()},
                        {"token", testing_peers::deviceToken("u-memory")},
                        {"folders", {share}}}
             .dump();
  const std::string runtime = home.path() + "/.run";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all);

  base::SpawnOptions o;
  o.argv = wrap;
  o.argv.push_back(RIZODIV_PROGRAM);
  o.env = {"HOME=" + home.path(), "PATH=/usr/bin:/bin", "XDG_CONFIG_HOME=" + home.path() + "/.config",
           "XDG_RUNTIME_DIR=" + runtime};
  o.env->insert(o.env->end(), extraEnv.begin(), extraEnv.end());
  o.killOnParentDeath = true;
  auto program = base::Process::spawn(o);
  if (!program) {
    fmt::print(stderr, "start: {}\n", program.error().message());
    return 1;
  }
  auto ws = service.lane(120s);
  if (!ws) {
    fmt::print(stderr, "the program did not dial the lane\n");
    (void)program->kill(SIGTERM);
    return 1;
  }
  const pid_t pid = program->pid();
  report("signed in", pid);
  (void)service.takeRequests();  // the start-up's own
  if (!idle(*ws, std::chrono::seconds(settle))) {
    fmt::print(stderr, "the lane failed\n");
    (void)program->kill(SIGTERM);
    return 1;
  }
  report("idle, signed in", pid);
  for (const std::string& r : service.takeRequests()) fmt::print("  request: {}\n", r);

  const auto start = steady::now();
  const int half = total / 2;
  Answers answers;
  bool ok = runCommands(*ws, 0, half, share, answers);
  if (ok) report(fmt::format("after {} commands", half).c_str(), pid);
  ok = ok && runCommands(*ws, half, total, share, answers);
  const double seconds = std::chrono::duration<double>(steady::now() - start).count();
  if (!ok) {
    fmt::print(stderr, "the lane failed\n");
  } else {
    report(fmt::format("after {} commands", total).c_str(), pid);
    ok = idle(*ws, std::chrono::seconds(later));
    report(fmt::format("{} s later", later).c_str(), pid);
    for (const std::string& r : service.takeRequests()) fmt::print("  request: {}\n", r);
    fmt::print("{} commands in {:.1f} s ({:.0f}/s): {} answered without an error, {} with one; "
               "{:.1f} MB of replies\n",
               total, seconds, total / seconds, answers.ok, answers.errorCount(),
               answers.bytes / 1e6);
    for (const auto& [code, count] : answers.errors) fmt::print("  error {}: {}\n", code, count);
    if (answers.errorCount() > 0) {
      fmt::print(stderr, "{} commands were refused or failed: the figures are not for {} commands\n",
                 answers.errorCount(), total);
      ok = false;
    }
  }
  (void)program->kill(SIGTERM);
  (void)program->waitFor(30s);
  return ok ? 0 : 1;
}
