#include "rizodiv/screen/x11/logind_lock.h"

#include <gio/gio.h>
#include <unistd.h>

#include <string_view>

#include "platform/bus_text.h"

namespace rizodiv::screen {
namespace {

constexpr char kLogin1[] = "org.freedesktop.login1";
constexpr char kManagerPath[] = "/org/freedesktop/login1";
constexpr char kManager[] = "org.freedesktop.login1.Manager";
constexpr char kSession[] = "org.freedesktop.login1.Session";
constexpr int kCallTimeoutMs = 2000;

constexpr char kProperties[] = "org.freedesktop.DBus.Properties";
constexpr char kBus[] = "org.freedesktop.DBus";

GDBusConnection* conn(void* p) { return static_cast<GDBusConnection*>(p); }

}  // namespace

struct logindLock::cache {
  std::mutex mu;  // guards every field below
  // Alive while `valid`: the connection is let go only after clearing it.
  GDBusConnection* connection = nullptr;
  std::string owner;
  std::string sessionPath;
  // Raised by every signal about the session, so a fill that overlapped one
  // is not kept.
  uint64_t seen = 0;
  uint64_t reads = 0;
  bool valid = false;
  // logind left the bus: the watch must start again with its new name.
  bool ownerChanged = false;
  state kept;
};

namespace {

void applyProperties(logindLock::cache& c, bool session, GVariant* body) {
  const char* iface = nullptr;
  GVariant* changed = nullptr;
  GVariant* invalidated = nullptr;
  g_variant_get(body, "(&s@a{sv}@as)", &iface, &changed, &invalidated);
  if (!session && std::string_view(iface) == kManager) {
    gboolean b = FALSE;
    if (g_variant_lookup(changed, "PreparingForSleep", "b", &b)) c.kept.preparingForSleep = b;
    if (g_variant_n_children(invalidated) > 0) c.valid = false;
    ++c.seen;
  } else if (session && std::string_view(iface) == kSession) {
    gboolean b = FALSE;
    if (g_variant_lookup(changed, "LockedHint", "b", &b)) c.kept.lockedHint = b;
    if (g_variant_lookup(changed, "Active", "b", &b)) c.kept.active = b;
    // A property named without its value: ask again next time.
    if (g_variant_n_children(invalidated) > 0) c.valid = false;
    ++c.seen;
  }
  g_variant_unref(changed);
  g_variant_unref(invalidated);
}

// Runs on the bus's worker thread for every incoming message: it only looks at
// logind's signals about this session and never waits for a call.
GDBusMessage* onMessage(GDBusConnection*, GDBusMessage* message, gboolean incoming,
                        gpointer data) {
  const auto sig = platform::incomingSignal(message, incoming);
  if (!sig) return message;
  auto& c = **static_cast<std::shared_ptr<logindLock::cache>*>(data);
  const std::string_view from = sig->sender, at = sig->path, in = sig->iface, what = sig->member;
  GVariant* body = sig->body;
  std::lock_guard lock(c.mu);
  if (from == kBus && in == kBus && what == "NameOwnerChanged" &&
      g_variant_is_of_type(body, G_VARIANT_TYPE("(sss)"))) {
    const char* name = nullptr;
    g_variant_get_child(body, 0, "&s", &name);
    if (std::string_view(name) == kLogin1) {
      c.valid = false;
      c.ownerChanged = true;
      ++c.seen;
    }
    return message;
  }
  // Only logind itself speaks for the session; anyone else's signal is ignored.
  if (c.owner.empty() || from != c.owner) return message;
  if ((at == c.sessionPath || at == kManagerPath) && in == kProperties &&
      what == "PropertiesChanged" && g_variant_is_of_type(body, G_VARIANT_TYPE("(sa{sv}as)"))) {
    applyProperties(c, at == c.sessionPath, body);
  } else if (at == kManagerPath && in == kManager && what == "PrepareForSleep" &&
             g_variant_is_of_type(body, G_VARIANT_TYPE("(b)"))) {
    gboolean sleeping = FALSE;
    g_variant_get(body, "(b)", &sleeping);
    c.kept.preparingForSleep = sleeping;
    ++c.seen;
  }
  return message;
}

void freeCacheRef(gpointer data) { delete static_cast<std::shared_ptr<logindLock::cache>*>(data); }

}  // namespace

logindLock::logindLock(std::string busAddress, std::string sessionID)
    : busAddress_(std::move(busAddress)),
      sessionID_(std::move(sessionID)),
      cache_(std::make_shared<cache>()) {}

logindLock::~logindLock() {
  std::lock_guard lock(mu_);
  dropLocked();
}

void logindLock::dropLocked() {
  {
    std::lock_guard lock(cache_->mu);
    cache_->valid = false;
    cache_->ownerChanged = false;
    cache_->connection = nullptr;
    cache_->owner.clear();
    cache_->sessionPath.clear();
  }
  if (connection_ != nullptr && filterID_ != 0) {
    g_dbus_connection_remove_filter(conn(connection_), filterID_);
  }
  filterID_ = 0;
  owner_.clear();
  if (connection_ != nullptr) g_object_unref(conn(connection_));
  connection_ = nullptr;
  sessionPath_.clear();
}

// Asks the bus for logind's signals about the session. False when they cannot
// be had; the answers are then asked for every time.
bool logindLock::watchLocked() {
  if (filterID_ != 0) return true;
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      conn(connection_), kBus, "/org/freedesktop/DBus", kBus, "GetNameOwner",
      g_variant_new("(s)", kLogin1), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE,
      kCallTimeoutMs, nullptr, &error);
  if (reply == nullptr) {
    g_clear_error(&error);
    return false;
  }
  const char* owner = nullptr;
  g_variant_get(reply, "(&s)", &owner);
  owner_ = owner;
  g_variant_unref(reply);
  const std::string rules[] = {
      "type='signal',sender='" + owner_ + "',interface='" + kProperties +
          "',member='PropertiesChanged',path='" + sessionPath_ + "',arg0='" + kSession + "'",
      "type='signal',sender='" + owner_ + "',interface='" + kProperties +
          "',member='PropertiesChanged',path='" + kManagerPath + "',arg0='" + kManager + "'",
      "type='signal',sender='" + owner_ + "',interface='" + kManager +
          "',member='PrepareForSleep',path='" + kManagerPath + "'",
      std::string("type='signal',sender='") + kBus + "',interface='" + kBus +
          "',member='NameOwnerChanged',arg0='" + kLogin1 + "'",
  };
  {
    std::lock_guard lock(cache_->mu);
    cache_->connection = conn(connection_);
    cache_->owner = owner_;
    cache_->sessionPath = sessionPath_;
    cache_->ownerChanged = false;
  }
  filterID_ = g_dbus_connection_add_filter(
      conn(connection_), onMessage, new std::shared_ptr<cache>(cache_), freeCacheRef);
  // A match rule is in force before any later call of this connection is
  // answered, since the bus handles one sender's messages in order.
  for (const std::string& rule : rules) {
    GVariant* added = g_dbus_connection_call_sync(
        conn(connection_), kBus, "/org/freedesktop/DBus", kBus, "AddMatch",
        g_variant_new("(s)", rule.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs,
        nullptr, &error);
    if (added == nullptr) {
      g_clear_error(&error);
      g_dbus_connection_remove_filter(conn(connection_), filterID_);
      filterID_ = 0;
      return false;
    }
    g_variant_unref(added);
  }
  return true;
}

bool logindLock::locked() {
  const state s = probe();
  return !s.answered || s.lockedHint || !s.active;
}

uint64_t logindLock::directReads() {
  std::lock_guard lock(cache_->mu);
  return cache_->reads;
}

logindLock::state logindLock::probe() {
  {
    std::lock_guard lock(cache_->mu);
    // A closed connection hears no more signals; the kept answer may be stale.
    if (cache_->valid && !g_dbus_connection_is_closed(cache_->connection)) return cache_->kept;
  }
  std::lock_guard lock(mu_);
  const state unknown;
  GError* error = nullptr;
  bool stale = connection_ != nullptr && g_dbus_connection_is_closed(conn(connection_));
  {
    std::lock_guard cached(cache_->mu);
    stale = stale || cache_->ownerChanged;
  }
  if (stale) dropLocked();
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
  const bool watched = watchLocked();
  uint64_t seen = 0;
  {
    std::lock_guard cached(cache_->mu);
    seen = cache_->seen;
    ++cache_->reads;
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
  } else {
    GVariant* boxed = nullptr;
    g_variant_get(sleep, "(v)", &boxed);
    if (boxed != nullptr && g_variant_is_of_type(boxed, G_VARIANT_TYPE_BOOLEAN)) {
      s.preparingForSleep = g_variant_get_boolean(boxed);
    }
    if (boxed != nullptr) g_variant_unref(boxed);
    g_variant_unref(sleep);
  }
  // Kept only when no signal came while asking: that one may be newer.
  std::lock_guard cached(cache_->mu);
  if (watched && cache_->seen == seen && !cache_->ownerChanged) {
    cache_->kept = s;
    cache_->valid = true;
  }
  return s;
}

}  // namespace rizodiv::screen
