// Values fixed when the program is built.
#pragma once

#include <string_view>

namespace rizodiv {

// The version the program reports.
std::string_view buildVersion();
// The quiet switch: "1" turns off the app log, OS notifications, the tray icon and
// launching the agent browser; "0" unless the build sets it.
std::string_view buildQuiet();
bool quietBuild();
// The Ed25519 public key (44 base64 characters) that update plans must be signed with.
std::string_view updatePublicKey();
// The Ed25519 public key (44 base64 characters) that local app manifests must be
// signed with.
std::string_view appsPublicKey();
// The SHA-256 (64 lowercase hexadecimal characters) of the service's pointer probe
// script with its coordinates blanked; empty: no probe is recognised.
std::string_view browserProbeDigest();

}  // namespace rizodiv
