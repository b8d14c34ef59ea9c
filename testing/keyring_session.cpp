#include "testing/keyring_session.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "base/process.h"
#include "testing/dbus_session.h"

namespace testing_peers {
namespace {

struct Session {
  std::string dir;
  std::string address;
  std::optional<base::Process> bus;
  std::optional<base::Process> keyring;
  ~Session() {
    keyring.reset();
    bus.reset();
    std::error_code ec;
    if (!dir.empty()) std::filesystem::remove_all(dir, ec);
  }
};

// Guards the one session of this process.
std::mutex gMu;
Session* gSession = nullptr;
std::optional<base::Status> gResult;

base::Status start(Session& s) {
  char templ[] = "/tmp/rizodiv-keyring-XXXXXX";
  if (::mkdtemp(templ) == nullptr) return base::fail("mkdtemp failed");
  s.dir = templ;
  // A bus without service activation: the desktop's own session configuration
  // would start a second, locked keyring for the first caller that races ours.
  auto bus = startPrivateBus(s.dir);
  if (!bus) return base::fail(bus.error());
  s.address = bus->address;
  s.bus.emplace(std::move(bus->daemon));

  std::vector<std::string> env = {
      "HOME=" + s.dir,
      "XDG_DATA_HOME=" + s.dir + "/data",
      "XDG_RUNTIME_DIR=" + s.dir + "/run",
      "DBUS_SESSION_BUS_ADDRESS=" + s.address,
      "PATH=/usr/bin:/bin",
  };
  ::setenv("DBUS_SESSION_BUS_ADDRESS", s.address.c_str(), 1);

  base::SpawnOptions krOpts;
  krOpts.argv = {"gnome-keyring-daemon", "--foreground", "--unlock", "--components=secrets"};
  krOpts.env = env;
  krOpts.stdinMode = base::StdioMode::kPipe;
  krOpts.stdoutMode = base::StdioMode::kNull;
  krOpts.stderrMode = base::StdioMode::kNull;
  krOpts.killOnParentDeath = true;
  auto keyring = base::Process::spawn(krOpts);
  if (!keyring) return base::fail(keyring.error());
  // The keyring's password arrives on standard input; closing it ends the input.
  const char password[] = "test-keyring-password";
  if (::write(keyring->stdinFd().get(), password, sizeof password - 1) < 0) {
    return base::fail("cannot hand the keyring its password");
  }
  keyring->closeStdin();
  s.keyring.emplace(std::move(*keyring));

  // Wait until the keyring answers with its login collection; on a loaded
  // machine this can take a few seconds.
  std::string last;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    base::SpawnOptions probe;
    probe.argv = {"dbus-send",
                  "--session",
                  "--print-reply",
                  "--dest=org.freedesktop.secrets",
                  "/org/freedesktop/secrets",
                  "org.freedesktop.DBus.Properties.Get",
                  "string:org.freedesktop.Secret.Service",
                  "string:Collections"};
    probe.env = env;
    probe.stdoutMode = base::StdioMode::kPipe;
    probe.stderrMode = base::StdioMode::kPipe;
    auto r = base::runCapture(probe, "", 4096, 4096, std::chrono::seconds(5));
    if (r && r->status.exited && r->status.code == 0 &&
        r->out.find("/org/freedesktop/secrets/collection/login") != std::string::npos) {
      return {};
    }
    if (r) last = r->out + r->err;
    ::usleep(50'000);
  }
  return base::fail("the keyring did not come up on the private bus: " + last);
}

}  // namespace

base::Status ensureKeyringSession() {
  std::lock_guard lock(gMu);
  if (gResult) return *gResult;
  // Lives until the process ends so the keyring outlasts every test.
  static Session session;
  gSession = &session;
  gResult = start(session);
  return *gResult;
}

std::string keyringBusAddress() {
  std::lock_guard lock(gMu);
  return gSession ? gSession->address : std::string();
}

std::optional<std::string> outsideLookup(const std::string& target) {
  base::SpawnOptions o;
  o.argv = {"secret-tool", "lookup", "target", target};
  o.env = std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + keyringBusAddress(),
                                   "PATH=/usr/bin:/bin"};
  o.stdoutMode = base::StdioMode::kPipe;
  auto r = base::runCapture(o, "", 1 << 16, 1 << 16, std::chrono::seconds(30));
  if (!r || !r->status.exited || r->status.code != 0) return std::nullopt;
  return r->out;
}

bool outsideStore(const std::string& target, const std::string& secret) {
  base::SpawnOptions o;
  o.argv = {"secret-tool", "store", "--label=" + target, "target", target};
  o.env = std::vector<std::string>{"DBUS_SESSION_BUS_ADDRESS=" + keyringBusAddress(),
                                   "PATH=/usr/bin:/bin"};
  o.stdinMode = base::StdioMode::kPipe;
  auto r = base::runCapture(o, secret, 1 << 16, 1 << 16, std::chrono::seconds(30));
  return r && r->status.exited && r->status.code == 0;
}

}  // namespace testing_peers
