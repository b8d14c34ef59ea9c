// A listening TCP socket on a free port of 127.0.0.1, for the benchmarks'
// in-process servers. Aborts when the system refuses one: a benchmark has no
// figure to report without it.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>

namespace bench {

struct loopbackListener {
  int fd = -1;
  int port = 0;
};

inline loopbackListener listenOnLoopback() {
  loopbackListener l;
  l.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (l.fd < 0 || ::bind(l.fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(l.fd, 256) != 0 ||
      ::getsockname(l.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::abort();
  }
  l.port = ntohs(addr.sin_port);
  return l;
}

}  // namespace bench
