// Whether the shipped program gives back the memory a long run of commands
// used, and whether its window keeps up: the resident size of the program and
// the proportional set size of its window host (its Chromium) idle, every
// 100,000 commands, and 5, 10 and 60 s after the last answer, with the share of
// a core each used in between. The window host's own memory (the anonymous and
// shared memory in its PSS) is the figure to judge it by: the rest of its PSS is
// its share of Chromium's mapped files, which moves by tens of MiB whenever
// another Chromium on the machine starts or ends. Its processes are also listed
// by kind (browser, renderer, gpu-process, utility, zygote).
//
// The built program runs as a person would run it, with its window host (with no
// display, a headless Chromium holds the page), signed in through config.json
// to a service that this bench plays on 127.0.0.1 over plain HTTP: a Beast
// server that answers every HTTP call 404 and serves the device websocket. Over
// it the bench sends "stat", "read_file" and "list_dir" commands on a shared
// folder, 16 in flight, each answered and logged as activity (so each also
// reaches the page). Every answer is read and counted: an answer that carries an
// error (a "busy" refusal) fails the run, since a refused command is not the
// work the figures claim, except the outbound limit's refusals, counted apart:
// the program sends 100 MB of replies an hour at most, which no setting
// changes, and past about 777,000 of these small replies it refuses every
// answer; the command still went the whole road. The program's standard error is
// kept: when the lane fails the bench prints how the program ended, the end of
// its standard error and app log, and what the kernel logged meanwhile.
//
//   program_memory_bench [--commands N] [--settle SECONDS] [--later SECONDS]
//                        [--env NAME=VALUE]... [--wrap WORD]...
//   (defaults 200000, 5 and 60; see bench/README.md)

#include <fcntl.h>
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
#include <functional>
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
#include "base/private_file.h"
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
// Memory is read after every this many commands.
constexpr int kCheckpoint = 100000;
// The outbound limit's refusal begins so.
constexpr std::string_view kOutboundRefusal = "Outbound rate limit:";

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

// What a process of the window host is: Chromium's --type= (renderer,
// gpu-process, utility, zygote), or "browser" for its first process. Chromium
// rewrites its command line as one text, so the option is looked for anywhere.
std::string kindOf(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/cmdline", pid));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const size_t at = text.find("--type=");
  if (at == std::string::npos) return "browser";
  const size_t from = at + 7;
  const size_t end = text.find_first_of(std::string_view(" \0", 2), from);
  std::string kind = text.substr(from, end == std::string::npos ? std::string::npos : end - from);
  // The utility processes say which service they run.
  if (kind == "utility") {
    const size_t sub = text.find("--utility-sub-type=");
    if (sub != std::string::npos) {
      const size_t subFrom = sub + 19;
      const size_t subEnd = text.find_first_of(std::string_view(" \0", 2), subFrom);
      kind += ":" + text.substr(subFrom, subEnd == std::string::npos ? std::string::npos
                                                                        : subEnd - subFrom);
    }
  }
  return kind;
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

// One reading: resident sizes, and the share of a core used since the reading
// before.
struct Reading {
  double programRss = 0, browserPss = 0, browserOwn = 0, programCpu = 0, browserCpu = 0;
};

// Resident sizes now, and the share of a core the program and its window host
// used since the last report (the window host's processes that are still there).
Reading report(const std::string& when, pid_t program) {
  static auto last = steady::now();
  static double lastProgram = 0, lastBrowser = 0;
  double browser = 0, browserOwn = 0, browserCpu = 0;
  struct Kind {
    int count = 0;
    double pss = 0, own = 0, cpu = 0;
  };
  std::map<std::string, Kind> kinds;
  for (pid_t p : descendants(program)) {
    const double pss = procMiB(p, "smaps_rollup", "Pss");
    const double own =
        procMiB(p, "smaps_rollup", "Pss_Anon") + procMiB(p, "smaps_rollup", "Pss_Shmem");
    const double cpu = cpuSeconds(p);
    browser += pss;
    browserOwn += own;
    browserCpu += cpu;
    Kind& k = kinds[kindOf(p)];
    ++k.count;
    k.pss += pss;
    k.own += own;
    k.cpu += cpu;
  }
  const double programCpu = cpuSeconds(program);
  const double wall = std::chrono::duration<double>(steady::now() - last).count();
  Reading r{procMiB(program, "status", "VmRSS"), browser, browserOwn,
            100 * (programCpu - lastProgram) / wall, 100 * (browserCpu - lastBrowser) / wall};
  fmt::print(
      "{:<22} program RSS {:6.1f} MiB (anonymous {:6.1f})  window host {:6.1f} MiB (its own "
      "{:6.1f})  CPU since last: program {:5.2f}%, window host {:5.2f}% of a core over {:.0f} s\n",
      when, r.programRss, procMiB(program, "status", "RssAnon"), browser, browserOwn,
      r.programCpu, r.browserCpu, wall);
  std::string byKind;
  for (const auto& [kind, k] : kinds) {
    byKind += fmt::format("  {} x{} {:.1f} ({:.1f} own, {:.1f} s CPU)", kind, k.count, k.pss, k.own,
                          k.cpu);
  }
  fmt::print("{:<22} window host by kind (MiB):{}\n", "", byKind);
  std::fflush(stdout);
  last = steady::now();
  lastProgram = programCpu;
  lastBrowser = browserCpu;
  return r;
}

// The last `lines` lines of the file at `path` that `keep` accepts.
std::vector<std::string> tailOf(const std::string& path, size_t lines,
                                const std::function<bool(const std::string&)>& keep = nullptr) {
  std::ifstream in(path);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) {
    if (keep && !keep(line)) continue;
    out.push_back(std::move(line));
    if (out.size() > lines) out.erase(out.begin());
  }
  return out;
}

// The kernel's log without times; nothing when it cannot be read.
std::optional<std::string> kernelLog() {
  base::SpawnOptions o;
  o.argv = {"dmesg", "--notime"};
  auto kernel = base::runCapture(o, "", 4 << 20, 1 << 16, 10s);
  if (!kernel || !kernel->status.exited || kernel->status.code != 0) return std::nullopt;
  return std::move(kernel->out);
}

// Why the run ended early: how the program ended, the end of its standard error
// and of its app log, and what the kernel said about processes it ended (memory,
// a hung task) since the bench started.
void explainEnd(base::Process& program, const std::string& stderrPath, const std::string& appLog,
                const std::string& kernelMark) {
  if (auto status = program.waitFor(10s)) {
    fmt::print(stderr, "the program ended: {}\n", status->text());
  } else {
    fmt::print(stderr, "the program is still running\n");
  }
  fmt::print(stderr, "its standard error ended with:\n");
  for (const std::string& line : tailOf(stderrPath, 20)) fmt::print(stderr, "  {}\n", line);
  fmt::print(stderr, "its app log ended with:\n");
  for (const std::string& line : tailOf(appLog, 20)) fmt::print(stderr, "  {}\n", line);
  const std::optional<std::string> kernel = kernelLog();
  if (!kernel) {
    fmt::print(stderr, "the kernel log could not be read\n");
    return;
  }
  // Only what came after the mark, and only about processes ending.
  std::string_view text = *kernel;
  if (size_t at = text.rfind(kernelMark); !kernelMark.empty() && at != std::string_view::npos) {
    text.remove_prefix(at);
  }
  fmt::print(stderr, "the kernel said meanwhile:\n");
  std::istringstream lines{std::string(text)};
  for (std::string line; std::getline(lines, line);) {
    static const char* const kWords[] = {"oom", "Out of memory", "Killed process", "hung", "segfault",
                                         "chrom", "rizodiv", "trap"};
    for (const char* w : kWords) {
      if (line.find(w) != std::string::npos) {
        fmt::print(stderr, "  {}\n", line);
        break;
      }
    }
  }
}

// The last line the kernel logged, to read only what comes after it.
std::string kernelMark() {
  const std::optional<std::string> kernel = kernelLog();
  if (!kernel || kernel->empty()) return {};
  std::string_view text = *kernel;
  if (text.back() == '\n') text.remove_suffix(1);
  return std::string(text.substr(text.rfind('\n') + 1));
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
  // Refused by the outbound limit only.
  long outbound = 0;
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
      if (answer.contains("error") &&
          answer.value("error", std::string()).starts_with(kOutboundRefusal)) {
        ++answers.outbound;
      } else if (answer.contains("error")) {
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
  int later = 60;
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
  const std::string stderrPath = home.path() + "/program.stderr";
  const std::string appLog = home.path() + "/.nimbrook/app.log";
  base::UniqueFd stderrFile(::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  const std::string kernelAtStart = kernelMark();

  base::SpawnOptions o;
  o.argv = wrap;
  o.argv.push_back(RIZODIV_PROGRAM);
  o.env = {"HOME=" + home.path(), "PATH=/usr/bin:/bin", "XDG_CONFIG_HOME=" + home.path() + "/.config",
           "XDG_RUNTIME_DIR=" + runtime};
  o.env->insert(o.env->end(), extraEnv.begin(), extraEnv.end());
  o.stderrMode = base::StdioMode::kFd;
  o.stdioFds[2] = stderrFile.get();
  o.killOnParentDeath = true;
  auto program = base::Process::spawn(o);
  if (!program) {
    fmt::print(stderr, "start: {}\n", program.error().message());
    return 1;
  }
  auto ws = service.lane(120s);
  if (!ws) {
    fmt::print(stderr, "the program did not dial the lane\n");
    explainEnd(*program, stderrPath, appLog, kernelAtStart);
    (void)program->kill(SIGTERM);
    return 1;
  }
  const pid_t pid = program->pid();
  report("signed in", pid);
  (void)service.takeRequests();  // the start-up's own
  if (!idle(*ws, std::chrono::seconds(settle))) {
    fmt::print(stderr, "the lane failed while idle\n");
    explainEnd(*program, stderrPath, appLog, kernelAtStart);
    (void)program->kill(SIGTERM);
    return 1;
  }
  const Reading idleReading = report("idle, signed in", pid);
  for (const std::string& r : service.takeRequests()) fmt::print("  request: {}\n", r);

  const auto start = steady::now();
  Answers answers;
  bool ok = true;
  for (int from = 0; ok && from < total; from += kCheckpoint) {
    const int to = std::min(total, from + kCheckpoint);
    ok = runCommands(*ws, from, to, share, answers);
    if (ok) report(fmt::format("after {} commands", to), pid);
  }
  const auto lastAnswer = steady::now();
  const double seconds = std::chrono::duration<double>(lastAnswer - start).count();
  if (!ok) {
    fmt::print(stderr, "the lane failed after {} answers\n",
               answers.ok + answers.outbound + answers.errorCount());
    explainEnd(*program, stderrPath, appLog, kernelAtStart);
  } else {
    // 5 s after the last answer the window should be quiet again; 10 s and the
    // last checkpoint show whether memory is given back, and stays so.
    std::vector<int> after = {5, 10};
    if (later > 10) after.push_back(later);
    Reading at5, at10;
    int waited = 0;
    for (int s : after) {
      ok = ok && idle(*ws, std::chrono::seconds(s - waited));
      waited = s;
      const Reading r = report(fmt::format("{} s later", s), pid);
      if (s == 5) at5 = r;
      if (s == 10) at10 = r;
    }
    if (!ok) {
      fmt::print(stderr, "the lane failed after the last answer\n");
      explainEnd(*program, stderrPath, appLog, kernelAtStart);
    }
    for (const std::string& r : service.takeRequests()) fmt::print("  request: {}\n", r);
    fmt::print("{} commands in {:.1f} s ({:.0f}/s): {} answered without an error, {} refused by the "
               "outbound limit, {} with another error; {:.1f} MB of replies\n",
               total, seconds, total / seconds, answers.ok, answers.outbound, answers.errorCount(),
               answers.bytes / 1e6);
    fmt::print("window host 5 s after the last answer: its own memory {:+.1f} MiB over idle "
               "(its PSS {:+.1f} MiB), {:.1f}% of a core in those 5 s, {:.1f}% in the 5 s after; "
               "the program's peak resident size {:.1f} MiB\n",
               at5.browserOwn - idleReading.browserOwn, at5.browserPss - idleReading.browserPss,
               at5.browserCpu, at10.browserCpu, procMiB(pid, "status", "VmHWM"));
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
