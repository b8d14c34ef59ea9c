#include "testing/dbus_session.h"

#include <gio/gio.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/testing/read_line.h"

namespace testing_peers {
namespace {

constexpr auto kBusStartWait = std::chrono::seconds(10);
// python3 and dbusmock take a while to import on a loaded machine.
constexpr auto kMockStartWait = std::chrono::seconds(30);
constexpr auto kPollPause = std::chrono::milliseconds(20);
constexpr int kCallTimeoutMs = 5000;

std::string takeMessage(GError* error) {
  std::string message = error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return message;
}

std::string argText(GVariant* value) {
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING)) {
    return g_variant_get_string(value, nullptr);
  }
  gchar* printed = g_variant_print(value, FALSE);
  std::string text = printed;
  g_free(printed);
  return text;
}

}  // namespace

base::Result<BusConnection> BusConnection::open(const std::string& address) {
  GError* error = nullptr;
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (c == nullptr) return base::fail("connect to the test bus: " + takeMessage(error));
  return BusConnection(c);
}

BusConnection::~BusConnection() {
  if (c_ != nullptr) {
    g_dbus_connection_close_sync(c_, nullptr, nullptr);
    g_object_unref(c_);
  }
}

base::Result<GVariant*> BusConnection::call(const char* dest, const char* path, const char* iface,
                                            const char* method, GVariant* params,
                                            const char* replyType) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      c_, dest, path, iface, method, params, replyType ? G_VARIANT_TYPE(replyType) : nullptr,
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (reply == nullptr) return base::fail(std::string(method) + ": " + takeMessage(error));
  return reply;
}

base::Result<PrivateBus> startPrivateBus(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir + "/run", ec);
  if (ec) return base::fail("mkdir " + dir + "/run: " + ec.message());
  std::filesystem::permissions(dir + "/run", std::filesystem::perms::owner_all, ec);

  // No <servicedir> and no standard session configuration: with activation, the
  // first caller of a well-known name would start the desktop's own service.
  {
    std::ofstream config(dir + "/bus.conf");
    config << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
              " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
              "<busconfig><type>session</type><listen>unix:dir="
           << dir
           << "/run</listen>"
              "<auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\"/>"
              "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    if (!config) return base::fail("cannot write " + dir + "/bus.conf");
  }
  base::SpawnOptions options;
  options.argv = {"dbus-daemon", "--config-file=" + dir + "/bus.conf", "--nofork", "--nopidfile",
                  "--print-address=1"};
  options.stdoutMode = base::StdioMode::kPipe;
  options.killOnParentDeath = true;
  auto daemon = base::Process::spawn(options);
  if (!daemon) return base::fail(daemon.error());
  auto address = base::readLineBefore(daemon->stdoutFd().get(), kBusStartWait,
                                      "timed out waiting for the bus address",
                                      "the bus ended before printing its address");
  if (!address) return base::fail(address.error());
  return PrivateBus{std::move(*daemon), std::move(*address)};
}

base::Result<std::unique_ptr<DbusSession>> DbusSession::start() {
  const char* root = ::getenv("TMPDIR");
  std::string templ =
      std::string(root != nullptr && *root != '\0' ? root : "/tmp") + "/rizodiv-dbus-XXXXXX";
  if (::mkdtemp(templ.data()) == nullptr) return base::fail("mkdtemp " + templ + " failed");
  auto session = std::make_unique<DbusSession>(Key{});
  session->dir_ = templ;
  auto bus = startPrivateBus(session->dir_);
  if (!bus) return base::fail(bus.error());
  session->bus_.emplace(std::move(*bus));
  return session;
}

DbusSession::~DbusSession() {
  mocks_.clear();
  bus_.reset();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

base::Result<base::Process> startMockService(const std::string& address,
                                             const std::string& templateName,
                                             const std::string& busName,
                                             const std::optional<std::string>& parametersJson) {
  base::SpawnOptions options;
  options.argv = {"/usr/bin/python3", "-m", "dbusmock", "--session", "-t", templateName};
  if (parametersJson) {
    options.argv.push_back("-p");
    options.argv.push_back(*parametersJson);
  }
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("DBUS_SESSION_BUS_ADDRESS=")) env.emplace_back(*e);
  }
  env.push_back("DBUS_SESSION_BUS_ADDRESS=" + address);
  options.env = std::move(env);
  options.stderrMode = base::StdioMode::kInherit;
  options.killOnParentDeath = true;
  auto mock = base::Process::spawn(options);
  if (!mock) return base::fail(mock.error());

  auto connection = BusConnection::open(address);
  if (!connection) return base::fail(connection.error());
  auto deadline = std::chrono::steady_clock::now() + kMockStartWait;
  while (std::chrono::steady_clock::now() < deadline) {
    auto reply =
        connection->call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "NameHasOwner", g_variant_new("(s)", busName.c_str()), "(b)");
    if (!reply) return base::fail(reply.error());
    gboolean owned = FALSE;
    g_variant_get(*reply, "(b)", &owned);
    g_variant_unref(*reply);
    if (owned) return std::move(*mock);
    if (mock->waitFor(std::chrono::milliseconds(0))) {
      return base::fail("dbusmock " + templateName + " ended before owning " + busName);
    }
    std::this_thread::sleep_for(kPollPause);
  }
  return base::fail("dbusmock " + templateName + " did not own " + busName + " in time");
}

base::Status DbusSession::startMockTemplate(const std::string& templateName,
                                            const std::string& busName,
                                            const std::optional<std::string>& parametersJson) {
  auto mock = startMockService(address(), templateName, busName, parametersJson);
  if (!mock) return base::fail(mock.error());
  mocks_.push_back(std::move(*mock));
  return {};
}

base::Status DbusSession::emitMockSignal(const std::string& busName, const std::string& path,
                                         const std::string& interface, const std::string& name,
                                         const std::string& signature,
                                         const std::string& argsText) {
  GError* error = nullptr;
  GVariant* args =
      g_variant_parse(G_VARIANT_TYPE("av"), argsText.c_str(), nullptr, nullptr, &error);
  if (args == nullptr) return base::fail("parse " + argsText + ": " + takeMessage(error));
  auto connection = BusConnection::open(address());
  if (!connection) {
    g_variant_unref(args);
    return base::fail(connection.error());
  }
  auto reply = connection->call(
      busName.c_str(), path.c_str(), "org.freedesktop.DBus.Mock", "EmitSignal",
      g_variant_new("(sss@av)", interface.c_str(), name.c_str(), signature.c_str(), args), "()");
  g_variant_unref(args);  // parsed values are not floating: the call took its own reference
  if (!reply) return base::fail(reply.error());
  g_variant_unref(*reply);
  return {};
}

base::Result<std::vector<MockCall>> DbusSession::mockCalls(const std::string& busName,
                                                           const std::string& path,
                                                           const std::string& method) {
  auto connection = BusConnection::open(address());
  if (!connection) return base::fail(connection.error());
  auto reply = connection->call(busName.c_str(), path.c_str(), "org.freedesktop.DBus.Mock",
                                "GetMethodCalls", g_variant_new("(s)", method.c_str()), "(a(tav))");
  if (!reply) return base::fail(reply.error());
  std::vector<MockCall> calls;
  GVariant* list = g_variant_get_child_value(*reply, 0);
  for (gsize i = 0, n = g_variant_n_children(list); i < n; ++i) {
    GVariant* call = g_variant_get_child_value(list, i);
    GVariant* args = g_variant_get_child_value(call, 1);
    MockCall recorded;
    for (gsize j = 0, m = g_variant_n_children(args); j < m; ++j) {
      GVariant* boxed = g_variant_get_child_value(args, j);
      GVariant* value = g_variant_get_variant(boxed);
      recorded.args.push_back(argText(value));
      g_variant_unref(value);
      g_variant_unref(boxed);
    }
    calls.push_back(std::move(recorded));
    g_variant_unref(args);
    g_variant_unref(call);
  }
  g_variant_unref(list);
  g_variant_unref(*reply);
  return calls;
}

}  // namespace testing_peers
