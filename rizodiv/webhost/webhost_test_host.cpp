// A window host for the page tests: Chromium with the test page, a few bound methods
// the tests call, and a DevTools port so that a test can attach to the same browser.
//
//   webhost_test_host --profile DIR [--runtime-dir DIR] [--instance ID] [--dialogs PROGRAM]
//                     [--hold-page FILE] [--visible]
//
// Prints "ready <port>" each time the page has loaded, "second-launch" each
// time a later launch with the same identity arrives, and "forwarded" (then exits 0)
// when it is that later launch. Ends on SIGTERM or SIGINT.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rizodiv/account/cloud_web.h"
#include "rizodiv/account/portal_extras.h"
#include "rizodiv/webhost/chromium_frontend.h"
#include "rizodiv/webhost/headless_frontend.h"
#include "testing/webhost/test_host.h"

using namespace rizodiv::webhost;
using Json = nlohmann::json;

int main(int argc, char** argv) {
  blockQuitSignals();
  std::vector<std::string> args(argv + 1, argv + argc);
  const testing_peers::TestHostArgs parsed = testing_peers::parseTestHostArgs(args, {"--instance", "--dialogs", "--hold-page"});
  const std::string instance = parsed.value("--instance");
  if (parsed.profile.empty()) {
    std::fprintf(stderr,
                 "usage: webhost_test_host --profile DIR [--runtime-dir DIR] "
                 "[--instance ID] [--visible]\n");
    return 2;
  }

  ChromiumFrontend* hostPtr = nullptr;
  HostSettings settings = testing_peers::testHostSettings(parsed, hostPtr);
  // The host's message boxes run this program in place of zenity.
  if (!parsed.value("--dialogs").empty()) settings.dialogs = HostDialogs(parsed.value("--dialogs"), true);
  // The page comes only once the test has made this file (at most two minutes late).
  if (const std::string hold = parsed.value("--hold-page"); !hold.empty()) {
    settings.beforePageNavigation = [hold] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
      while (::access(hold.c_str(), F_OK) != 0 && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    };
  }
  settings.launch.fakeMediaDevices = true;
  settings.onBrowserGone = [](const base::Error& e) {
    std::printf("browser-gone %s\n", e.message().c_str());
    std::fflush(stdout);
  };
  ChromiumFrontend host(settings);
  hostPtr = &host;

  std::mutex mu;
  std::vector<std::string> recorded;
  auto bindings = std::make_shared<Bindings>();
  bindings->bind("Edition", [](const Json&) -> base::Result<Json> { return "full"; });
  bindings->bind("Quick", [](const Json&) -> base::Result<Json> { return "quick"; });
  bindings->bind("Slow", [](const Json& a) -> base::Result<Json> {
    int ms = a.size() > 0 && a[0].is_number_integer() ? a[0].get<int>() : 500;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return "slow";
  });
  bindings->bind("Fail", [](const Json&) -> base::Result<Json> {
    return base::fail("this method always fails");
  });
  bindings->bind("Record", [&](const Json& a) -> base::Result<Json> {
    std::lock_guard lock(mu);
    recorded.push_back(a.size() > 0 && a[0].is_string() ? a[0].get<std::string>() : "?");
    return nullptr;
  });
  bindings->bind("Recorded", [&](const Json&) -> base::Result<Json> {
    std::lock_guard lock(mu);
    return Json(recorded);
  });
  bindings->bind("Emit", [&](const Json& a) -> base::Result<Json> {
    int n = a.size() > 0 && a[0].is_number_integer() ? a[0].get<int>() : 1;
    for (int i = 1; i <= n; ++i) host.emitEvent("test:tick", i);
    return n;
  });
  // The same from a thread of its own after the call has answered, as the
  // program's tasks emit: nothing is left to carry them along with a call result.
  bindings->bind("EmitLater", [&](const Json& a) -> base::Result<Json> {
    int n = a.size() > 0 && a[0].is_number_integer() ? a[0].get<int>() : 1;
    std::thread([&host, n] {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      for (int i = 1; i <= n; ++i) host.emitEvent("test:tick", i);
    }).detach();
    return n;
  });

  bindings->bind("SetMediaOrigins", [&](const Json& a) -> base::Result<Json> {
    std::vector<std::string> origins;
    for (const auto& o : a.at(0)) origins.push_back(o.get<std::string>());
    host.setMediaOrigins(origins);
    return nullptr;
  });

  bindings->bind("InstallPortalSessionScript", [&](const Json& a) -> base::Result<Json> {
    host.installPortalSessionScript(a.size() > 0 && a[0].is_string() ? a[0].get<std::string>() : "");
    return nullptr;
  });

  // The program's sidebar script for a session of user a[1] at server a[0] with
  // sign-in generation a[2] and the preferences a[3].
  bindings->bind("InstallPortalSidebarScript", [&](const Json& a) -> base::Result<Json> {
    rizodiv::account::cloudWebSession session;
    session.token = "token";
    session.user = {{"id", a.at(1).get<std::string>()}};
    for (const auto& [key, value] : a.at(3).items()) session.prefs[key] = value.get<std::string>();
    host.installPortalSidebarScript(rizodiv::account::portalSidebarScript(
        a.at(0).get<std::string>(), &session, a.at(2).get<uint64_t>()));
    return nullptr;
  });

  Options options;
  options.title = "Window host test";
  options.startState = WindowStartState::Maximised;
  options.background = {12, 12, 14, 255};
  options.userDataFolder = parsed.profile;
  options.assetRoot = "testing/webhost/page/";
  options.bindings = bindings;
  options.args = args;
  if (!instance.empty()) options.singleInstanceId = "ai.nimbrook.rizodiv.test." + instance;
  // As the program's bring-to-front does.
  options.onSecondInstanceLaunch = [&] {
    std::printf("second-launch\n");
    std::fflush(stdout);
    host.unminimise();
    host.show();
  };
  auto r = host.run(options);
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return 1;
  }
  if (host.forwardedToFirstInstance()) {
    std::printf("forwarded\n");
    std::fflush(stdout);
  }
  return 0;
}
