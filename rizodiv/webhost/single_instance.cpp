#include "rizodiv/webhost/single_instance.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

#include "base/accept_pause.h"
#include "base/hash.h"
#include "base/log.h"

namespace rizodiv::webhost {
namespace {

// Fixed for every build that should recognise the others.
constexpr char kNamePrefix[] = "NimbrookRizodiv-";
constexpr size_t kMaxMessage = 1 << 20;
constexpr int kReplyWaitMs = 5000;
// The replies of a running copy: it brought its window up; it shows no window; and
// the request a later launch that can show one sends then.
constexpr char kReplyShown[] = "ok";
constexpr char kReplyNoWindow[] = "no-window";
constexpr char kHandOver[] = "hand-over";
// How long a launch that took over waits for the running copy to end (its apps may
// take 15 s to stop).
constexpr auto kHandOverWait = std::chrono::seconds(60);

bool fillAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads until the peer shuts its side, within `timeoutMs` for each wait.
std::optional<std::string> readAll(int fd, int timeoutMs) {
  std::string out;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, timeoutMs);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxMessage) return std::nullopt;
  }
}

}  // namespace

std::string encodeSecondInstanceData(const SecondInstanceData& data) {
  nlohmann::ordered_json j = {{"Args", data.Args}, {"WorkingDirectory", data.WorkingDirectory}};
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

base::Result<SecondInstanceData> collectSecondInstanceData(std::vector<std::string> args) {
  std::unique_ptr<char, decltype(&::free)> cwd(::getcwd(nullptr, 0), &::free);
  if (!cwd) return base::fail(base::Error::fromErrno("getcwd", errno));
  return SecondInstanceData{std::move(args), cwd.get()};
}

base::Result<SecondInstanceData> decodeSecondInstanceData(std::string_view json) {
  auto j = nlohmann::json::parse(json, nullptr, /*allow_exceptions=*/false);
  if (!j.is_object() || !j.contains("Args") || !j["Args"].is_array() ||
      !j.contains("WorkingDirectory") || !j["WorkingDirectory"].is_string()) {
    return base::fail("second-instance data: not an object with Args and WorkingDirectory");
  }
  SecondInstanceData data;
  for (const auto& a : j["Args"]) {
    if (!a.is_string()) return base::fail("second-instance data: an argument is not a text");
    data.Args.push_back(a.get<std::string>());
  }
  data.WorkingDirectory = j["WorkingDirectory"].get<std::string>();
  return data;
}

std::string singleInstanceBase(std::string_view identity) {
  std::string out = kNamePrefix;
  for (unsigned char c : identity) {
    if (std::isalnum(c) || c == '.' || c == '_' || c == '-') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  // A socket path has room for about a hundred bytes; a long identity goes by its hash.
  if (out.size() > 64) out = kNamePrefix + base::hexLower(base::sha256(identity)).substr(0, 32);
  return out;
}

namespace {

// One request to the running copy over the socket at `addr`; its reply, or nothing.
std::optional<std::string> ask(const sockaddr_un& addr, std::string_view request) {
  base::UniqueFd conn(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!conn.valid() ||
      ::connect(conn.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    return std::nullopt;
  }
  if (!writeAll(conn.get(), request) || ::shutdown(conn.get(), SHUT_WR) != 0) return std::nullopt;
  return readAll(conn.get(), kReplyWaitMs);
}

}  // namespace

void SingleInstance::becomeFirst(SingleInstance& si, base::UniqueFd lock,
                                 const std::string& socketPath,
                                 std::function<void(const SecondInstanceData&)> onSecondLaunch,
                                 SingleInstanceLaunch launch) {
  sockaddr_un addr;
  fillAddress(socketPath, addr);
  // A socket left by one that ended without cleaning up goes.
  ::unlink(socketPath.c_str());
  base::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  si.role_ = Role::kFirst;
  si.lock_ = std::move(lock);
  if (!listener.valid() ||
      ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener.get(), 8) != 0) {
    // Still the first: later launches run as further ones.
    base::logf("single instance: %s", base::Error::fromErrno("listen", errno).message());
    return;
  }
  ::chmod(socketPath.c_str(), 0600);
  si.listener_ = std::move(listener);
  si.wake_ = base::UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  si.onSecondLaunch_ = std::move(onSecondLaunch);
  si.launch_ = std::move(launch);
  si.server_ = std::thread([raw = &si] { raw->serve(); });
}

std::unique_ptr<SingleInstance> SingleInstance::setup(
    const std::string& runtimeDir, std::string_view identity,
    const base::Result<SecondInstanceData>& self,
    std::function<void(const SecondInstanceData&)> onSecondLaunch, SingleInstanceLaunch launch) {
  std::unique_ptr<SingleInstance> si(new SingleInstance());
  std::string stem = runtimeDir + "/" + singleInstanceBase(identity);
  si->socketPath_ = stem + "-si.sock";
  sockaddr_un addr;
  if (runtimeDir.empty() || !fillAddress(si->socketPath_, addr)) {
    base::logf("single instance: no usable runtime folder; running as another instance");
    return si;
  }

  // The folder is the session's own ($XDG_RUNTIME_DIR) or one of ours in /tmp; a
  // folder there is used only while it is ours and private, since a name there
  // anyone could have taken first.
  struct stat st;
  if (::stat(runtimeDir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0) {
    base::logf("single instance: no private runtime folder at %s; running as another instance",
               runtimeDir);
    return si;
  }
  base::UniqueFd lock(::open((stem + "sim.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (!lock.valid()) {
    base::logf("single instance: %s", base::Error::fromErrno("open lock file", errno).message());
    return si;
  }
  if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
    becomeFirst(*si, std::move(lock), si->socketPath_, std::move(onSecondLaunch),
                std::move(launch));
    return si;
  }
  if (errno != EWOULDBLOCK) {
    base::logf("single instance: %s", base::Error::fromErrno("lock", errno).message());
    return si;
  }

  // Another instance holds the lock. It may still be starting or already ending, with
  // no one listening: then this launch runs as a further instance.
  if (!self) {
    base::logf("Failed to get working directory: %v", self.error());
    return si;
  }
  auto reply = ask(addr, encodeSecondInstanceData(*self));
  if (reply && *reply == kReplyShown) {
    si->role_ = Role::kForwarded;
    si->broughtForward_ = true;
    return si;
  }
  if (!reply || *reply != kReplyNoWindow) return si;
  // It runs without a window (it started where there was no display). A launch that
  // cannot show one either leaves it be; one that can takes its place.
  if (!launch.canShowWindow) {
    si->role_ = Role::kForwarded;
    return si;
  }
  reply = ask(addr, kHandOver);
  if (!reply || *reply != kReplyShown) return si;
  base::logf("single instance: the running copy shows no window; it ends and this launch "
             "takes its place");
  for (auto until = std::chrono::steady_clock::now() + kHandOverWait;;) {
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
      becomeFirst(*si, std::move(lock), si->socketPath_, std::move(onSecondLaunch),
                  std::move(launch));
      return si;
    }
    if (errno != EWOULDBLOCK || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  base::logf("single instance: the running copy did not end; running as another instance");
  return si;
}

void SingleInstance::serve() {
  base::AcceptPause pause;
  for (;;) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    int r = ::poll(fds, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0 || fds[1].revents != 0) return;
    base::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) {
      if (!pause.rideOut(errno, wake_.get())) return;
      continue;
    }
    pause.accepted();
    // Only this user's own launches may bring the window up.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        cred.uid != ::geteuid()) {
      continue;
    }
    auto text = readAll(conn.get(), kReplyWaitMs);
    if (!text) continue;
    const bool showsWindow = !launch_.showsWindow || launch_.showsWindow();
    if (*text == kHandOver) {
      if (showsWindow || !launch_.onHandOver) continue;
      writeAll(conn.get(), kReplyShown);
      conn.reset();
      base::logf("single instance: a launch that can show the window takes over; ending");
      launch_.onHandOver();
      continue;
    }
    auto data = decodeSecondInstanceData(*text);
    if (!data) {
      base::logf("single instance: %s", data.error().message());
      continue;
    }
    // Only a window can be brought forward; without one the launch is told so.
    writeAll(conn.get(), showsWindow ? kReplyShown : kReplyNoWindow);
    conn.reset();
    if (showsWindow && onSecondLaunch_) onSecondLaunch_(*data);
  }
}

SingleInstance::~SingleInstance() {
  if (server_.joinable()) {
    uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
    server_.join();
  }
  if (listener_.valid()) ::unlink(socketPath_.c_str());
}

}  // namespace rizodiv::webhost
