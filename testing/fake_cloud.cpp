#include "testing/fake_cloud.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "base/http_client.h"
#include "base/json.h"
#include "base/testing/read_line.h"
#include "base/testing/ws_peer.h"

namespace testing_peers {
namespace {

using std::chrono::milliseconds;

// python3 and aiohttp take a while to load on a busy machine.
constexpr auto kStartWait = std::chrono::seconds(30);
// Control calls are quick; only the event long-poll waits, and it gets its own.
// The limit is wide all the same: a loaded machine can hold an answer up for seconds.
constexpr auto kControlTimeout = std::chrono::seconds(60);
// Left for the fake to answer after a long-poll's own wait ran out.
constexpr auto kPollSlack = std::chrono::seconds(5);
// How long the fake may take to leave once its input closes.
constexpr auto kExitWait = milliseconds(2000);

std::string readLine(int fd) {
  auto line = base::readLineBefore(fd, kStartWait, "fake cloud did not print its ports in time",
                                   "fake cloud ended before its ports");
  if (!line) throw std::runtime_error(line.error().message());
  return *line;
}

std::string dumpControl(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

FakeCloud::FakeCloud() {
  const base::TestCA& ca = base::TestCA::get();
  base::SpawnOptions options;
  const std::string script = std::string(RIZODIV_SOURCE_DIR) + "/testing/fake_cloud.py";
  options.argv = {"/usr/bin/python3", script, "--cert", ca.certFile(), "--key", ca.keyFile()};
  options.stdinMode = base::StdioMode::kPipe;
  options.stdoutMode = base::StdioMode::kPipe;
  options.stderrMode = base::StdioMode::kInherit;
  options.killOnParentDeath = true;
  auto process = base::Process::spawn(options);
  if (!process) throw std::runtime_error("start fake cloud: " + process.error().message());
  process_.emplace(std::move(*process));
  const std::string line = readLine(process_->stdoutFd().get());
  if (std::sscanf(line.c_str(), "%d %d", &publicPort_, &controlPort_) != 2) {
    throw std::runtime_error("fake cloud printed \"" + line + "\" instead of its ports");
  }
}

FakeCloud::~FakeCloud() {
  if (!process_) return;
  process_->closeStdin();
  process_->waitFor(kExitWait);  // the Process kills what is left
}

std::string FakeCloud::server() const { return fmt::format("https://127.0.0.1:{}", publicPort_); }

std::string FakeCloud::caFile() const { return base::TestCA::get().caFile(); }

std::optional<nlohmann::json> FakeCloud::call(std::string_view method,
                                              std::string_view pathAndQuery,
                                              const nlohmann::json& body, base::Duration timeout) {
  base::HttpRequest request;
  request.method = std::string(method);
  request.url = fmt::format("http://127.0.0.1:{}{}", controlPort_, pathAndQuery);
  if (!body.is_null()) {
    request.headers = {{"Content-Type", "application/json"}};
    request.body = dumpControl(body);
  }
  request.timeout = timeout;
  request.maxResponseBytes = size_t{1} << 30;
  auto response = base::httpDo(request);
  if (!response) {
    throw std::runtime_error(
        fmt::format("fake cloud {} {}: {}", method, pathAndQuery, response.error().message()));
  }
  if (response->status == 409) return std::nullopt;
  if (response->status != 200) {
    throw std::runtime_error(fmt::format("fake cloud {} {}: status {}: {}", method, pathAndQuery,
                                         response->status, response->body));
  }
  auto parsed = nlohmann::json::parse(response->body, nullptr, false);
  if (parsed.is_discarded()) {
    throw std::runtime_error(fmt::format("fake cloud {} {}: answer is not JSON: {}", method,
                                         pathAndQuery, response->body));
  }
  return parsed;
}

void FakeCloud::queueUpgrades(const nlohmann::json& answers) {
  call("POST", "/upgrades", {{"answers", answers}}, kControlTimeout);
}

void FakeCloud::stallNext(int n) { call("POST", "/stall", {{"count", n}}, kControlTimeout); }

void FakeCloud::releaseStalled() { call("POST", "/release", nullptr, kControlTimeout); }

void FakeCloud::route(std::string method, std::string path, nlohmann::json responses) {
  call("POST", "/route",
       {{"method", std::move(method)}, {"path", std::move(path)}, {"responses", responses}},
       kControlTimeout);
}

bool FakeCloud::socketCall(std::string_view path, nlohmann::json body, int conn) {
  if (conn != 0) body["conn"] = conn;
  return call("POST", path, body, kControlTimeout).has_value();
}

bool FakeCloud::send(const nlohmann::json& message, int conn) {
  // The text the real service would send: the program's own compact form.
  auto text = base::dumpJson(message);
  if (!text) throw std::runtime_error("fake cloud send: " + text.error().message());
  return sendText(std::move(*text), conn);
}

bool FakeCloud::sendText(std::string text, int conn) {
  return socketCall("/send", {{"text", std::move(text)}}, conn);
}

bool FakeCloud::sendRepeated(std::string text, size_t times, int conn) {
  return socketCall("/send", {{"text", std::move(text)}, {"repeat", times}}, conn);
}

bool FakeCloud::close(int code, std::string reason, int conn) {
  return socketCall("/close", {{"code", code}, {"reason", std::move(reason)}}, conn);
}

bool FakeCloud::drop(int conn) { return socketCall("/close", {{"drop", true}}, conn); }

bool FakeCloud::egress(std::string_view call, nlohmann::json body) {
  return this->call("POST", fmt::format("/egress/{}", call), body, kControlTimeout).has_value();
}

bool FakeCloud::ping(int conn) { return socketCall("/ping", nlohmann::json::object(), conn); }

std::vector<nlohmann::json> FakeCloud::events() {
  auto answer = call("GET", "/events?after=0&timeout_ms=0", nullptr, kControlTimeout);
  return answer.value().at("events").get<std::vector<nlohmann::json>>();
}

std::optional<nlohmann::json> FakeCloud::waitFor(std::function<bool(const nlohmann::json&)> match,
                                                 base::Duration timeout) {
  int64_t after = 0;
  {
    std::lock_guard lock(cursorMutex_);
    after = cursor_;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    const auto left = std::max(
        std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now()),
        milliseconds(0));
    auto answer = call("GET", fmt::format("/events?after={}&timeout_ms={}", after, left.count()),
                       nullptr, left + kPollSlack);
    for (const nlohmann::json& event : answer.value().at("events")) {
      after = event.at("seq").get<int64_t>();
      if (match(event)) {
        std::lock_guard lock(cursorMutex_);
        cursor_ = std::max(cursor_, after);
        return event;
      }
    }
    if (left.count() == 0) return std::nullopt;
  }
}

std::optional<nlohmann::json> FakeCloud::waitForKind(std::string_view kind,
                                                     base::Duration timeout) {
  return waitFor([kind](const nlohmann::json& event) { return event.value("kind", "") == kind; },
                 timeout);
}

std::vector<std::string> FakeCloud::sockets() {
  auto answer = call("GET", "/sockets", nullptr, kControlTimeout);
  std::vector<std::string> ids;
  for (const nlohmann::json& id : answer.value().at("sockets")) {
    ids.push_back(std::to_string(id.get<int64_t>()));
  }
  return ids;
}

}  // namespace testing_peers
