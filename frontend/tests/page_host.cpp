// A window host for the page tests: Chromium with the real embedded page, a scripted
// stand-in for the program's `App`, and a DevTools port so that a test can attach to
// the same browser (see testing/webhost/host.js).
//
//   frontend_page_host --profile DIR --script FILE [--runtime-dir DIR] [--visible]
//
// FILE is a JSON object naming, per method, the answer the page gets: {"value": x}
// answers x, {"error": "text"} fails with that text. Every method the page's frame
// calls is bound; one the script leaves out fails, as an optional call may. Besides,
// `TestEmit(name, payload)` emits a UI event, `TestEmitMany([[name, payload], ...])`
// emits each in turn as fast as a busy program does, and `TestCalls()` lists the
// calls so far.
// Prints "ready <port>" each time the page has loaded. Ends on SIGTERM or SIGINT.
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "base/testing/file_contents.h"
#include "rizodiv/webhost/chromium_frontend.h"
#include "rizodiv/webhost/headless_frontend.h"
#include "testing/webhost/test_host.h"

using namespace rizodiv::webhost;
using Json = nlohmann::json;

namespace {

// The program calls the page's frame makes at start-up and on its own.
constexpr const char* kFrameMethods[] = {
    "GetConfig",        "Edition",         "PortalTarget", "LogFilePath", "GetCommonFolders",
    "SecurityCatalog",  "RizodivStatus",   "GetStatus",    "GetStats",    "GetLogs",
    "TakeNoticeTarget", "WebsiteRequests", "SetLanguage",
};

}  // namespace

int main(int argc, char** argv) {
  blockQuitSignals();
  std::vector<std::string> args(argv + 1, argv + argc);
  const testing_peers::TestHostArgs parsed = testing_peers::parseTestHostArgs(args, {"--script"});
  const std::string scriptPath = parsed.value("--script");
  if (parsed.profile.empty() || scriptPath.empty()) {
    std::fprintf(stderr,
                 "usage: frontend_page_host --profile DIR --script FILE "
                 "[--runtime-dir DIR] [--visible]\n");
    return 2;
  }
  // A script that cannot be read is empty, which is no JSON object either.
  Json script = Json::parse(base::fileContents(scriptPath), nullptr, false);
  if (!script.is_object()) {
    std::fprintf(stderr, "frontend_page_host: %s is not a JSON object\n", scriptPath.c_str());
    return 2;
  }

  ChromiumFrontend* hostPtr = nullptr;
  HostSettings settings = testing_peers::testHostSettings(parsed, hostPtr);
  // The program behind this page is a script: no frame script of the host is tested here.
  settings.launch.framesInOneProcess = true;
  ChromiumFrontend host(settings);
  hostPtr = &host;

  std::mutex mu;  // guards `calls`
  std::vector<std::string> calls;
  auto bindings = std::make_shared<Bindings>();
  std::vector<std::string> names(std::begin(kFrameMethods), std::end(kFrameMethods));
  for (const auto& [name, answer] : script.items()) names.push_back(name);
  for (const auto& name : names) {
    Json answer = script.contains(name) ? script[name] : Json{{"error", name + " is not scripted"}};
    bindings->bind(name, [&, name, answer](const Json&) -> base::Result<Json> {
      {
        std::lock_guard lock(mu);
        calls.push_back(name);
      }
      if (answer.contains("error")) return base::fail(answer["error"].get<std::string>());
      return answer.value("value", Json());
    });
  }
  bindings->bind("TestEmit", [&](const Json& a) -> base::Result<Json> {
    if (a.size() < 1 || !a[0].is_string()) return base::fail("TestEmit wants a name");
    host.emitEvent(a[0].get<std::string>(),
                   nlohmann::ordered_json::parse(a.size() > 1 ? a[1].dump() : "null"));
    return nullptr;
  });
  bindings->bind("TestEmitMany", [&](const Json& a) -> base::Result<Json> {
    if (a.size() < 1 || !a[0].is_array()) return base::fail("TestEmitMany wants a list");
    for (const Json& e : a[0]) {
      if (!e.is_array() || e.empty() || !e[0].is_string()) return base::fail("TestEmitMany wants [name, payload]");
      host.emitEvent(e[0].get<std::string>(),
                     nlohmann::ordered_json::parse(e.size() > 1 ? e[1].dump() : "null"));
    }
    return nullptr;
  });
  bindings->bind("TestCalls", [&](const Json&) -> base::Result<Json> {
    std::lock_guard lock(mu);
    return Json(calls);
  });

  Options options;
  options.title = "Nimbrook Rizodiv";
  options.startState = WindowStartState::Maximised;
  options.background = {12, 12, 14, 255};
  options.userDataFolder = parsed.profile;
  options.assetRoot = "frontend/dist/";
  options.bindings = bindings;
  options.args = args;
  auto r = host.run(options);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return 1;
  }
  return 0;
}
