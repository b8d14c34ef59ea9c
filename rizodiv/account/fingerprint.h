// The device fingerprint: the 32-character identity of this computer that the
// program sends to the service in sign-in, pairing, registration and the hello.
#pragma once

#include <string>
#include <string_view>

namespace rizodiv::account {

// SHA-256 over "nimbrook-device:" and the machine identity (or "host:" and the
// host name when there is none), first 32 lower-case hexadecimal characters.
std::string computeDeviceFingerprint(std::string_view machineID, std::string_view hostName);
// This computer's fingerprint, computed once per process.
const std::string& deviceFingerprint();

}  // namespace rizodiv::account
