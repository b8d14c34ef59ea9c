#include "platform/notifier.h"

#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <string_view>
#include <utility>

#include "base/log.h"
#include "platform/bus_text.h"

namespace platform {
namespace {

constexpr char kService[] = "org.freedesktop.Notifications";
constexpr char kObjectPath[] = "/org/freedesktop/Notifications";
constexpr char kInterface[] = "org.freedesktop.Notifications";
constexpr char kBodyMarkupCapability[] = "body-markup";
// Long enough for a desktop that starts its notification server on the first
// call; a hung server costs the notifying task no more than this.
constexpr int kCallTimeoutMs = 10'000;

// Servers with the body-markup capability read the body as markup; escaping keeps
// "<" and "&" in a body from hiding text or spoiling the whole notice.
std::string escapeMarkup(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string sessionBusAddress() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address != nullptr && *address != '\0') return address;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || runtime[0] != '/') return {};
  std::string socket = std::string(runtime) + "/bus";
  struct stat st {};
  if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return {};
  // The path goes into an address, where ",", ";" and "=" separate fields.
  gchar* escaped = g_dbus_address_escape_value(socket.c_str());
  std::string result = std::string("unix:path=") + escaped;
  g_free(escaped);
  return result;
}

std::vector<std::string> desktopChildEnvironment() {
  const std::string address = sessionBusAddress();
  const bool none = address.empty() || address.starts_with("autolaunch:");
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    std::string_view text(*entry);
    if (none && text.starts_with("DBUS_SESSION_BUS_ADDRESS=")) continue;
    env.emplace_back(text);
  }
  if (none) env.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + kNoSessionBus);
  return env;
}

struct DesktopNotifier::State {
  std::mutex mu;  // guards every member below; held for a whole notice
  GDBusConnection* connection = nullptr;
  // Whether the server reads bodies as markup; known once asked on this connection.
  bool capabilitiesKnown = false;
  bool bodyMarkup = false;

  ~State() { dropConnection(); }

  void dropConnection() {
    if (connection != nullptr) g_object_unref(connection);
    connection = nullptr;
    capabilitiesKnown = false;
    bodyMarkup = false;
  }

  base::Status connect(const std::string& configured) {
    if (connection != nullptr && !g_dbus_connection_is_closed(connection)) return {};
    dropConnection();
    std::string address = configured.empty() ? sessionBusAddress() : configured;
    if (address.empty()) return base::fail("no session bus");
    GError* error = nullptr;
    connection = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (connection == nullptr)
      return base::fail("connect to the session bus: " + takeMessage(error));
    g_dbus_connection_set_exit_on_close(connection, FALSE);
    return {};
  }

  void learnCapabilities() {
    if (capabilitiesKnown) return;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection, kService, kObjectPath, kInterface, "GetCapabilities", nullptr,
        G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    // Unanswered: send the body as it is and ask again with the next notice.
    if (reply == nullptr) {
      g_clear_error(&error);
      return;
    }
    GVariantIter* caps = nullptr;
    g_variant_get(reply, "(as)", &caps);
    const gchar* cap = nullptr;
    while (g_variant_iter_loop(caps, "&s", &cap)) {
      if (std::string_view(cap) == kBodyMarkupCapability) bodyMarkup = true;
    }
    g_variant_iter_free(caps);
    g_variant_unref(reply);
    capabilitiesKnown = true;
  }

  base::Status show(const std::string& title, const std::string& body) {
    learnCapabilities();
    std::string summary = busText(title);
    std::string text = busText(body);
    if (bodyMarkup) text = escapeMarkup(text);
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    GVariant* params = g_variant_new("(susssasa{sv}i)", kNotificationAppName, guint32{0},
                                     kNotificationIcon, summary.c_str(), text.c_str(), &actions,
                                     &hints, gint32{kNotificationExpireMs});
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        connection, kService, kObjectPath, kInterface, "Notify", params, G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (reply == nullptr) return base::fail("Notify: " + takeMessage(error));
    g_variant_unref(reply);
    return {};
  }
};

DesktopNotifier::DesktopNotifier(std::string busAddress)
    : busAddress_(std::move(busAddress)), state_(std::make_unique<State>()) {}

DesktopNotifier::~DesktopNotifier() = default;

base::Status DesktopNotifier::notify(const std::string& title, const std::string& body) {
  base::Status shown;
  {
    std::lock_guard lock(state_->mu);
    shown = state_->connect(busAddress_);
    if (shown) shown = state_->show(title, body);
  }
  if (!shown) base::logf("notification: %q", title);
  return shown;
}

}  // namespace platform
