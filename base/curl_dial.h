// libcurl's way to the owner check of base/socket_owner. Every socket libcurl
// opens to an address of this computer is connected here and its listener
// judged before libcurl has it, so nothing at all goes out to another user's
// program there: not a request, and not the TLS hello (with the host name)
// that would go before one.
#pragma once

#include <curl/curl.h>
#include <sys/socket.h>

#include <chrono>
#include <functional>
#include <optional>

#include "base/error.h"

namespace base {

// The state of the hooks, one per transfer; it outlives the transfer.
struct CurlDial {
  // Asked for every address before a socket is made for it (empty: every
  // address may be dialled).
  std::function<Status(const sockaddr& address)> rule;
  // While a connection to this computer is under way: true ends the wait.
  std::function<bool()> stop;
  std::optional<std::chrono::steady_clock::time_point> deadline;

  // What refused an address, the rule or the owner check. A refusal ends the
  // dial: libcurl would go on to the name's next address, but a name that led
  // once to another user's program is not tried further.
  std::optional<Error> refused;
  // Why a connection made here failed (an errno), for the caller's error code.
  int connectErrno = 0;
};

// Installs the dial hooks on `easy`: libcurl's open-socket and socket-option
// hooks, with `dial` as their state.
// False when this libcurl does not take one of them: then the caller must send
// nothing.
[[nodiscard]] bool installDialHooks(CURL* easy, CurlDial* dial);

}  // namespace base
