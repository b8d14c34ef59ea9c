// Texts and signals on the bus, shared by the GDBus clients (include only from a
// .cpp that already talks to GIO: it brings GIO in).
#pragma once

#include <gio/gio.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/utf8.h"

namespace platform {

// The error's text, and the error freed.
inline std::string takeMessage(GError* error) {
  std::string message = error != nullptr ? error->message : "unknown error";
  g_clear_error(&error);
  return message;
}

// D-Bus strings must be valid UTF-8 without NUL; anything else would make GLib
// refuse the whole message.
inline std::string busText(const std::string& text) {
  std::string out = base::repairUtf8(text);
  for (char& c : out) {
    if (c == '\0') c = ' ';
  }
  return out;
}

// The fields a bus filter matches a signal on; nothing for an outgoing
// message, a message that is no signal, or one missing any of them.
struct busSignal {
  std::string_view sender, path, iface, member;
  GVariant* body = nullptr;  // owned by the message
};
inline std::optional<busSignal> incomingSignal(GDBusMessage* message, gboolean incoming) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_SIGNAL) {
    return std::nullopt;
  }
  const char* sender = g_dbus_message_get_sender(message);
  const char* path = g_dbus_message_get_path(message);
  const char* iface = g_dbus_message_get_interface(message);
  const char* member = g_dbus_message_get_member(message);
  GVariant* body = g_dbus_message_get_body(message);
  if (sender == nullptr || path == nullptr || iface == nullptr || member == nullptr ||
      body == nullptr) {
    return std::nullopt;
  }
  return busSignal{sender, path, iface, member, body};
}

}  // namespace platform
