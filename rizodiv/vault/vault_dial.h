// Which addresses the vault's upstream calls may connect to: public internet
// addresses only, judged on the address actually being dialled (after name
// resolution), so a host name that resolves to this computer or a private
// network is never reached with a key.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>

#include "base/error.h"

namespace rizodiv::vault {

// "vault: only public internet addresses are called", recognised by identity.
const base::Error& errNotPublicAddress();

// An address of 4 or 16 bytes (network order) that may be called.
bool vaultPublicIP(std::span<const uint8_t> ip);

// The judge the dial guard asks; vaultPublicIP in the program, a wider one in
// tests that call a loopback upstream.
using addressJudge = std::function<bool(std::span<const uint8_t>)>;

// The check of one connection attempt to `hostPort` ("1.2.3.4:443",
// "[2001:db8::1]:443"): no error when its host is an IP address the judge
// accepts, else errNotPublicAddress (with the host in parentheses when it could
// be split off).
base::Status vaultDialControl(std::string_view hostPort, const addressJudge& judge = vaultPublicIP);

}  // namespace rizodiv::vault
