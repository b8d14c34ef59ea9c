#include "platform/status_tray.h"

#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

#include "base/log.h"
#include "platform/bus_text.h"
#include "platform/notifier.h"

namespace platform {
namespace {

constexpr char kWatcherName[] = "org.kde.StatusNotifierWatcher";
constexpr char kWatcherPath[] = "/StatusNotifierWatcher";
constexpr char kItemInterface[] = "org.kde.StatusNotifierItem";
constexpr char kItemPath[] = "/StatusNotifierItem";
constexpr char kMenuInterface[] = "com.canonical.dbusmenu";
constexpr char kMenuPath[] = "/MenuBar";
constexpr int kTrayCallTimeoutMs = 10'000;
// The separator between Open and Quit; never chosen.
constexpr int kSeparatorItem = 3;

constexpr char kIntrospection[] = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated">
      <arg name="revision" type="u"/>
      <arg name="parent" type="i"/>
    </signal>
    <signal name="ItemActivationRequested">
      <arg name="id" type="i"/>
      <arg name="timestamp" type="u"/>
    </signal>
  </interface>
</node>)xml";

// In menu labels "_" marks the access key; a literal one is doubled.
std::string menuLabel(const std::string& text) {
  std::string out;
  for (char c : busText(text)) {
    out += c;
    if (c == '_') out += '_';
  }
  return out;
}

GDBusNodeInfo* nodeInfo() {
  static GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  return info;
}

// Tray numbers in this process, so that two trays (tests) own distinct names.
std::atomic<int> trayCounter{0};

}  // namespace

struct StatusTray::State {
  StatusTrayOptions options;
  std::string busName;
  GMainContext* context = nullptr;
  GMainLoop* loop = nullptr;
  GDBusConnection* connection = nullptr;
  GCancellable* cancellable = nullptr;
  guint itemRegistration = 0;
  guint menuRegistration = 0;
  guint watch = 0;
  std::thread thread;

  mutable std::mutex mu;  // guards `texts`
  TrayTexts texts;
  std::atomic<uint32_t> revision{1};
  std::atomic<bool> registered{false};
  // Touched only on the tray thread.
  uint64_t watcherGeneration = 0;
  bool saidNoWatcher = false;

  ~State() {
    if (connection != nullptr) g_object_unref(connection);
    if (cancellable != nullptr) g_object_unref(cancellable);
    if (loop != nullptr) g_main_loop_unref(loop);
    if (context != nullptr) g_main_context_unref(context);
  }

  TrayTexts currentTexts() const {
    std::lock_guard lock(mu);
    return texts;
  }

  // --- The item ---

  GVariant* pixmaps(bool withIcon) const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a(iiay)"));
    const TrayPixmap& icon = options.icon;
    if (withIcon && icon.width > 0 && icon.height > 0 &&
        icon.argb.size() == static_cast<size_t>(icon.width) * icon.height * 4) {
      GVariant* bytes =
          g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, icon.argb.data(), icon.argb.size(), 1);
      g_variant_builder_add(&b, "(ii@ay)", icon.width, icon.height, bytes);
    }
    return g_variant_builder_end(&b);
  }

  GVariant* itemProperty(std::string_view name) const {
    if (name == "Category") return g_variant_new_string("ApplicationStatus");
    if (name == "Id") return g_variant_new_string(options.id.c_str());
    if (name == "Title") return g_variant_new_string(busText(currentTexts().title).c_str());
    if (name == "Status") return g_variant_new_string("Active");
    if (name == "WindowId") return g_variant_new_int32(0);
    if (name == "IconName") {
      bool pixmap = options.icon.width > 0;
      return g_variant_new_string(pixmap ? "" : options.iconName.c_str());
    }
    if (name == "IconPixmap") return pixmaps(true);
    if (name == "OverlayIconPixmap" || name == "AttentionIconPixmap") return pixmaps(false);
    if (name == "OverlayIconName" || name == "AttentionIconName" || name == "AttentionMovieName")
      return g_variant_new_string("");
    if (name == "ToolTip") {
      std::string title = busText(currentTexts().title);
      return g_variant_new("(s@a(iiay)ss)", "", pixmaps(false), title.c_str(), "");
    }
    if (name == "ItemIsMenu") return g_variant_new_boolean(FALSE);
    if (name == "Menu") return g_variant_new_object_path(kMenuPath);
    return nullptr;
  }

  void itemCall(const std::string_view method, GDBusMethodInvocation* invocation) {
    // A left click; the right click opens the exported menu in the host itself.
    if (method == "Activate") chosen(kTrayItemOpen);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  void chosen(int item) {
    if (options.onItem) options.onItem(item);
  }

  // --- The menu ---

  static bool wanted(GVariant* names, const char* name) {
    if (names == nullptr || g_variant_n_children(names) == 0) return true;
    for (gsize i = 0, n = g_variant_n_children(names); i < n; ++i) {
      const char* s = nullptr;
      g_variant_get_child(names, i, "&s", &s);
      if (std::string_view(s) == name) return true;
    }
    return false;
  }

  static bool knownItem(int id) {
    return id == 0 || id == kTrayItemOpen || id == kTrayItemQuit || id == kSeparatorItem;
  }

  GVariant* menuProperties(int id, GVariant* names) const {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
    auto add = [&](const char* key, GVariant* value) {
      if (wanted(names, key)) {
        g_variant_builder_add(&b, "{sv}", key, value);
      } else {
        g_variant_unref(g_variant_ref_sink(value));
      }
    };
    if (id == 0) {
      add("children-display", g_variant_new_string("submenu"));
    } else if (id == kSeparatorItem) {
      add("type", g_variant_new_string("separator"));
    } else {
      TrayTexts t = currentTexts();
      add("label", g_variant_new_string(menuLabel(id == kTrayItemQuit ? t.quit : t.open).c_str()));
      add("enabled", g_variant_new_boolean(TRUE));
      add("visible", g_variant_new_boolean(TRUE));
    }
    return g_variant_builder_end(&b);
  }

  GVariant* layout(int id, int depth, GVariant* names) const {
    GVariantBuilder children;
    g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
    if (id == 0 && depth != 0) {
      for (int child : {kTrayItemOpen, kSeparatorItem, kTrayItemQuit}) {
        g_variant_builder_add(&children, "v", layout(child, depth - 1, names));
      }
    }
    return g_variant_new("(i@a{sv}av)", id, menuProperties(id, names), &children);
  }

  void menuCall(std::string_view method, GVariant* params, GDBusMethodInvocation* invocation) {
    if (method == "GetLayout") {
      gint32 parent = 0, depth = 0;
      GVariant* names = nullptr;
      g_variant_get(params, "(ii@as)", &parent, &depth, &names);
      if (!knownItem(parent)) {
        g_variant_unref(names);
        return unknownItem(invocation, parent);
      }
      GVariant* tree = layout(parent, depth, names);
      g_variant_unref(names);
      g_dbus_method_invocation_return_value(invocation,
                                            g_variant_new("(u@(ia{sv}av))", revision.load(), tree));
    } else if (method == "GetGroupProperties") {
      GVariant* ids = nullptr;
      GVariant* names = nullptr;
      g_variant_get(params, "(@ai@as)", &ids, &names);
      GVariantBuilder b;
      g_variant_builder_init(&b, G_VARIANT_TYPE("a(ia{sv})"));
      for (gsize i = 0, n = g_variant_n_children(ids); i < n; ++i) {
        gint32 id = 0;
        g_variant_get_child(ids, i, "i", &id);
        if (knownItem(id)) g_variant_builder_add(&b, "(i@a{sv})", id, menuProperties(id, names));
      }
      g_variant_unref(ids);
      g_variant_unref(names);
      g_dbus_method_invocation_return_value(
          invocation, g_variant_new("(@a(ia{sv}))", g_variant_builder_end(&b)));
    } else if (method == "GetProperty") {
      gint32 id = 0;
      const char* name = nullptr;
      g_variant_get(params, "(i&s)", &id, &name);
      if (!knownItem(id)) return unknownItem(invocation, id);
      GVariant* props = menuProperties(id, nullptr);
      GVariant* value = g_variant_lookup_value(props, name, nullptr);
      g_variant_unref(g_variant_ref_sink(props));
      if (value == nullptr) {
        return g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR,
                                                     G_DBUS_ERROR_INVALID_ARGS,
                                                     "item %d has no property %s", id, name);
      }
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
      g_variant_unref(value);
    } else if (method == "Event") {
      gint32 id = 0;
      const char* event = nullptr;
      g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
      if (!knownItem(id)) return unknownItem(invocation, id);
      menuEvent(id, event);
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (method == "EventGroup") {
      GVariantIter* events = nullptr;
      g_variant_get(params, "(a(isvu))", &events);
      GVariantBuilder errors;
      g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
      gint32 id = 0;
      const char* event = nullptr;
      while (g_variant_iter_loop(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
        if (knownItem(id)) {
          menuEvent(id, event);
        } else {
          g_variant_builder_add(&errors, "i", id);
        }
      }
      g_variant_iter_free(events);
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
    } else if (method == "AboutToShow") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
    } else if (method == "AboutToShowGroup") {
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(aiai)", nullptr, nullptr));
    } else {
      g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                            "no method %s", std::string(method).c_str());
    }
  }

  static void unknownItem(GDBusMethodInvocation* invocation, int id) {
    g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                          "no menu item %d", id);
  }

  void menuEvent(int id, std::string_view event) {
    if (event == "clicked" && (id == kTrayItemOpen || id == kTrayItemQuit)) chosen(id);
  }

  static GVariant* menuProperty(std::string_view name) {
    if (name == "Version") return g_variant_new_uint32(3);
    if (name == "TextDirection") return g_variant_new_string("ltr");
    if (name == "Status") return g_variant_new_string("normal");
    if (name == "IconThemePath") return g_variant_new_strv(nullptr, 0);
    return nullptr;
  }

  // --- The watcher ---

  struct Registration {
    State* state;
    uint64_t generation;
  };

  void watcherAppeared() {
    registered = false;
    ++watcherGeneration;
    auto* reg = new Registration{this, watcherGeneration};
    g_dbus_connection_call(connection, kWatcherName, kWatcherPath, kWatcherName,
                           "RegisterStatusNotifierItem", g_variant_new("(s)", busName.c_str()),
                           nullptr, G_DBUS_CALL_FLAGS_NONE, kTrayCallTimeoutMs, cancellable,
                           &State::registerDone, reg);
  }

  static void registerDone(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Registration> reg(static_cast<Registration*>(data));
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
    if (reply != nullptr) g_variant_unref(reply);
    if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
      g_clear_error(&error);
      return;
    }
    State* s = reg->state;
    if (reg->generation != s->watcherGeneration) {
      g_clear_error(&error);
      return;
    }
    if (error != nullptr) {
      base::logf("tray: register with the status notifier watcher: %s", takeMessage(error));
      return;
    }
    s->registered = true;
  }

  void watcherVanished() {
    registered = false;
    ++watcherGeneration;
    if (!saidNoWatcher) {
      saidNoWatcher = true;
      base::logf(
          "tray: no status notifier watcher on the session bus; no tray icon until one starts");
    }
  }

  void emit(const char* path, const char* iface, const char* signal, GVariant* params) {
    GError* error = nullptr;
    if (!g_dbus_connection_emit_signal(connection, nullptr, path, iface, signal, params, &error)) {
      g_clear_error(&error);
    }
  }
};

namespace {

void onItemCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                GVariant*, GDBusMethodInvocation* invocation, gpointer data) {
  static_cast<StatusTray::State*>(data)->itemCall(method, invocation);
}

GVariant* onItemProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                         const gchar* name, GError** error, gpointer data) {
  GVariant* value = static_cast<StatusTray::State*>(data)->itemProperty(name);
  if (value == nullptr) {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  }
  return value;
}

void onMenuCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                GVariant* params, GDBusMethodInvocation* invocation, gpointer data) {
  static_cast<StatusTray::State*>(data)->menuCall(method, params, invocation);
}

GVariant* onMenuProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                         const gchar* name, GError** error, gpointer) {
  GVariant* value = StatusTray::State::menuProperty(name);
  if (value == nullptr) {
    g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
  }
  return value;
}

const GDBusInterfaceVTable kItemVTable = {onItemCall, onItemProperty, nullptr, {}};
const GDBusInterfaceVTable kMenuVTable = {onMenuCall, onMenuProperty, nullptr, {}};

void onWatcherAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  static_cast<StatusTray::State*>(data)->watcherAppeared();
}

void onWatcherVanished(GDBusConnection*, const gchar*, gpointer data) {
  static_cast<StatusTray::State*>(data)->watcherVanished();
}

// Takes `name` for this connection alone; a name already owned is a failure.
base::Status requestName(GDBusConnection* c, const std::string& name) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
      g_variant_new("(su)", name.c_str(), guint32{4} /* DBUS_NAME_FLAG_DO_NOT_QUEUE */),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kTrayCallTimeoutMs, nullptr, &error);
  if (reply == nullptr) return base::fail("own " + name + ": " + takeMessage(error));
  guint32 answer = 0;
  g_variant_get(reply, "(u)", &answer);
  g_variant_unref(reply);
  if (answer != 1 /* DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER */) {
    return base::fail("own " + name + ": the name is taken");
  }
  return {};
}

}  // namespace

base::Result<std::unique_ptr<StatusTray>> StatusTray::start(StatusTrayOptions options) {
  std::string address = options.busAddress.empty() ? sessionBusAddress() : options.busAddress;
  if (address.empty()) return base::fail("no session bus");
  GDBusNodeInfo* info = nodeInfo();
  if (info == nullptr) return base::fail("tray interface description does not parse");

  auto state = std::make_unique<State>();
  State* s = state.get();
  s->texts = std::move(options.texts);
  s->options = std::move(options);
  s->busName = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-" +
               std::to_string(++trayCounter);
  s->context = g_main_context_new();
  s->loop = g_main_loop_new(s->context, FALSE);
  s->cancellable = g_cancellable_new();

  GError* error = nullptr;
  s->connection = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (s->connection == nullptr)
    return base::fail("connect to the session bus: " + takeMessage(error));
  g_dbus_connection_set_exit_on_close(s->connection, FALSE);

  // Calls to the objects and the watcher's comings and goings are delivered to
  // the context that is the thread default while they are set up: the tray's own.
  g_main_context_push_thread_default(s->context);
  s->itemRegistration = g_dbus_connection_register_object(
      s->connection, kItemPath, g_dbus_node_info_lookup_interface(info, kItemInterface),
      &kItemVTable, s, nullptr, &error);
  if (s->itemRegistration != 0) {
    s->menuRegistration = g_dbus_connection_register_object(
        s->connection, kMenuPath, g_dbus_node_info_lookup_interface(info, kMenuInterface),
        &kMenuVTable, s, nullptr, &error);
  }
  base::Status owned;
  if (s->menuRegistration != 0) owned = requestName(s->connection, s->busName);
  if (s->menuRegistration != 0 && owned) {
    s->watch =
        g_bus_watch_name_on_connection(s->connection, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                       onWatcherAppeared, onWatcherVanished, s, nullptr);
  }
  g_main_context_pop_thread_default(s->context);
  if (s->menuRegistration == 0) {
    std::string message = "export the tray icon: " + takeMessage(error);
    g_dbus_connection_close_sync(s->connection, nullptr, nullptr);
    return base::fail(message);
  }
  if (!owned) {
    g_dbus_connection_close_sync(s->connection, nullptr, nullptr);
    return base::fail(owned.error());
  }

  s->thread = std::thread([s] {
    g_main_context_push_thread_default(s->context);
    g_main_loop_run(s->loop);
    g_main_context_pop_thread_default(s->context);
  });
  return std::unique_ptr<StatusTray>(new StatusTray(std::move(state)));
}

StatusTray::StatusTray(std::unique_ptr<State> state) : state_(std::move(state)) {}

StatusTray::~StatusTray() {
  State* s = state_.get();
  g_cancellable_cancel(s->cancellable);
  // Unwatching and unexporting happen on the tray thread, between its calls.
  g_main_context_invoke(
      s->context,
      [](gpointer data) -> gboolean {
        auto* st = static_cast<State*>(data);
        if (st->watch != 0) g_bus_unwatch_name(st->watch);
        g_dbus_connection_unregister_object(st->connection, st->itemRegistration);
        g_dbus_connection_unregister_object(st->connection, st->menuRegistration);
        g_main_loop_quit(st->loop);
        return G_SOURCE_REMOVE;
      },
      s);
  if (s->thread.joinable()) s->thread.join();
  // Closing gives up the item's name, which is how the watcher learns it is gone.
  g_dbus_connection_close_sync(s->connection, nullptr, nullptr);
}

void StatusTray::setTexts(TrayTexts texts) {
  State* s = state_.get();
  {
    std::lock_guard lock(s->mu);
    s->texts = std::move(texts);
  }
  uint32_t revision = ++s->revision;
  s->emit(kMenuPath, kMenuInterface, "LayoutUpdated", g_variant_new("(ui)", revision, 0));
  s->emit(kItemPath, kItemInterface, "NewTitle", nullptr);
  s->emit(kItemPath, kItemInterface, "NewToolTip", nullptr);
}

const std::string& StatusTray::busName() const { return state_->busName; }

bool StatusTray::registered() const { return state_->registered; }

}  // namespace platform
