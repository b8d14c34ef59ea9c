#include "rizodiv/browser/loopback_http.h"

#include <sys/socket.h>

#include <cerrno>
#include <string>

namespace rizodiv::browser {

bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

void answerPlain(int fd, int status, std::string_view reason, std::string_view body,
                 std::string_view extraHeaders) {
  (void)sendAll(fd, "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                        "\r\nContent-Type: text/plain; charset=utf-8\r\n"
                        "X-Content-Type-Options: nosniff\r\nConnection: close\r\n" +
                        std::string(extraHeaders) + "Content-Length: " +
                        std::to_string(body.size()) + "\r\n\r\n" + std::string(body));
}

}  // namespace rizodiv::browser
