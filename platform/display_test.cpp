#include "platform/display.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/private_file.h"
#include "base/testing/no_free_descriptor.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "testing/webhost/xvfb_display.h"

namespace platform {
namespace {

using base::ScopedEnv;
using namespace std::chrono_literals;

// How many threads this process runs now.
size_t threadCount() {
  return static_cast<size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                           std::filesystem::directory_iterator()));
}

// An authority file with one cookie that any display of any host takes.
void writeAuthority(const std::string& path, const std::string& cookie) {
  std::string record;
  const auto field = [&](const std::string& bytes) {
    record.push_back(static_cast<char>(bytes.size() >> 8));
    record.push_back(static_cast<char>(bytes.size() & 0xff));
    record += bytes;
  };
  record += "\xff\xff";  // FamilyWild
  field("");             // any address
  field("");             // any display number
  field("MIT-MAGIC-COOKIE-1");
  field(cookie);
  std::ofstream(path, std::ios::binary) << record;
}

// The abstract socket an X server of display `number` listens on, which libxcb tries
// first; it leaves no file behind.
sockaddr_un abstractDisplaySocket(int number, socklen_t& length) {
  const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path + 1, path.data(), path.size());
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + path.size());
  return addr;
}

// An X server that answers the setup of one connection with one screen and nothing
// else, and then says no more, holding the connection open while it lives.
// `beforeAnswer` runs once the client's setup request has been read, just before the
// answer goes out.
class OneScreenDisplay {
 public:
  explicit OneScreenDisplay(std::function<void()> beforeAnswer) {
    for (int n = 901; n < 1000 && name_.empty(); ++n) {
      base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
      socklen_t length = 0;
      const sockaddr_un addr = abstractDisplaySocket(n, length);
      if (std::filesystem::exists("/tmp/.X11-unix/X" + std::to_string(n)) ||
          ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), length) != 0 ||
          ::listen(fd.get(), 4) != 0) {
        continue;
      }
      listener_ = std::move(fd);
      name_ = ":" + std::to_string(n);
    }
    if (name_.empty()) return;
    thread_ = std::thread([this, beforeAnswer = std::move(beforeAnswer)] {
      pollfd p{listener_.get(), POLLIN, 0};
      if (::poll(&p, 1, 60000) != 1) return;
      client_ = base::UniqueFd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      // The request: byte order, a pad, the protocol's version, the lengths of the
      // cookie's name and data, a pad, then both, each padded to four bytes.
      uint8_t head[12];
      if (!readAll(head, sizeof head)) return;
      const auto field = [&](int at) {
        return head[0] == 'l' ? head[at] | head[at + 1] << 8 : head[at] << 8 | head[at + 1];
      };
      std::vector<uint8_t> cookie(((field(6) + 3) & ~3) + ((field(8) + 3) & ~3));
      if (!readAll(cookie.data(), cookie.size())) return;
      beforeAnswer();
      std::vector<uint8_t> answer;
      const auto put = [&](uint32_t value, int bytes) {
        for (int i = 0; i < bytes; ++i) {
          const int shift = head[0] == 'l' ? 8 * i : 8 * (bytes - 1 - i);
          answer.push_back(static_cast<uint8_t>(value >> shift));
        }
      };
      put(1, 1), put(0, 1), put(11, 2), put(0, 2), put(18, 2);   // success, 72 bytes follow
      put(0, 4), put(0x200000, 4), put(0x1fffff, 4), put(0, 4);  // release, ids, motion
      put(0, 2), put(0xffff, 2), put(1, 1), put(0, 1);           // no vendor, one screen
      put(0, 1), put(0, 1), put(32, 1), put(32, 1), put(8, 1), put(255, 1), put(0, 4);
      put(0x100, 4), put(0x20, 4), put(0xffffff, 4), put(0, 4), put(0, 4);  // the screen
      put(640, 2), put(480, 2), put(169, 2), put(127, 2), put(1, 2), put(1, 2);
      put(0x21, 4), put(0, 1), put(0, 1), put(24, 1), put(0, 1);
      [[maybe_unused]] ssize_t n =
          ::send(client_.get(), answer.data(), answer.size(), MSG_NOSIGNAL);
    });
  }
  ~OneScreenDisplay() {
    if (thread_.joinable()) thread_.join();
  }
  OneScreenDisplay(const OneScreenDisplay&) = delete;
  OneScreenDisplay& operator=(const OneScreenDisplay&) = delete;

  // ":N"; empty when no display number was free.
  const std::string& name() const { return name_; }

 private:
  bool readAll(uint8_t* into, size_t size) {
    for (size_t got = 0; got < size;) {
      const ssize_t n = ::read(client_.get(), into + got, size - got);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return true;
  }

  base::UniqueFd listener_;
  base::UniqueFd client_;
  std::string name_;
  std::thread thread_;
};

// A clock that stands still until it is armed, and then moves on by `jump` the next
// time it is read, running what falls due on the thread that reads it: what the
// program does after its next look at the time meets a timer that has just run.
class JumpingClock final : public base::Clock {
 public:
  explicit JumpingClock(base::Duration jump) : jump_(jump) {}
  void arm() { armed_ = true; }
  base::TimePoint now() const override {
    if (armed_.exchange(false)) manual_.advance(jump_);
    return manual_.now();
  }
  base::TimerHandle schedule(base::TimePoint when, std::function<void()> fn) override {
    return manual_.schedule(when, std::move(fn));
  }

 private:
  base::Duration jump_;
  mutable std::atomic<bool> armed_{false};
  mutable base::ManualClock manual_{base::TimePoint{}};
};

// A Unix socket that listens at `path`, as a compositor's does.
base::UniqueFd listenAt(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), std::min(path.size(), sizeof(addr.sun_path) - 1));
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  EXPECT_EQ(::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  EXPECT_EQ(::listen(fd.get(), 4), 0);
  return fd;
}

TEST(DisplayTest, ADesktopCountsOnlyWhenItAnswers) {
  if (!testing_peers::XvfbDisplay::installed()) GTEST_SKIP() << "Xvfb is not installed";
  auto xvfb = testing_peers::XvfbDisplay::start();
  ASSERT_TRUE(xvfb.has_value()) << xvfb.error().message();
  const std::string stale = testing_peers::displayNobodyServes();
  ASSERT_FALSE(stale.empty());
  base::TempDir runtime;
  auto compositor = listenAt(runtime.join("wayland-1"));

  struct Case {
    const char* name;
    std::optional<std::string> display, wayland;
    bool answers;
  };
  const Case cases[] = {
      {"no variable", std::nullopt, std::nullopt, false},
      {"a display nobody serves", stale, std::nullopt, false},
      {"an X server", xvfb->name(), std::nullopt, true},
      {"a compositor's socket", std::nullopt, "wayland-1", true},
      {"a compositor's socket by its path", std::nullopt, runtime.join("wayland-1"), true},
      {"a compositor that is gone", std::nullopt, "wayland-0", false},
      {"a compositor that is gone, an X server", xvfb->name(), "wayland-0", true},
  };
  ScopedEnv runtimeDir("XDG_RUNTIME_DIR", runtime.path());
  for (const Case& c : cases) {
    ScopedEnv display("DISPLAY", c.display);
    ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland);
    EXPECT_EQ(displayAnswers(), c.answers) << c.name;
    EXPECT_EQ(displayAnswers(), c.answers) << c.name << ", asked again";
  }
  EXPECT_TRUE(xDisplayAnswers(xvfb->name()));
  EXPECT_FALSE(xDisplayAnswers(stale));
  EXPECT_FALSE(xDisplayAnswers(""));
}

// A display that takes the connection and then never answers (a frozen server,
// an ssh X11 forward whose session hangs) is given up in time, and each attempt
// ends whole: nothing is left waiting on it.
TEST(DisplayTest, ADisplayThatNeverAnswersIsGivenUpInTimeAndLeavesNothingWaiting) {
  testing_peers::SilentDisplay silent;
  ASSERT_FALSE(silent.name().empty());
  // The program's clock runs every timer on one thread of its own, started with its
  // first timer and kept for good: it is there before the count.
  std::promise<void> ran;
  base::Clock::real().scheduleAfter(base::Duration::zero(), [&] { ran.set_value(); });
  ran.get_future().wait();
  const size_t threads = threadCount();
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(xDisplayAnswers(silent.name()));
    // Wide: a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, kDisplayProbeWait + 5s);
  }
  // At most: a thread another test left (a library's pool) may end meanwhile.
  EXPECT_LE(threadCount(), threads);

  DisplayConnection c = connectDisplay(silent.name(), 300ms);
  EXPECT_EQ(c.conn, nullptr);
  EXPECT_TRUE(c.timedOut);
  EXPECT_LE(threadCount(), threads);
}

// A connection is good only when its setup ended before its time ran out: one whose
// time runs out just as the server's answer is read has had its socket shut down
// under it, and is given up rather than handed on; one set up in time is whole.
TEST(DisplayTest, ASetupWhoseTimeRunsOutAsItEndsIsGivenUp) {
  base::TempDir dir;
  std::ofstream(dir.join("none")).flush();
  ScopedEnv authority("XAUTHORITY", dir.join("none"));
  for (bool late : {false, true}) {
    SCOPED_TRACE(late ? "the time runs out as the setup ends" : "in time");
    JumpingClock clock(10s);
    OneScreenDisplay display([&] {
      if (late) clock.arm();
    });
    ASSERT_FALSE(display.name().empty());
    DisplayConnection made = connectDisplay(display.name(), 5s, clock);
    if (late) {
      EXPECT_EQ(made.conn, nullptr);
      EXPECT_TRUE(made.timedOut);
      continue;
    }
    ASSERT_NE(made.conn, nullptr);
    EXPECT_FALSE(made.timedOut);
    // The server holds the connection open and says nothing: a socket that was
    // shut down would read its end here.
    char byte;
    EXPECT_EQ(::recv(xcb_get_file_descriptor(made.conn), &byte, 1, MSG_PEEK | MSG_DONTWAIT), -1);
    EXPECT_EQ(xcb_connection_has_error(made.conn), 0);
    xcb_disconnect(made.conn);
  }
}

// A guard that cannot have a descriptor of its own (none is left) cuts its stretch
// short at once rather than leaving it unbounded: a read of a display that never
// answers ends.
TEST(DisplayTest, AGuardWithNoDescriptorLeftCutsItsStretchShortAtOnce) {
  testing_peers::SilentDisplay silent;
  ASSERT_FALSE(silent.name().empty());
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  socklen_t length = 0;
  const sockaddr_un addr = abstractDisplaySocket(std::stoi(silent.name().substr(1)), length);
  ASSERT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), length), 0);
  std::optional<DisplayDeadline> guard;
  {
    base::testing::NoFreeDescriptor none;
    guard.emplace(fd.get(), 10min);
  }
  pollfd p{fd.get(), POLLIN, 0};
  // Wide: a loaded machine; a stretch left unbounded would wait for good.
  ASSERT_EQ(::poll(&p, 1, 10000), 1);
  char byte;
  EXPECT_EQ(::recv(fd.get(), &byte, 1, 0), 0);
  EXPECT_TRUE(guard->stop());
}

// A display on a host whose name the resolver cannot settle (its name server takes
// the question and never answers) is given up within the bound, as one that never
// answers the connection is.
TEST(DisplayTest, AHostWhoseNameLookupHangsIsGivenUpInTime) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving the lookup a name server of its own needs root";
  // The name server, on an address of loopback's that nothing else uses.
  base::UniqueFd server(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  std::string address;
  for (int i = 1; i < 255 && address.empty(); ++i) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(53);
    const std::string candidate = "127.53." + std::to_string(i) + ".1";
    ::inet_pton(AF_INET, candidate.c_str(), &addr.sin_addr);
    if (::bind(server.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      address = candidate;
    }
  }
  ASSERT_FALSE(address.empty());
  base::TempDir dir;
  const std::string conf = dir.join("resolv.conf");
  // Left alone, the resolver waits 30 s for the answer.
  std::ofstream(conf) << "nameserver " << address << "\noptions timeout:30 attempts:1\n";
  std::string skip;
  DisplayConnection made;
  std::chrono::steady_clock::duration took{};
  std::thread([&] {
    // Only this thread, and those it starts, see that name server: the file is
    // covered in a mount namespace of its own.
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(conf.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
      skip = std::string("no mount namespace of the test's own: ") + std::strerror(errno);
      return;
    }
    const auto start = std::chrono::steady_clock::now();
    made = connectDisplay("display-host.example:0", 1s);
    took = std::chrono::steady_clock::now() - start;
  }).join();
  if (!skip.empty()) GTEST_SKIP() << skip;
  EXPECT_EQ(made.conn, nullptr);
  EXPECT_TRUE(made.timedOut);
  // Wide: a loaded machine.
  EXPECT_LT(took, 15s);
}

// Every way of naming a display that libxcb reads reaches the same server, with
// the cookie it asks for; a wrong or missing cookie, a screen it lacks, or a
// name that is no display, do not.
TEST(DisplayTest, ConnectsAsLibxcbDoesWithThePersonsCookie) {
  if (!testing_peers::XvfbDisplay::installed()) GTEST_SKIP() << "Xvfb is not installed";
  base::TempDir dir;
  const std::string serverAuth = dir.join("server");
  writeAuthority(serverAuth, "0123456789abcdef");
  auto xvfb = testing_peers::XvfbDisplay::start(640, 480, {"-auth", serverAuth});
  ASSERT_TRUE(xvfb.has_value()) << xvfb.error().message();
  const std::string number = xvfb->name().substr(1);
  const std::string good = dir.join("good"), wrong = dir.join("wrong"), none = dir.join("none");
  writeAuthority(good, "0123456789abcdef");
  writeAuthority(wrong, "fedcba9876543210");
  std::ofstream(none).flush();

  struct Case {
    std::string name, authority;
    bool connects;
    int screen;
  };
  const Case cases[] = {
      {":" + number, good, true, 0},
      {":" + number + ".0", good, true, 0},
      {"unix:" + number, good, true, 0},
      {"unix/:" + number, good, true, 0},
      {":" + number + ".1", good, false, 0},
      {":" + number, wrong, false, 0},
      {":" + number, none, false, 0},
      {"no display", good, false, 0},
      {":", good, false, 0},
      {":" + number + ".", good, false, 0},
      {":-1", good, false, 0},
      {":" + number + ".-1", good, false, 0},
  };
  for (const Case& c : cases) {
    ScopedEnv authority("XAUTHORITY", c.authority);
    DisplayConnection made = connectDisplay(c.name, 10s);
    EXPECT_EQ(made.conn != nullptr, c.connects) << c.name;
    EXPECT_FALSE(made.timedOut) << c.name;
    if (made.conn == nullptr) continue;
    EXPECT_EQ(xcb_connection_has_error(made.conn), 0) << c.name;
    EXPECT_EQ(made.screen, c.screen) << c.name;
    xcb_disconnect(made.conn);
  }
}

}  // namespace
}  // namespace platform
