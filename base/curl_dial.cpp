#include "base/curl_dial.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "base/private_file.h"
#include "base/socket_owner.h"

namespace base {
namespace {

// Connects `fd` (non-blocking) to `address`; 0 or the errno it failed with. A
// connection inside this computer is made at once or soon (a listener's full
// queue delays it), so the wait is short; it still ends at the deadline or
// when the caller stops.
int connectHere(int fd, const curl_sockaddr& address, const CurlDial& dial) {
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address.addr), address.addrlen) == 0) {
    return 0;
  }
  if (errno != EINPROGRESS) return errno;
  for (;;) {
    int waitMs = 100;
    if (dial.deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          *dial.deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return ETIMEDOUT;
      waitMs = static_cast<int>(std::min<long long>(waitMs, left.count()));
    }
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, waitMs);
    if (ready < 0 && errno != EINTR) return errno;
    if (ready > 0) break;
    if (dial.stop && dial.stop()) return ECANCELED;
  }
  int failure = 0;
  socklen_t length = sizeof failure;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &length) != 0) return errno;
  return failure;
}

curl_socket_t openSocket(void* user, curlsocktype, curl_sockaddr* address) {
  auto* dial = static_cast<CurlDial*>(user);
  if (dial->refused) return CURL_SOCKET_BAD;
  const auto& to = reinterpret_cast<const sockaddr&>(address->addr);
  if (dial->rule) {
    if (auto allowed = dial->rule(to); !allowed) {
      dial->refused = std::move(allowed).error();
      return CURL_SOCKET_BAD;
    }
  }
  UniqueFd fd(::socket(address->family, address->socktype | SOCK_CLOEXEC | SOCK_NONBLOCK,
                       address->protocol));
  if (fd.get() < 0) return CURL_SOCKET_BAD;
  // Only the last attempt's failure counts: libcurl may go on to the next address.
  dial->connectErrno = 0;
  const std::string ip = addressText(to);
  // Elsewhere libcurl connects as it always does.
  if (ip.empty() || !isThisComputer(ip)) return fd.release();
  if (const int failure = connectHere(fd.get(), *address, *dial); failure != 0) {
    dial->connectErrno = failure;
    return CURL_SOCKET_BAD;
  }
  if (auto allowed = checkDialedSocket(fd.get()); !allowed) {
    dial->refused = std::move(allowed).error();
    return CURL_SOCKET_BAD;
  }
  return fd.release();
}

// A socket that openSocket connected is not connected again.
int socketOptions(void*, curl_socket_t fd, curlsocktype) {
  sockaddr_storage peer{};
  socklen_t length = sizeof peer;
  return ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0
             ? CURL_SOCKOPT_ALREADY_CONNECTED
             : CURL_SOCKOPT_OK;
}

}  // namespace

bool installDialHooks(CURL* easy, CurlDial* dial) {
  return curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, openSocket) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, dial) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, socketOptions) == CURLE_OK &&
         curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, dial) == CURLE_OK;
}

}  // namespace base
