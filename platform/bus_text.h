// Texts on the session bus, shared by the GDBus clients of this folder (include
// only from platform/*.cpp: it brings in GIO).
#pragma once

#include <gio/gio.h>

#include <string>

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

}  // namespace platform
