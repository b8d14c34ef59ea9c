#include "testing/keyring_session.h"

#include <gio/gio.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>

#include "base/process.h"
#include "base/testing/scoped_env.h"
#include "testing/dbus_session.h"

namespace testing_peers {

struct KeyringSession::Parts {
  std::string dir;
  std::optional<base::Process> bus;
  std::optional<base::Process> keyring;
};

namespace {

constexpr char kPassword[] = "test-keyring-password";
constexpr char kService[] = "org.freedesktop.secrets";
constexpr char kServicePath[] = "/org/freedesktop/secrets";
constexpr char kLoginCollection[] = "/org/freedesktop/secrets/collection/login";

struct GVariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using Variant = std::unique_ptr<GVariant, GVariantUnref>;

// One call to the keyring's own service.
base::Result<Variant> callKeyring(BusConnection& bus, const char* path, const char* interface,
                                  const char* method, GVariant* args) {
  auto reply = bus.call(kService, path, interface, method, args, nullptr);
  if (!reply) return base::fail(reply.error());
  return Variant(*reply);
}

std::vector<std::string> toolEnv(const std::string& address) {
  return {"DBUS_SESSION_BUS_ADDRESS=" + address, "PATH=/usr/bin:/bin"};
}

base::Status startParts(KeyringSession::Parts& s, std::string& address) {
  // In the temporary folder the test gave, which a page test's host removes even when
  // it kills the program before the keyring's own folder goes.
  const char* root = std::getenv("TMPDIR");
  std::string templ =
      std::string(root != nullptr && *root != '\0' ? root : "/tmp") + "/rizodiv-keyring-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) return base::fail("mkdtemp failed");
  s.dir = templ;
  // A bus without service activation: the desktop's own session configuration
  // would start a second, locked keyring for the first caller that races ours.
  auto bus = startPrivateBus(s.dir);
  if (!bus) return base::fail(bus.error());
  address = bus->address;
  s.bus.emplace(std::move(bus->daemon));

  std::vector<std::string> env = {
      "HOME=" + s.dir,
      "XDG_DATA_HOME=" + s.dir + "/data",
      "XDG_RUNTIME_DIR=" + s.dir + "/run",
      "DBUS_SESSION_BUS_ADDRESS=" + address,
      "PATH=/usr/bin:/bin",
  };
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
  if (::write(keyring->stdinFd().get(), kPassword, sizeof kPassword - 1) < 0) {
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
        r->out.find(kLoginCollection) != std::string::npos) {
      return {};
    }
    if (r) last = r->out + r->err;
    ::usleep(50'000);
  }
  return base::fail("the keyring did not come up on the private bus: " + last);
}

// Guards the one session of this process.
std::mutex gMu;
KeyringSession* gSession = nullptr;
std::optional<base::Status> gResult;

}  // namespace

base::Result<std::unique_ptr<KeyringSession>> KeyringSession::start() {
  std::unique_ptr<KeyringSession> session(new KeyringSession());
  session->parts_ = std::make_unique<Parts>();
  if (auto up = startParts(*session->parts_, session->address_); !up) {
    return base::fail(up.error());
  }
  return session;
}

KeyringSession::~KeyringSession() {
  if (!parts_) return;
  parts_->keyring.reset();
  parts_->bus.reset();
  std::error_code ec;
  if (!parts_->dir.empty()) std::filesystem::remove_all(parts_->dir, ec);
}

base::Status ensureKeyringSession() {
  std::lock_guard lock(gMu);
  if (gResult) return *gResult;
  // Lives until the process ends so the keyring outlasts every test.
  static std::unique_ptr<KeyringSession> session;
  auto started = KeyringSession::start();
  if (!started) {
    gResult = base::fail(started.error());
    return *gResult;
  }
  session = std::move(*started);
  gSession = session.get();
  base::setEnvForTest("DBUS_SESSION_BUS_ADDRESS", gSession->address().c_str());
  gResult = base::Status{};
  return *gResult;
}

std::string keyringBusAddress() {
  std::lock_guard lock(gMu);
  return gSession ? gSession->address() : std::string();
}

base::Status lockLoginCollection(const std::string& address) {
  auto bus = BusConnection::open(address);
  if (!bus) return base::fail(bus.error());
  const char* collections[] = {kLoginCollection};
  auto locked = callKeyring(*bus, kServicePath, "org.freedesktop.Secret.Service", "Lock",
                            g_variant_new("(@ao)", g_variant_new_objv(collections, 1)));
  if (!locked) return base::fail(locked.error());
  return {};
}

base::Status unlockLoginCollection(const std::string& address) {
  auto bus = BusConnection::open(address);
  if (!bus) return base::fail(bus.error());
  // The password travels as a secret of a plain session of this connection.
  auto opened = callKeyring(*bus, kServicePath, "org.freedesktop.Secret.Service", "OpenSession",
                            g_variant_new("(sv)", "plain", g_variant_new_string("")));
  if (!opened) return base::fail(opened.error());
  GVariant* output = nullptr;
  const gchar* sessionPath = nullptr;
  g_variant_get(opened->get(), "(v&o)", &output, &sessionPath);
  Variant outputHeld(output);
  GVariant* secret = g_variant_new(
      "(o@ay@ays)", sessionPath, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, kPassword, sizeof kPassword - 1, 1),
      "text/plain");
  auto unlocked = callKeyring(
      *bus, kServicePath, "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
      "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", kLoginCollection, secret));
  if (!unlocked) return base::fail(unlocked.error());
  return {};
}

base::Result<bool> loginCollectionLocked(const std::string& address) {
  auto bus = BusConnection::open(address);
  if (!bus) return base::fail(bus.error());
  auto got = callKeyring(*bus, kLoginCollection, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"));
  if (!got) return base::fail(got.error());
  GVariant* value = nullptr;
  g_variant_get(got->get(), "(v)", &value);
  Variant held(value);
  if (!g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) {
    return base::fail("Locked is not a boolean");
  }
  return g_variant_get_boolean(value) != FALSE;
}

std::optional<std::string> outsideLookup(const std::string& target, const std::string& address) {
  base::SpawnOptions o;
  o.argv = {"secret-tool", "lookup", "target", target};
  o.env = toolEnv(address);
  o.stdoutMode = base::StdioMode::kPipe;
  auto r = base::runCapture(o, "", 1 << 16, 1 << 16, std::chrono::seconds(30));
  if (!r || !r->status.exited || r->status.code != 0) return std::nullopt;
  return r->out;
}

bool outsideStore(const std::string& target, const std::string& secret,
                  const std::string& address) {
  base::SpawnOptions o;
  o.argv = {"secret-tool", "store", "--label=" + target, "target", target};
  o.env = toolEnv(address);
  o.stdinMode = base::StdioMode::kPipe;
  auto r = base::runCapture(o, secret, 1 << 16, 1 << 16, std::chrono::seconds(30));
  return r && r->status.exited && r->status.code == 0;
}

}  // namespace testing_peers
