// Throughput of the offload proxy's CONNECT tunnel next to a direct loopback copy
// of the same bytes, measured in the same run.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>
#include <string>
#include <thread>

#include "platform/loopback_front.h"
#include "rizodiv/browser/offload_proxy.h"

namespace {

using rizodiv::IpAddress;
using rizodiv::browser::offloadFilter;
using rizodiv::browser::offloadProxy;
using rizodiv::browser::offloadVerdict;

int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) std::abort();
  return fd;
}

// Reads until the peer closes; the bytes read.
size_t drain(int fd) {
  static thread_local std::string buf(1 << 16, '\0');
  size_t total = 0;
  for (;;) {
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return total;
    total += static_cast<size_t>(n);
  }
}

double seconds(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  size_t total = size_t{1} << 30;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--bytes") == 0) total = std::strtoull(argv[i + 1], nullptr, 10);
  }
  // The source writes `total` bytes to every connection, then hangs up.
  const auto source = platform::listenOnLoopback(256).value();
  std::thread server([&] {
    const std::string chunk(1 << 16, 'x');
    for (;;) {
      const int c = ::accept4(source.fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::thread([c, total, &chunk] {
        for (size_t sent = 0; sent < total;) {
          const ssize_t n = ::send(c, chunk.data(), std::min(chunk.size(), total - sent), MSG_NOSIGNAL);
          if (n <= 0) break;
          sent += static_cast<size_t>(n);
        }
        ::close(c);
      }).detach();
    }
  });

  // Every name is allowed and resolves to the source: only the proxy's own work
  // is measured.
  auto filter = std::make_shared<offloadFilter>();
  filter->classify = [](const base::ContextPtr&, const std::string&) {
    return offloadVerdict{true, ""};
  };
  filter->lookup = [](const base::ContextPtr&,
                      const std::string&) -> base::Result<std::vector<IpAddress>> {
    return std::vector{*IpAddress::parse("127.0.0.1")};
  };
  auto proxy = offloadProxy::start(filter);
  if (!proxy) std::abort();

  size_t direct = 0, tunnelled = 0;
  const double directS = seconds([&] {
    const int fd = connectTo(source.port);
    direct = drain(fd);
    ::close(fd);
  });
  const double proxyS = seconds([&] {
    const int fd = connectTo((*proxy)->port());
    const std::string head =
        "CONNECT source.test:" + std::to_string(source.port) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
    char answer[39];
    size_t got = 0;
    while (got < sizeof answer) {
      const ssize_t n = ::recv(fd, answer + got, sizeof answer - got, 0);
      if (n <= 0) std::abort();
      got += static_cast<size_t>(n);
    }
    tunnelled = drain(fd);
    ::close(fd);
  });
  if (direct != total || tunnelled != total) {
    std::fprintf(stderr, "short copy: direct %zu, tunnelled %zu of %zu\n", direct, tunnelled, total);
    return 1;
  }
  const double mb = static_cast<double>(total) / 1e6;
  std::printf("bytes %zu: direct %.0f MB/s, CONNECT tunnel %.0f MB/s, ratio %.2f\n", total,
              mb / directS, mb / proxyS, directS / proxyS);
  (*proxy)->stop();
  ::shutdown(source.fd, SHUT_RDWR);
  server.join();
  return 0;
}
