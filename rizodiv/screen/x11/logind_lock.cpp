#include "rizodiv/screen/x11/logind_lock.h"

#include <gio/gio.h>
#include <unistd.h>

namespace rizodiv::screen {
namespace {

constexpr char kLogin1[] = "org.freedesktop.login1";
constexpr char kManagerPath[] = "/org/freedesktop/login1";
constexpr char kManager[] = "org.freedesktop.login1.Manager";
constexpr char kSession[] = "org.freedesktop.login1.Session";
constexpr int kCallTimeoutMs = 2000;

GDBusConnection* conn(void* p) { return static_cast<GDBusConnection*>(p); }

}  // namespace

logindLock::logindLock(std::string busAddress, std::string sessionID)
    : busAddress_(std::move(busAddress)), sessionID_(std::move(sessionID)) {}

logindLock::~logindLock() {
  std::lock_guard lock(mu_);
  dropLocked();
}

void logindLock::dropLocked() {
  if (connection_ != nullptr) g_object_unref(conn(connection_));
  connection_ = nullptr;
  sessionPath_.clear();
}

bool logindLock::locked() {
  const state s = probe();
  return !s.answered || s.lockedHint || !s.active;
}

logindLock::state logindLock::probe() {
  std::lock_guard lock(mu_);
  const state unknown;
  GError* error = nullptr;
  if (connection_ == nullptr) {
    GDBusConnection* c =
        busAddress_.empty()
            ? g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error)
            : g_dbus_connection_new_for_address_sync(
                  busAddress_.c_str(),
                  static_cast<GDBusConnectionFlags>(
                      G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                      G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                  nullptr, nullptr, &error);
    if (c == nullptr) {
      g_clear_error(&error);
      return unknown;
    }
    connection_ = c;
  }
  if (sessionPath_.empty()) {
    GVariant* reply =
        sessionID_.empty()
            ? g_dbus_connection_call_sync(conn(connection_), kLogin1, kManagerPath, kManager,
                                          "GetSessionByPID",
                                          g_variant_new("(u)", static_cast<guint32>(::getpid())),
                                          G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
                                          kCallTimeoutMs, nullptr, &error)
            : g_dbus_connection_call_sync(conn(connection_), kLogin1, kManagerPath, kManager,
                                          "GetSession", g_variant_new("(s)", sessionID_.c_str()),
                                          G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE,
                                          kCallTimeoutMs, nullptr, &error);
    if (reply == nullptr) {
      g_clear_error(&error);
      dropLocked();
      return unknown;
    }
    const char* path = nullptr;
    g_variant_get(reply, "(&o)", &path);
    sessionPath_ = path;
    g_variant_unref(reply);
  }
  GVariant* reply = g_dbus_connection_call_sync(
      conn(connection_), kLogin1, sessionPath_.c_str(), "org.freedesktop.DBus.Properties",
      "GetAll", g_variant_new("(s)", kSession), G_VARIANT_TYPE("(a{sv})"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (reply == nullptr) {
    g_clear_error(&error);
    dropLocked();
    return unknown;
  }
  GVariant* props = g_variant_get_child_value(reply, 0);
  gboolean lockedHint = TRUE;
  gboolean active = FALSE;
  bool haveLocked = g_variant_lookup(props, "LockedHint", "b", &lockedHint);
  bool haveActive = g_variant_lookup(props, "Active", "b", &active);
  g_variant_unref(props);
  g_variant_unref(reply);
  if (!haveLocked || !haveActive) return unknown;
  state s;
  s.answered = true;
  s.lockedHint = lockedHint;
  s.active = active;
  // Optional: a logind without the property never reports sleep this way.
  GVariant* sleep = g_dbus_connection_call_sync(
      conn(connection_), kLogin1, kManagerPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kManager, "PreparingForSleep"), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (sleep == nullptr) {
    g_clear_error(&error);
    return s;
  }
  GVariant* boxed = nullptr;
  g_variant_get(sleep, "(v)", &boxed);
  if (boxed != nullptr && g_variant_is_of_type(boxed, G_VARIANT_TYPE_BOOLEAN)) {
    s.preparingForSleep = g_variant_get_boolean(boxed);
  }
  if (boxed != nullptr) g_variant_unref(boxed);
  g_variant_unref(sleep);
  return s;
}

}  // namespace rizodiv::screen
