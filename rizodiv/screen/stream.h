// The screen stream: live JPEG tiles of this computer's screen on a websocket
// of their own (the screen socket), paced by the service's acknowledgements.
// One stream object per desktop controller; at most one stream runs at a time.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "rizodiv/screen/operator.h"

namespace rizodiv::screen {

class rizodivController;

// What a stream shows: every display, one display, or one window.
struct streamView {
  std::string Mode;  // "all", "display" or "window"
  uint32_t DisplayID = 0;
  uint32_t WindowID = 0;
  // Shown instead of a window view's window when that cannot be; never sent.
  uint32_t fallbackDisplay = 0;
};

// One image of a tick.
struct streamTile {
  std::string key;  // "d<display id>" or "w<window id>"
  Display disp;     // the display the tile lies on
  Rect rect;        // desktop units
  std::optional<Window> window;
  bool fallback = false;  // a window view's stand-in display
};

// The "view" argument: none when absent or null; refusals are invalid_args.
OpResult<std::optional<streamView>> parseStreamView(const nlohmann::json& args);
// The view as the wire shows it; `fallback` adds "fallback": true.
nlohmann::json wireView(const streamView& view, bool fallback);
// The tiles `view` yields on `displays` (`windows` for a window view), and
// whether the view's own display was there.
std::pair<std::vector<streamTile>, bool> viewTiles(const streamView& view,
                                                   const std::vector<Display>& displays,
                                                   const std::vector<Window>& windows);

// The start arguments, clamped, with what was given.
struct streamArgs {
  std::string streamID;
  int64_t fps = 3;
  int64_t maxWidth = 1024;
  int64_t quality = 60;
  std::optional<uint32_t> displayID;
  std::optional<streamView> view;
  bool fpsGiven = false, maxWidthGiven = false, qualityGiven = false;
};
OpResult<streamArgs> parseStreamArgs(const nlohmann::json& args);

// The screen socket's address beside the cloud lane at `laneURL`: "/ws/device/"
// (else "/ws/device?") becomes "/ws/device-screen/" ("/ws/device-screen?");
// empty when neither is there.
std::string cloudScreenURL(const std::string& laneURL);
// Beside a local lane: only "/ws/device?" is replaced; empty when absent.
std::string laneScreenURL(const std::string& laneURL);

// The stream as the controller reaches it.
class rizodivStreamer {
 public:
  virtual ~rizodivStreamer() = default;
  // The replies of "rizodiv_stream_start" and "rizodiv_stream_stop".
  virtual nlohmann::json handleStart(const nlohmann::json& cmd) = 0;
  virtual nlohmann::json handleStop(const nlohmann::json& cmd) = 0;
  // Every frame up to `seq` arrived.
  virtual void onAck(uint64_t seq) = 0;
  // The stream starting or running; empty when none.
  virtual std::string runningID() = 0;
  // The "streaming" block of the status.
  virtual nlohmann::json status() = 0;
  // Ends a running stream for a controller reason.
  virtual void stopAll(const std::string& reason) = 0;
  // Whether the desktop point lies in what the view shows.
  virtual bool viewContains(double x, double y) = 0;
  // The window a window view shows; 0 otherwise.
  virtual uint32_t inputWindow() = 0;
};

// The stream of `controller`, which it reaches weakly.
std::shared_ptr<rizodivStreamer> newRizodivStream(const std::shared_ptr<rizodivController>& controller);

}  // namespace rizodiv::screen
