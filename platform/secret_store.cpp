#include "platform/secret_store.h"

#include <libsecret/secret.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <utility>

#include "base/log.h"
#include "platform/notifier.h"

namespace platform {
namespace {

// Items are matched by their attributes alone, so items written by other tools
// with the same target are found too.
const SecretSchema kSchema = {"ai.nimbrook.Rizodiv.Credential",
                              SECRET_SCHEMA_DONT_MATCH_NAME,
                              {{"target", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                               {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
                              0,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr};

struct GErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;

base::Error serviceError(GError* e) {
  return base::Error(std::string("secret service: ") + (e && e->message ? e->message : "failed"));
}

// The longest one call may wait for the service; a Secret Service that does
// not answer in time counts as unavailable.
constexpr std::chrono::seconds kCallDeadline{5};
// After a call ran out of time, the service counts as unavailable for this long
// without being asked, so that a start-up with many calls is not held up for
// each of them.
constexpr std::chrono::seconds kUnansweredPause{60};

std::mutex gHungMu;
std::optional<std::chrono::steady_clock::time_point> gHungUntil;
bool gHungLogged = false;

base::Error unansweredError() {
  return base::Error("secret service: no answer within " +
                     std::to_string(kCallDeadline.count()) + "s; the key store is unavailable");
}

// GLib starts a bus of its own (dbus-launch, which brings a keyring and more
// that outlive us) when it finds no address: no session bus, no key store.
base::Status sessionBusKnown() {
  const std::string address = sessionBusAddress();
  if (address.empty()) {
    return base::fail("secret service: no session bus (DBUS_SESSION_BUS_ADDRESS is not set)");
  }
  if (address.starts_with("autolaunch:")) {
    return base::fail("secret service: the session bus address asks to launch a bus");
  }
  return {};
}

// One call to the service: refused at once without a session bus or while the
// service counts as unavailable; else its GLib calls get `cancellable()`,
// which is cancelled at the deadline.
class serviceCall {
 public:
  serviceCall() : cancellable_(g_cancellable_new()) {
    if (auto known = sessionBusKnown(); !known) {
      refused_ = known.error();
      return;
    }
    {
      std::lock_guard lock(gHungMu);
      if (gHungUntil && std::chrono::steady_clock::now() < *gHungUntil) {
        refused_ = unansweredError();
        return;
      }
    }
    watchdog_ = std::thread([this] {
      std::unique_lock lock(mu_);
      if (!cv_.wait_for(lock, kCallDeadline, [&] { return finished_; })) {
        timedOut_ = true;
        g_cancellable_cancel(cancellable_);
      }
    });
  }
  ~serviceCall() {
    {
      std::lock_guard lock(mu_);
      finished_ = true;
    }
    cv_.notify_all();
    if (watchdog_.joinable()) watchdog_.join();
    g_object_unref(cancellable_);
  }
  serviceCall(const serviceCall&) = delete;
  serviceCall& operator=(const serviceCall&) = delete;

  // Set when the call may not reach the service at all.
  const std::optional<base::Error>& refused() const { return refused_; }
  GCancellable* cancellable() const { return cancellable_; }

  // The error of a failed GLib call; a call cut off at the deadline is
  // reported as the unavailable store, logged once per program.
  base::Error failure(GError* e) {
    bool timedOut;
    {
      std::lock_guard lock(mu_);
      timedOut = timedOut_;
    }
    if (!timedOut) return serviceError(e);
    bool log = false;
    {
      std::lock_guard lock(gHungMu);
      gHungUntil = std::chrono::steady_clock::now() + kUnansweredPause;
      log = !std::exchange(gHungLogged, true);
    }
    base::Error err = unansweredError();
    if (log) base::logf("%s", err.message());
    return err;
  }

 private:
  GCancellable* cancellable_;
  std::optional<base::Error> refused_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool finished_ = false;
  bool timedOut_ = false;
  std::thread watchdog_;
};

// Attributes cross into libsecret as C strings, so a NUL would cut the name and
// address another item (the device token behind "NimbrookRizodiv/device-token\0x").
// Checked before any call reaches the service.
base::Status plainAttributes(std::initializer_list<std::string_view> values) {
  for (std::string_view v : values) {
    if (v.find('\0') != std::string_view::npos) {
      return base::fail("secret service: a target or user name may not contain a NUL character");
    }
  }
  return {};
}

// Whether an item of `target` sits in a locked collection. Asked without
// unlocking: libsecret would otherwise ask the desktop for the keyring's
// password and wait for the person, or read a locked item as a missing one.
base::Status refuseLocked(serviceCall& call, const std::string& target) {
  GHashTable* attrs = secret_attributes_build(&kSchema, "target", target.c_str(), nullptr);
  GError* raw = nullptr;
  GList* items = secret_service_search_sync(nullptr, &kSchema, attrs, SECRET_SEARCH_ALL,
                                            call.cancellable(), &raw);
  g_hash_table_unref(attrs);
  GErrorPtr err(raw);
  if (err) return base::fail(call.failure(err.get()));
  bool locked = false;
  for (GList* i = items; i != nullptr; i = i->next) {
    locked = locked || secret_item_get_locked(SECRET_ITEM(i->data));
  }
  g_list_free_full(items, g_object_unref);
  if (locked) {
    return base::fail(base::Error::wrap(
        "secret service: the keyring holding " + target + " is locked", errSecretStoreLocked()));
  }
  return {};
}

// Reads back the items of `target` once new bytes were stored: one item of
// `user` must hold `secret`; every other item of the target (an older one under
// another user name, another program's) is removed then, so one item answers
// for the target.
base::Status keepOnlyStored(serviceCall& call, const std::string& target,
                            const std::string& user, std::string_view secret) {
  GHashTable* attrs = secret_attributes_build(&kSchema, "target", target.c_str(), nullptr);
  GError* raw = nullptr;
  GList* items = secret_service_search_sync(
      nullptr, &kSchema, attrs,
      static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS),
      call.cancellable(), &raw);
  g_hash_table_unref(attrs);
  if (GErrorPtr err(raw); err) return base::fail(call.failure(err.get()));
  GList* stored = nullptr;
  for (GList* i = items; i != nullptr && stored == nullptr; i = i->next) {
    auto* item = SECRET_ITEM(i->data);
    GHashTable* have = secret_item_get_attributes(item);
    auto* owner = have ? static_cast<const char*>(g_hash_table_lookup(have, "user")) : nullptr;
    const bool sameUser = owner != nullptr && user == owner;
    if (have) g_hash_table_unref(have);
    SecretValue* value = sameUser ? secret_item_get_secret(item) : nullptr;
    if (value == nullptr) continue;
    gsize length = 0;
    const gchar* data = secret_value_get(value, &length);
    if (data != nullptr && length == secret.size() &&
        std::memcmp(data, secret.data(), length) == 0) {
      stored = i;
    }
    secret_value_unref(value);
  }
  base::Status result;
  if (stored == nullptr) {
    result = base::fail("secret service: the item just stored of " + target + " does not read back");
  }
  for (GList* i = items; i != nullptr && result; i = i->next) {
    if (i == stored) continue;
    if (!secret_item_delete_sync(SECRET_ITEM(i->data), call.cancellable(), &raw)) {
      GErrorPtr err(raw);
      result = base::fail("secret service: an older item of " + target +
                          " could not be removed: " + call.failure(err.get()).message());
    }
  }
  g_list_free_full(items, g_object_unref);
  return result;
}

}  // namespace

const base::Error& errSecretNotFound() {
  static const base::Error* e = new base::Error(base::Error::sentinel("secret not found"));
  return *e;
}

const base::Error& errSecretStoreLocked() {
  static const base::Error* e =
      new base::Error(base::Error::sentinel("secret service: the keyring is locked"));
  return *e;
}

base::Status SecretStore::requestUnlock(const std::string& target) {
  (void)target;
  return base::fail("this key store cannot be unlocked from the program");
}

base::Status SecretServiceStore::remove(const std::string& target) {
  if (auto plain = plainAttributes({target}); !plain) return plain;
  serviceCall call;
  if (call.refused()) return base::fail(*call.refused());
  if (auto open = refuseLocked(call, target); !open) return open;
  GError* raw = nullptr;
  gboolean removed = secret_password_clear_sync(&kSchema, call.cancellable(), &raw, "target",
                                                target.c_str(), nullptr);
  GErrorPtr err(raw);
  if (err) return base::fail(call.failure(err.get()));
  if (!removed) return base::fail(errSecretNotFound());
  return {};
}

base::Result<std::vector<std::string>> SecretServiceStore::list(const std::string& prefix) {
  // The service cannot match a prefix, so every item of every collection is walked.
  // A fresh connection each time: the shared one only learns of items added by
  // other programs through a main loop this process does not run.
  serviceCall call;
  if (call.refused()) return base::fail(*call.refused());
  GError* raw = nullptr;
  SecretService* service = secret_service_open_sync(
      SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_LOAD_COLLECTIONS, call.cancellable(), &raw);
  if (GErrorPtr err(raw); err) return base::fail(call.failure(err.get()));
  std::vector<std::string> targets;
  GList* collections = secret_service_get_collections(service);
  for (GList* c = collections; c != nullptr; c = c->next) {
    auto* collection = SECRET_COLLECTION(c->data);
    if (!secret_collection_load_items_sync(collection, call.cancellable(), &raw)) {
      GErrorPtr err(raw);
      g_list_free_full(collections, g_object_unref);
      g_object_unref(service);
      return base::fail(call.failure(err.get()));
    }
    GList* items = secret_collection_get_items(collection);
    for (GList* i = items; i != nullptr; i = i->next) {
      GHashTable* attrs = secret_item_get_attributes(SECRET_ITEM(i->data));
      if (attrs == nullptr) continue;
      auto* target = static_cast<const char*>(g_hash_table_lookup(attrs, "target"));
      if (target != nullptr && std::string_view(target).starts_with(prefix)) {
        targets.emplace_back(target);
      }
      g_hash_table_unref(attrs);
    }
    g_list_free_full(items, g_object_unref);
  }
  g_list_free_full(collections, g_object_unref);
  g_object_unref(service);
  return targets;
}

base::Result<std::string> SecretServiceStore::read(const std::string& target) {
  if (auto plain = plainAttributes({target}); !plain) return std::unexpected(plain.error());
  serviceCall call;
  if (call.refused()) return base::fail(*call.refused());
  if (auto open = refuseLocked(call, target); !open) return std::unexpected(open.error());
  GError* raw = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(&kSchema, call.cancellable(), &raw,
                                                          "target", target.c_str(), nullptr);
  GErrorPtr err(raw);
  if (err) return base::fail(call.failure(err.get()));
  if (value == nullptr) return base::fail(errSecretNotFound());
  gsize length = 0;
  const gchar* data = secret_value_get(value, &length);
  std::string secret(data ? data : "", data ? length : 0);
  // libsecret keeps the bytes in memory that it wipes when the value is released.
  secret_value_unref(value);
  return secret;
}

base::Status SecretServiceStore::write(const std::string& target, const std::string& user,
                                       std::string_view secret) {
  if (auto plain = plainAttributes({target, user}); !plain) return plain;
  serviceCall call;
  if (call.refused()) return base::fail(*call.refused());
  if (auto open = refuseLocked(call, target); !open) return open;
  // The service replaces an item with the same attributes in the call that
  // stores the new bytes, so the old bytes are never gone before the new ones
  // are there. Items of the target under other attributes go only once the new
  // item reads back.
  GError* raw = nullptr;
  SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()),
                                        "application/octet-stream");
  gboolean ok = secret_password_store_binary_sync(
      &kSchema, SECRET_COLLECTION_DEFAULT, target.c_str(), value, call.cancellable(), &raw,
      "target", target.c_str(), "user", user.c_str(), nullptr);
  secret_value_unref(value);
  GErrorPtr err(raw);
  if (err) return base::fail(call.failure(err.get()));
  if (!ok) return base::fail("secret service: the item was not stored");
  return keepOnlyStored(call, target, user, secret);
}

base::Status SecretServiceStore::requestUnlock(const std::string& target) {
  if (auto plain = plainAttributes({target}); !plain) return plain;
  serviceCall call;
  if (call.refused()) return base::fail(*call.refused());
  GError* raw = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, call.cancellable(), &raw);
  if (GErrorPtr err(raw); err) return base::fail(call.failure(err.get()));
  std::unique_ptr<SecretService, void (*)(gpointer)> held(service, g_object_unref);

  GHashTable* attrs = secret_attributes_build(&kSchema, "target", target.c_str(), nullptr);
  GList* items = secret_service_search_sync(service, &kSchema, attrs, SECRET_SEARCH_ALL,
                                            call.cancellable(), &raw);
  g_hash_table_unref(attrs);
  if (GErrorPtr err(raw); err) return base::fail(call.failure(err.get()));
  GVariantBuilder paths;
  g_variant_builder_init(&paths, G_VARIANT_TYPE("ao"));
  bool anyLocked = false;
  for (GList* i = items; i != nullptr; i = i->next) {
    auto* item = SECRET_ITEM(i->data);
    if (!secret_item_get_locked(item)) continue;
    g_variant_builder_add(&paths, "o", g_dbus_proxy_get_object_path(G_DBUS_PROXY(item)));
    anyLocked = true;
  }
  g_list_free_full(items, g_object_unref);
  if (!anyLocked) {
    g_variant_builder_clear(&paths);
    return {};
  }

  // Unlock answers at once with a prompt for the person; the prompt is shown
  // and left to them. libsecret's own unlock would wait for their answer.
  GVariant* reply =
      g_dbus_proxy_call_sync(G_DBUS_PROXY(service), "Unlock", g_variant_new("(ao)", &paths),
                             G_DBUS_CALL_FLAGS_NONE, -1, call.cancellable(), &raw);
  if (GErrorPtr err(raw); err) return base::fail(call.failure(err.get()));
  const gchar* promptPath = nullptr;
  g_variant_get(reply, "(@ao&o)", nullptr, &promptPath);
  const std::string prompt = promptPath ? promptPath : "/";
  g_variant_unref(reply);
  if (prompt == "/") return {};
  GVariant* shown = g_dbus_connection_call_sync(
      g_dbus_proxy_get_connection(G_DBUS_PROXY(service)),
      g_dbus_proxy_get_name(G_DBUS_PROXY(service)), prompt.c_str(), "org.freedesktop.Secret.Prompt",
      "Prompt", g_variant_new("(s)", ""), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, call.cancellable(),
      &raw);
  if (GErrorPtr err(raw); err) return base::fail(call.failure(err.get()));
  g_variant_unref(shown);
  return {};
}

}  // namespace platform
