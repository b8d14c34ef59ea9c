#include "platform/display.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <xcb/xcb.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/private_file.h"

namespace platform {
namespace {

std::string envText(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

// The compositor's socket accepts a connection.
bool waylandAnswers(const std::string& display, const std::string& runtimeDir) {
  if (display.empty()) return false;
  std::string path = display;
  if (path.front() != '/') {
    if (runtimeDir.empty()) return false;
    path = runtimeDir + "/" + display;
  }
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof(addr.sun_path)) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return false;
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
}

}  // namespace

bool xDisplayAnswers(const std::string& name) {
  if (name.empty()) return false;
  // The attempt runs on a thread of its own, which is left to finish alone
  // when it takes too long.
  struct attempt {
    std::mutex mu;
    std::condition_variable done;
    std::optional<bool> answered;
  };
  auto a = std::make_shared<attempt>();
  std::thread([a, name] {
    xcb_connection_t* conn = xcb_connect(name.c_str(), nullptr);
    const bool ok = conn != nullptr && xcb_connection_has_error(conn) == 0;
    if (conn != nullptr) xcb_disconnect(conn);
    std::lock_guard lock(a->mu);
    a->answered = ok;
    a->done.notify_all();
  }).detach();
  std::unique_lock lock(a->mu);
  a->done.wait_for(lock, kDisplayProbeWait, [&] { return a->answered.has_value(); });
  return a->answered.value_or(false);
}

bool displayAnswers() {
  struct kept {
    std::string display, wayland, runtimeDir;
    std::chrono::steady_clock::time_point at;
    bool answers = false;
  };
  static std::mutex mu;
  static std::optional<kept> last;
  kept now{envText("DISPLAY"), envText("WAYLAND_DISPLAY"), envText("XDG_RUNTIME_DIR"),
           std::chrono::steady_clock::now(), false};
  std::lock_guard lock(mu);
  if (last && last->display == now.display && last->wayland == now.wayland &&
      last->runtimeDir == now.runtimeDir && now.at - last->at < kDisplayProbeLife) {
    return last->answers;
  }
  now.answers = waylandAnswers(now.wayland, now.runtimeDir) || xDisplayAnswers(now.display);
  last = now;
  return now.answers;
}

}  // namespace platform
