#include "testing/tray_host.h"

#include <gio/gio.h>

#include <string_view>

namespace testing_peers {
namespace {

constexpr char kItemPath[] = "/StatusNotifierItem";
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kMenuPath[] = "/MenuBar";
constexpr char kMenuInterface[] = "com.canonical.dbusmenu";
constexpr int kHostCallTimeoutMs = 10'000;

GDBusConnection* conn(void* c) { return static_cast<GDBusConnection*>(c); }

// The reply (owned by the caller), or null with the error's text in `failure`.
GVariant* call(void* c, const std::string& dest, const char* path, const char* iface,
               const char* method, GVariant* params, std::string* failure = nullptr) {
  if (c == nullptr) {
    g_variant_unref(g_variant_ref_sink(params));
    if (failure != nullptr) *failure = "not connected";
    return nullptr;
  }
  GError* error = nullptr;
  GVariant* reply =
      g_dbus_connection_call_sync(conn(c), dest.c_str(), path, iface, method, params, nullptr,
                                  G_DBUS_CALL_FLAGS_NONE, kHostCallTimeoutMs, nullptr, &error);
  if (reply == nullptr && failure != nullptr) *failure = error->message;
  g_clear_error(&error);
  return reply;
}

GVariant* property(void* c, const std::string& dest, const char* name) {
  GVariant* reply = call(c, dest, kItemPath, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", kItemInterface, name));
  if (reply == nullptr) return nullptr;
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  g_variant_unref(reply);
  return value;
}

std::string done(GVariant* reply, const std::string& failure) {
  if (reply != nullptr) g_variant_unref(reply);
  return failure;
}

}  // namespace

TrayHost::TrayHost(const std::string& busAddress) {
  c_ = g_dbus_connection_new_for_address_sync(
      busAddress.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

TrayHost::~TrayHost() {
  if (c_ != nullptr) {
    g_dbus_connection_close_sync(conn(c_), nullptr, nullptr);
    g_object_unref(conn(c_));
  }
}

bool TrayHost::hasOwner(const std::string& name) {
  GVariant* reply =
      call(c_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
           "NameHasOwner", g_variant_new("(s)", name.c_str()));
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned;
}

TrayHost::MenuView TrayHost::menu(const std::string& item) {
  MenuView view;
  const char* all[] = {nullptr};
  GVariant* reply =
      call(c_, item, kMenuPath, kMenuInterface, "GetLayout", g_variant_new("(ii^as)", 0, -1, all));
  if (reply == nullptr) return view;
  GVariant* root = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &view.revision, &root);
  GVariant* children = g_variant_get_child_value(root, 2);
  for (gsize i = 0, n = g_variant_n_children(children); i < n; ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    gint32 id = 0;
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}av)", &id, &props, nullptr);
    const char* text = nullptr;
    const char* type = nullptr;
    std::string shown;
    if (g_variant_lookup(props, "type", "&s", &type) && std::string_view(type) == "separator") {
      shown = "-";
    } else if (g_variant_lookup(props, "label", "&s", &text)) {
      shown = text;
    }
    view.items.emplace_back(id, shown);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(root);
  g_variant_unref(reply);
  return view;
}

std::string TrayHost::tooltipTitle(const std::string& item) {
  GVariant* tip = property(c_, item, "ToolTip");
  if (tip == nullptr) return "<none>";
  const char* title = nullptr;
  g_variant_get(tip, "(&sa(iiay)&s&s)", nullptr, nullptr, &title, nullptr);
  std::string out = title;
  g_variant_unref(tip);
  return out;
}

std::string TrayHost::menuPath(const std::string& item) {
  GVariant* path = property(c_, item, "Menu");
  if (path == nullptr) return {};
  std::string out = g_variant_get_string(path, nullptr);
  g_variant_unref(path);
  return out;
}

std::vector<TrayHost::Pixmap> TrayHost::iconPixmaps(const std::string& item) {
  std::vector<Pixmap> out;
  GVariant* pixmaps = property(c_, item, "IconPixmap");
  if (pixmaps == nullptr) return out;
  for (gsize i = 0, n = g_variant_n_children(pixmaps); i < n; ++i) {
    Pixmap p;
    GVariant* bytes = nullptr;
    g_variant_get_child(pixmaps, i, "(ii@ay)", &p.width, &p.height, &bytes);
    p.bytes = g_variant_n_children(bytes);
    g_variant_unref(bytes);
    out.push_back(p);
  }
  g_variant_unref(pixmaps);
  return out;
}

std::string TrayHost::event(const std::string& item, int id, const std::string& name) {
  std::string failure;
  GVariant* reply =
      call(c_, item, kMenuPath, kMenuInterface, "Event",
           g_variant_new("(isvu)", id, name.c_str(), g_variant_new_int32(0), guint32{0}), &failure);
  return done(reply, failure);
}

std::string TrayHost::activate(const std::string& item) {
  std::string failure;
  GVariant* reply = call(c_, item, kItemPath, kItemInterface, "Activate",
                         g_variant_new("(ii)", 10, 20), &failure);
  return done(reply, failure);
}

std::string TrayHost::secondaryActivate(const std::string& item) {
  std::string failure;
  GVariant* reply = call(c_, item, kItemPath, kItemInterface, "SecondaryActivate",
                         g_variant_new("(ii)", 10, 20), &failure);
  return done(reply, failure);
}

}  // namespace testing_peers
