// The real program behind the real page, for the page tests: the program's own App
// with every bound method, talking to the fake cloud service over TLS, with its
// token in a private keyring and the native dialogs answered by a stand-in
// (fake_dialogs.py). The test's driver (program_host.js) gives the process its own
// HOME and XDG folders, so nothing of the machine's own settings is touched.
//
//   frontend_program_host --profile DIR --runtime-dir DIR --dialogs DIR
//                         [--config FILE] [--signed-in] [--visible] [--ollama URL]
//                         [--agent-browser] [--notifications] [--system-dialogs]
//                         [--keyring-locked]
//
// --config names a JSON object of configuration fields written over the file the
// program starts with; --signed-in stores a device token for the fake service;
// --ollama is the address of a stand-in for the local model server; --agent-browser
// lets the agent's browser run, headless in a profile under HOME, ignoring the
// fixture sites' test certificates, with "browser_control" granted for an hour;
// --notifications runs a fake desktop notification service on the program's bus
// and prints "notifications <bus address>" for the test to reach it;
// --system-dialogs asks through zenity found on PATH, as the program does on a
// desktop, in place of the stand-in.
// --keyring-locked locks the keyring once the token is in it, as an auto-login
// desktop leaves it, and prints "keyring <bus address>".
// Prints "cloud <server> <control port>" once the fake runs and "ready <port>"
// each time the page has loaded. Ends on SIGTERM or SIGINT.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/private_file.h"
#include "base/task_runner.h"
#include "base/testing/scoped_env.h"
#include "platform/dialogs.h"
#include "rizodiv/account/token_store.h"
#include "rizodiv/app.h"
#include "rizodiv/app_log.h"
#include "rizodiv/browser/browser_controller.h"
#include "rizodiv/config.h"
#include "rizodiv/entry.h"
#include "rizodiv/localrt/ollama_models.h"
#include "rizodiv/permissions/override_state.h"
#include "rizodiv/webhost/chromium_frontend.h"
#include "rizodiv/webhost/headless_frontend.h"
#include "testing/fake_cloud.h"
#include "testing/dbus_session.h"
#include "testing/fake_tokens.h"
#include "testing/keyring_session.h"
#include "testing/webhost/test_host.h"

using Json = nlohmann::json;

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: frontend_program_host --profile DIR --runtime-dir DIR --dialogs DIR "
               "[--config FILE] [--signed-in] [--visible] [--ollama URL] [--agent-browser] "
               "[--notifications] [--system-dialogs] [--keyring-locked]\n");
  return 2;
}

// The configuration file the program starts with: the fake service as its server and
// the test's fields over it.
bool writeStartConfig(const std::string& server, const std::string& extraPath) {
  rizodiv::savedConfig start;
  start.server = server;
  Json cfg = Json::parse(rizodiv::serializeConfig(start));
  if (!extraPath.empty()) {
    auto text = base::readFileCapped(extraPath, 1 << 20);
    Json extra = text ? Json::parse(*text, nullptr, false) : Json();
    if (!extra.is_object()) {
      std::fprintf(stderr, "frontend_program_host: %s is not a JSON object\n", extraPath.c_str());
      return false;
    }
    cfg.merge_patch(extra);
  }
  std::string path = rizodiv::configPath();
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (auto r = base::writeFileAtomic(path, cfg.dump(2), 0600); !r) {
    std::fprintf(stderr, "frontend_program_host: %s\n", r.error().message().c_str());
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  rizodiv::webhost::blockQuitSignals();
  const testing_peers::TestHostArgs parsed = testing_peers::parseTestHostArgs(
      std::vector<std::string>(argv + 1, argv + argc), {"--dialogs", "--config", "--ollama"},
      {"--signed-in", "--agent-browser", "--notifications", "--system-dialogs",
       "--keyring-locked"});
  const std::string dialogsDir = parsed.value("--dialogs");
  if (parsed.unknown || parsed.profile.empty() || parsed.runtimeDir.empty() || dialogsDir.empty())
    return usage();

  if (auto r = testing_peers::ensureKeyringSession(); !r) {
    std::fprintf(stderr, "frontend_program_host: keyring: %s\n", r.error().message().c_str());
    return 1;
  }
  std::optional<base::Process> notifications;
  if (parsed.flag("--notifications")) {
    auto mock = testing_peers::startMockService(testing_peers::keyringBusAddress(),
                                                "notification_daemon",
                                                "org.freedesktop.Notifications");
    if (!mock) {
      std::fprintf(stderr, "frontend_program_host: notifications: %s\n",
                   mock.error().message().c_str());
      return 1;
    }
    notifications.emplace(std::move(*mock));
    std::printf("notifications %s\n", testing_peers::keyringBusAddress().c_str());
    std::fflush(stdout);
  }
  testing_peers::FakeCloud cloud;
  base::setEnvForTest("SSL_CERT_FILE", cloud.caFile().c_str());
  base::setEnvForTest("FAKE_DIALOGS_DIR", dialogsDir.c_str());
  std::printf("cloud %s %d\n", cloud.server().c_str(), cloud.controlPort());
  std::fflush(stdout);

  if (!writeStartConfig(cloud.server(), parsed.value("--config"))) return 1;
  // As the program does at start: its log lines also go to HOME/.nimbrook/app.log.
  rizodiv::startAppLog();
  if (parsed.flag("--signed-in")) {
    auto store = rizodiv::account::newOSTokenStore();
    // Valid for 30 days: far from the renewal window, and the terminal connections
    // refuse a sign-in whose expiry has passed (or that has none).
    const auto expires = std::chrono::system_clock::now() + std::chrono::hours(24 * 30);
    const std::string token = testing_peers::deviceToken(
        "u1", std::chrono::duration_cast<std::chrono::seconds>(expires.time_since_epoch()).count(),
        "page-tests");
    if (auto r = rizodiv::account::storeToken(*store, token); !r) {
      std::fprintf(stderr, "frontend_program_host: token: %s\n", r.error().message().c_str());
      return 1;
    }
  }
  if (parsed.flag("--keyring-locked")) {
    if (auto r = testing_peers::lockLoginCollection(testing_peers::keyringBusAddress()); !r) {
      std::fprintf(stderr, "frontend_program_host: lock: %s\n", r.error().message().c_str());
      return 1;
    }
    std::printf("keyring %s\n", testing_peers::keyringBusAddress().c_str());
    std::fflush(stdout);
  }

  rizodiv::webhost::ChromiumFrontend* hostPtr = nullptr;
  rizodiv::webhost::HostSettings settings = testing_peers::testHostSettings(parsed, hostPtr);
  if (parsed.flag("--system-dialogs")) {
    settings.dialogs.emplace(platform::kDialogProgram, true);
  } else {
    settings.dialogs.emplace(std::string(RIZODIV_SOURCE_DIR) + "/frontend/tests/fake_dialogs.py",
                             true);
  }
  // The portal frames load the fake service's own pages, under its test certificate.
  settings.launch.testServiceOnLoopback = true;
  rizodiv::webhost::ChromiumFrontend host(settings);
  hostPtr = &host;

  std::shared_ptr<rizodiv::App> app = rizodiv::NewApp();
  if (auto ollama = parsed.value("--ollama"); !ollama.empty()) {
    app->models = std::make_shared<rizodiv::localrt::modelPuller>(ollama);
  }
  if (parsed.flag("--agent-browser")) {
    app->browser->testHeadless = true;
    app->browser->testIgnoreCert = true;
    app->browser->testProfileDir = std::string(std::getenv("HOME")) + "/agent-browser";
    app->overrides->grant("browser_control", std::chrono::hours(1));
  }
  rizodiv::webhost::Options options = rizodiv::windowOptions(app, parsed.profile, {});
  auto r = host.run(options);
  base::waitForSpawnedTasks(std::chrono::seconds(5));
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().message().c_str());
    return 1;
  }
  return 0;
}
