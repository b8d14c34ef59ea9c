#include "platform/notifier.h"

#include <gio/gio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include "base/log.h"
#include "base/task_runner.h"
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
constexpr char kNoticeDefaultLabel[] = "Open";
// Notices that may still be clicked; the oldest are forgotten past this.
constexpr size_t kClickableNotices = 32;
// NotificationClosed reasons after which no click can come: dismissed by the
// person, closed by a call. An expired notice may still be clicked in the
// desktop's list of past notices.
constexpr uint32_t kClosedDismissed = 2;
constexpr uint32_t kClosedByCall = 3;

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
  std::mutex mu;  // guards the connection and what is known of it; held for a whole notice
  GDBusConnection* connection = nullptr;
  // Whether the server reads bodies as markup; known once asked on this connection.
  bool capabilitiesKnown = false;
  bool bodyMarkup = false;
  guint actionSubscription = 0;
  guint closedSubscription = 0;

  // The desktop's signals about notices are heard on `loopThread`, which iterates
  // `context` until `stopping`; both made with the first connection.
  GMainContext* context = nullptr;
  std::atomic<bool> stopping{false};
  std::thread loopThread;

  // Guards the clicks below; after `mu`. A notice holds it from its Notify call
  // until its id is stored, so that a click heard at once waits for the id.
  std::mutex clicksMu;
  // The clicks of the notices shown on this connection, by the desktop's id, and
  // the order they were shown in.
  std::map<uint32_t, NoticeClick> clicks;
  uint64_t shownCount = 0;
  std::map<uint64_t, uint32_t> clickOrder;

  ~State() {
    {
      std::lock_guard lock(mu);
      dropConnection();
    }
    if (context != nullptr) {
      stopping = true;
      g_main_context_wakeup(context);
      loopThread.join();
      g_main_context_unref(context);
    }
  }

  void dropConnection() {
    if (connection != nullptr) {
      if (actionSubscription != 0) g_dbus_connection_signal_unsubscribe(connection, actionSubscription);
      if (closedSubscription != 0) g_dbus_connection_signal_unsubscribe(connection, closedSubscription);
      g_object_unref(connection);
    }
    actionSubscription = 0;
    closedSubscription = 0;
    connection = nullptr;
    capabilitiesKnown = false;
    bodyMarkup = false;
    std::lock_guard lock(clicksMu);
    clicks.clear();
    clickOrder.clear();
  }

  void startLoop() {
    if (context != nullptr) return;
    context = g_main_context_new();
    loopThread = std::thread([this] {
      g_main_context_push_thread_default(context);
      while (!stopping) g_main_context_iteration(context, TRUE);
      g_main_context_pop_thread_default(context);
    });
  }

  // Signals are delivered in the thread-default context of the subscribing call,
  // so the loop thread subscribes: a slow notice never holds a click back.
  void subscribe() {
    startLoop();
    struct Job {
      State* self;
      std::promise<void> done;
    } job{this, {}};
    auto done = job.done.get_future();
    g_main_context_invoke(
        context,
        [](gpointer data) -> gboolean {
          auto* job = static_cast<Job*>(data);
          State* self = job->self;
          self->actionSubscription = g_dbus_connection_signal_subscribe(
              self->connection, kService, kInterface, "ActionInvoked", kObjectPath, nullptr,
              G_DBUS_SIGNAL_FLAGS_NONE, &State::onActionInvoked, self, nullptr);
          self->closedSubscription = g_dbus_connection_signal_subscribe(
              self->connection, kService, kInterface, "NotificationClosed", kObjectPath, nullptr,
              G_DBUS_SIGNAL_FLAGS_NONE, &State::onClosed, self, nullptr);
          job->done.set_value();
          return G_SOURCE_REMOVE;
        },
        &job);
    done.wait();
  }

  void forget(uint32_t id) {
    clicks.erase(id);
    std::erase_if(clickOrder, [id](const auto& entry) { return entry.second == id; });
  }

  void remember(uint32_t id, NoticeClick onClick) {
    forget(id);
    clicks[id] = std::move(onClick);
    clickOrder[++shownCount] = id;
    while (clickOrder.size() > kClickableNotices) {
      clicks.erase(clickOrder.begin()->second);
      clickOrder.erase(clickOrder.begin());
    }
  }

  static void onActionInvoked(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                              const gchar*, GVariant* params, gpointer data) {
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(us)"))) return;
    guint32 id = 0;
    const gchar* action = nullptr;
    g_variant_get(params, "(u&s)", &id, &action);
    if (std::string_view(action) != kNoticeDefaultAction) return;
    auto* self = static_cast<State*>(data);
    NoticeClick onClick;
    {
      std::lock_guard lock(self->clicksMu);
      auto found = self->clicks.find(id);
      if (found == self->clicks.end()) return;
      onClick = std::move(found->second);
      self->forget(id);
    }
    base::spawnTask("notice-click", std::move(onClick));
  }

  static void onClosed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant* params, gpointer data) {
    if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(uu)"))) return;
    guint32 id = 0;
    guint32 reason = 0;
    g_variant_get(params, "(uu)", &id, &reason);
    if (reason != kClosedDismissed && reason != kClosedByCall) return;
    auto* self = static_cast<State*>(data);
    std::lock_guard lock(self->clicksMu);
    self->forget(id);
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
    subscribe();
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

  base::Status show(const std::string& title, const std::string& body, NoticeClick onClick) {
    learnCapabilities();
    std::string summary = busText(title);
    std::string text = busText(body);
    if (bodyMarkup) text = escapeMarkup(text);
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    if (onClick) {
      // The key and its label (most desktops show no label for a click on the notice).
      g_variant_builder_add(&actions, "s", kNoticeDefaultAction);
      g_variant_builder_add(&actions, "s", kNoticeDefaultLabel);
    }
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    GVariant* params = g_variant_new("(susssasa{sv}i)", kNotificationAppName, guint32{0},
                                     kNotificationIcon, summary.c_str(), text.c_str(), &actions,
                                     &hints, gint32{kNotificationExpireMs});
    GError* error = nullptr;
    std::lock_guard lock(clicksMu);
    GVariant* reply = g_dbus_connection_call_sync(
        connection, kService, kObjectPath, kInterface, "Notify", params, G_VARIANT_TYPE("(u)"),
        G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
    if (reply == nullptr) return base::fail("Notify: " + takeMessage(error));
    guint32 id = 0;
    g_variant_get(reply, "(u)", &id);
    g_variant_unref(reply);
    if (onClick) remember(id, std::move(onClick));
    return {};
  }
};

DesktopNotifier::DesktopNotifier(std::string busAddress)
    : busAddress_(std::move(busAddress)), state_(std::make_unique<State>()) {}

DesktopNotifier::~DesktopNotifier() = default;

base::Status DesktopNotifier::notify(const std::string& title, const std::string& body,
                                     NoticeClick onClick) {
  base::Status shown;
  {
    std::lock_guard lock(state_->mu);
    shown = state_->connect(busAddress_);
    if (shown) shown = state_->show(title, body, std::move(onClick));
  }
  if (!shown) base::logf("notification: %q", title);
  return shown;
}

}  // namespace platform
