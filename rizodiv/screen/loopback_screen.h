// The loopback screen server of the in-window live view: the screen stream of
// this computer dials it in place of the service, and its frames go to the page.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/error.h"

namespace rizodiv::screen {

// Serves "/ws/device-screen" on 127.0.0.1 at a port of the system's choosing.
// Only a connection from a program of this process's user is served, and only
// a request that names the server's random token, addresses the loopback host
// and port it listens on, and carries no "Origin" header (no web page can reach
// it from a browser) is upgraded.
class loopbackScreenServer {
 public:
  struct hooks {
    // The stream id is the one of the open view.
    std::function<bool(const std::string&)> current;
    // One frame envelope for the page.
    std::function<void(const std::string&)> emit;
    // A connection of the current stream ended.
    std::function<void()> ended;
  };

  // Open connections at most; more are closed as they come. The view has one
  // stream at a time.
  static constexpr size_t kMaxConnections = 16;

  // Listens and starts serving; an error when the listener cannot be made.
  static base::Result<std::unique_ptr<loopbackScreenServer>> start(hooks h);
  // Stops accepting and ends every open connection.
  ~loopbackScreenServer();
  loopbackScreenServer(const loopbackScreenServer&) = delete;
  loopbackScreenServer& operator=(const loopbackScreenServer&) = delete;

  // The address of the view's synthetic lane: the stream turns "/ws/device?" into
  // "/ws/device-screen?" and dials this server with the same token.
  std::string laneURL() const;

  struct Impl;

 private:
  explicit loopbackScreenServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

// The page's view of one "screen.frame": none when the frame carries no picture.
std::optional<std::string> frameEnvelope(const nlohmann::json& frame);

}  // namespace rizodiv::screen
