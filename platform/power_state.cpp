#include "platform/power_state.h"

#include <gio/gio.h>

#include <mutex>
#include <string_view>

#include "platform/bus_text.h"

namespace platform {
namespace {

constexpr int kPowerCallTimeoutMs = 2000;
constexpr char kBus[] = "org.freedesktop.DBus";
constexpr char kBusPath[] = "/org/freedesktop/DBus";
constexpr char kProperties[] = "org.freedesktop.DBus.Properties";
constexpr char kUPower[] = "org.freedesktop.UPower";
constexpr char kUPowerPath[] = "/org/freedesktop/UPower";
constexpr char kNetworkManager[] = "org.freedesktop.NetworkManager";
constexpr char kNetworkManagerPath[] = "/org/freedesktop/NetworkManager";
constexpr char kLogin1[] = "org.freedesktop.login1";
constexpr char kLogin1Path[] = "/org/freedesktop/login1";
constexpr char kLogin1Manager[] = "org.freedesktop.login1.Manager";
// NetworkManager's metered values "yes" and "guess-yes".
constexpr guint32 kMeteredYes = 1;
constexpr guint32 kMeteredGuessYes = 3;

// A connection of its own to the system bus (the address the environment
// names, else the standard one); null when there is none.
GDBusConnection* systemBus() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (address == nullptr) {
    g_clear_error(&error);
    return nullptr;
  }
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (c == nullptr) g_clear_error(&error);
  return c;
}

// One property of a service's object; null when it cannot be had. The caller
// unrefs it.
GVariant* property(const char* service, const char* path, const char* iface, const char* name) {
  GDBusConnection* c = systemBus();
  if (c == nullptr) return nullptr;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      c, service, path, kProperties, "Get", g_variant_new("(ss)", iface, name),
      G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kPowerCallTimeoutMs, nullptr, &error);
  g_object_unref(c);
  if (reply == nullptr) {
    g_clear_error(&error);
    return nullptr;
  }
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

}  // namespace

PowerReading onBattery() {
  GVariant* v = property(kUPower, kUPowerPath, kUPower, "OnBattery");
  if (v == nullptr) return {};
  PowerReading r;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_BOOLEAN)) {
    r.value = g_variant_get_boolean(v);
    r.known = true;
  }
  g_variant_unref(v);
  return r;
}

PowerReading networkLimited() {
  GVariant* v = property(kNetworkManager, kNetworkManagerPath, kNetworkManager, "Metered");
  if (v == nullptr) return {};
  PowerReading r;
  if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) {
    const guint32 metered = g_variant_get_uint32(v);
    r.value = metered == kMeteredYes || metered == kMeteredGuessYes;
    r.known = true;
  }
  g_variant_unref(v);
  return r;
}

struct SleepWatch::state {
  std::mutex mu;  // guards onResume
  std::function<void()> onResume;
  std::string owner;
  GDBusConnection* connection = nullptr;
  guint filter = 0;
};

namespace {

// Runs on the bus's worker thread for every incoming message; only logind's
// PrepareForSleep(false) from logind itself counts.
GDBusMessage* onMessage(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                        gpointer data) {
  const auto sig = incomingSignal(message, incoming);
  if (!sig || !g_variant_is_of_type(sig->body, G_VARIANT_TYPE("(b)"))) return message;
  auto& s = **static_cast<std::shared_ptr<SleepWatch::state>*>(data);
  if (s.owner != sig->sender || sig->path != kLogin1Path || sig->iface != kLogin1Manager ||
      sig->member != "PrepareForSleep") {
    return message;
  }
  GVariant* body = sig->body;
  gboolean sleeping = TRUE;
  g_variant_get(body, "(b)", &sleeping);
  if (sleeping) return message;
  std::lock_guard lock(s.mu);
  if (s.onResume) s.onResume();
  return message;
}

void freeStateRef(gpointer data) { delete static_cast<std::shared_ptr<SleepWatch::state>*>(data); }

}  // namespace

SleepWatch::SleepWatch(std::function<void()> onResume) : state_(std::make_shared<state>()) {
  state_->onResume = std::move(onResume);
  GDBusConnection* c = systemBus();
  if (c == nullptr) return;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      c, kBus, kBusPath, kBus, "GetNameOwner", g_variant_new("(s)", kLogin1), G_VARIANT_TYPE("(s)"),
      G_DBUS_CALL_FLAGS_NONE, kPowerCallTimeoutMs, nullptr, &error);
  if (reply == nullptr) {
    g_clear_error(&error);
    g_object_unref(c);
    return;
  }
  const char* owner = nullptr;
  g_variant_get(reply, "(&s)", &owner);
  state_->owner = owner;
  g_variant_unref(reply);
  state_->connection = c;
  state_->filter =
      g_dbus_connection_add_filter(c, onMessage, new std::shared_ptr<state>(state_), freeStateRef);
  const std::string rule = "type='signal',sender='" + state_->owner + "',interface='" +
                           kLogin1Manager + "',member='PrepareForSleep',path='" + kLogin1Path + "'";
  GVariant* added = g_dbus_connection_call_sync(
      c, kBus, kBusPath, kBus, "AddMatch", g_variant_new("(s)", rule.c_str()), nullptr,
      G_DBUS_CALL_FLAGS_NONE, kPowerCallTimeoutMs, nullptr, &error);
  if (added == nullptr) {
    g_clear_error(&error);
    g_dbus_connection_remove_filter(c, state_->filter);
    state_->filter = 0;
    return;
  }
  g_variant_unref(added);
}

SleepWatch::~SleepWatch() {
  {
    std::lock_guard lock(state_->mu);
    state_->onResume = nullptr;
  }
  if (state_->connection == nullptr) return;
  if (state_->filter != 0) g_dbus_connection_remove_filter(state_->connection, state_->filter);
  g_dbus_connection_close_sync(state_->connection, nullptr, nullptr);
  g_object_unref(state_->connection);
}

bool SleepWatch::watching() const { return state_->filter != 0; }

}  // namespace platform
