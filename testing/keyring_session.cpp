#include "testing/keyring_session.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>

#include "base/process.h"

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

// Reads one line from `fd`, waiting at most `timeout`.
base::Result<std::string> readLine(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return base::fail("timed out waiting for the bus address");
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n <= 0) return base::fail("the bus ended before printing its address");
    if (c == '\n') return line;
    line += c;
  }
}

base::Status start(Session& s) {
  char templ[] = "/tmp/rizodiv-keyring-XXXXXX";
  if (::mkdtemp(templ) == nullptr) return base::fail("mkdtemp failed");
  s.dir = templ;
  std::filesystem::create_directories(s.dir + "/run");
  std::filesystem::permissions(s.dir + "/run", std::filesystem::perms::owner_all);

  // A bus without service activation: the desktop's own session configuration
  // would start a second, locked keyring for the first caller that races ours.
  {
    std::ofstream config(s.dir + "/bus.conf");
    config << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig><type>session</type><listen>unix:dir="
           << s.dir
           << "/run</listen>"
              "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
              "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  }
  base::SpawnOptions busOpts;
  busOpts.argv = {"dbus-daemon", "--config-file=" + s.dir + "/bus.conf", "--nofork", "--nopidfile",
                  "--print-address=1"};
  busOpts.stdoutMode = base::StdioMode::kPipe;
  busOpts.killOnParentDeath = true;
  auto bus = base::Process::spawn(busOpts);
  if (!bus) return base::fail(bus.error());
  auto address = readLine(bus->stdoutFd().get(), std::chrono::seconds(10));
  if (!address) return base::fail(address.error());
  s.address = *address;
  s.bus.emplace(std::move(*bus));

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

}  // namespace testing_peers
