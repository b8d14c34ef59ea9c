// The screen stream: the start command, the screen socket and its handshake,
// the read task with acknowledgements, and the tick task that captures the
// view's tiles and paces itself by what the service acknowledges, by what
// capture costs and by the hourly frame budget.
#include "rizodiv/screen/stream.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <mutex>
#include <set>

#include "base/base64.h"
#include "base/go_format.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/task_runner.h"
#include "base/websocket.h"
#include "platform/machine_id.h"
#include "rizodiv/account/fingerprint.h"
#include "rizodiv/app.h"
#include "rizodiv/cloud_lane.h"
#include "rizodiv/lane_socket.h"
#include "rizodiv/lane_switch.h"
#include "rizodiv/lane_writer.h"
#include "rizodiv/screen/args.h"
#include "rizodiv/screen/mapping.h"
#include "rizodiv/screen/rizodiv_controller.h"

namespace rizodiv::screen {
namespace {

using namespace std::chrono_literals;

constexpr base::Duration kDialTimeout = 45s;
constexpr int kDialAttempts = 3;
constexpr base::Duration kReadyWait = 10s;
constexpr base::Duration kReadWait = 90s;
constexpr base::Duration kKeyframeEvery = 5s;
constexpr base::Duration kStallHalving = 5s;
constexpr base::Duration kMinRateLimit = 30s;
constexpr base::Duration kFocusQuiet = 250ms;
constexpr base::Duration kStatsEvery = 60s;
constexpr double kSlowCaptureMs = 60;
constexpr int kWindowMissesForFallback = 3;
constexpr uint16_t kCloseNotPaired = 4003;
constexpr uint16_t kCloseUnknownStream = 4004;

bool isTimeSet(base::TimePoint t) { return t != base::TimePoint{}; }

int64_t unixMillis(base::TimePoint t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// A whole number within 0..4294967295 given as a number (text is not one).
std::optional<uint32_t> displayNumber(const nlohmann::json& v) {
  if (!v.is_number()) return std::nullopt;
  auto [ok, n] = numberValue(v);
  if (!ok || n < 0 || n > 4294967295.0 || n != std::trunc(n)) return std::nullopt;
  return static_cast<uint32_t>(n);
}

const Display* primaryOrFirst(const std::vector<Display>& displays) {
  for (const Display& d : displays) {
    if (d.Primary) return &d;
  }
  return displays.empty() ? nullptr : &displays.front();
}

// The display `id`, else the primary, else the first.
const Display& displayOrPrimary(const std::vector<Display>& displays, uint32_t id) {
  if (const Display* d = displayByID(displays, id)) return *d;
  return *primaryOrFirst(displays);
}

streamTile displayTile(const Display& d, bool fallback) {
  return {"d" + std::to_string(d.ID), d, Rect{d.X, d.Y, d.W, d.H}, std::nullopt, fallback};
}

streamTile windowFallbackTile(const streamView& view, const std::vector<Display>& displays) {
  return displayTile(displayOrPrimary(displays, view.fallbackDisplay), true);
}

std::string replaceFirst(const std::string& s, const std::string& from, const std::string& to) {
  const size_t at = s.find(from);
  if (at == std::string::npos) return "";
  return s.substr(0, at) + to + s.substr(at + from.size());
}

// Why a socket read failed, as a reason of the stream's end.
std::string readFailure(const base::WebSocketConn& conn, const base::Error& err) {
  if (err.code() == base::kWebSocketClosedCode) {
    if (auto info = conn.closeInfo()) {
      if (info->code == kCloseNotPaired) return "not_paired";
      if (info->code == kCloseUnknownStream) return "unknown_stream";
    }
  }
  return "ws_lost";
}

std::optional<nlohmann::json> parseObject(const std::string& text) {
  auto v = nlohmann::json::parse(text, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  return v;
}

}  // namespace

OpResult<std::optional<streamView>> parseStreamView(const nlohmann::json& args) {
  using R = OpResult<std::optional<streamView>>;
  auto it = args.find("view");
  if (it == args.end() || it->is_null()) return {std::optional<streamView>{}, std::nullopt};
  if (!it->is_object()) return R::fail(argError("view must be an object"));
  const std::string mode = base::jsonString(*it, "mode");
  streamView v;
  v.Mode = mode;
  if (mode == "all") return {v, std::nullopt};
  if (mode == "window") {
    auto id = it->contains("window_id") ? parseWindowID((*it)["window_id"]) : std::nullopt;
    if (!id) return R::fail(argError("view.window_id is required for mode window"));
    v.WindowID = *id;
    return {v, std::nullopt};
  }
  if (mode == "display") {
    auto id = it->contains("display_id") ? displayNumber((*it)["display_id"]) : std::nullopt;
    if (!id) return R::fail(argError("view.display_id is required for mode display"));
    v.DisplayID = *id;
    return {v, std::nullopt};
  }
  return R::fail(argError("view.mode must be all, display or window"));
}

nlohmann::json wireView(const streamView& view, bool fallback) {
  nlohmann::json out = {{"mode", view.Mode}};
  if (view.Mode == "window") out["window_id"] = std::to_string(view.WindowID);
  if (view.Mode == "display") out["display_id"] = view.DisplayID;
  if (fallback) out["fallback"] = true;
  return out;
}

std::pair<std::vector<streamTile>, bool> viewTiles(const streamView& view,
                                                   const std::vector<Display>& displays,
                                                   const std::vector<Window>& windows) {
  std::vector<streamTile> tiles;
  if (displays.empty()) return {tiles, false};
  if (view.Mode == "all") {
    for (const Display& d : displays) tiles.push_back(displayTile(d, false));
    return {tiles, true};
  }
  if (view.Mode == "window") {
    for (const Window& w : windows) {
      if (w.ID != view.WindowID) continue;
      tiles.push_back({"w" + std::to_string(w.ID), displayOrPrimary(displays, w.DisplayID),
                       w.Bounds, w, false});
      return {tiles, true};
    }
    tiles.push_back(windowFallbackTile(view, displays));
    return {tiles, true};
  }
  if (const Display* d = displayByID(displays, view.DisplayID)) {
    tiles.push_back(displayTile(*d, false));
    return {tiles, true};
  }
  tiles.push_back(displayTile(*primaryOrFirst(displays), false));
  return {tiles, false};
}

OpResult<streamArgs> parseStreamArgs(const nlohmann::json& args) {
  streamArgs a;
  auto id = args.find("stream_id");
  if (id == args.end() || !id->is_string() || base::trimSpace(id->get<std::string>()).empty()) {
    return OpResult<streamArgs>::fail(argError("stream_id is required"));
  }
  a.streamID = id->get<std::string>();
  auto number = [&](const char* key, bool& given) -> std::optional<int64_t> {
    auto it = args.find(key);
    if (it == args.end() || !it->is_number()) return std::nullopt;
    auto [ok, n] = numberValue(*it);
    if (!ok) return std::nullopt;
    given = true;
    if (n >= 9.2e18) return INT64_MAX;
    if (n <= -9.2e18) return INT64_MIN;
    return static_cast<int64_t>(n);
  };
  if (auto v = number("fps", a.fpsGiven)) a.fps = std::clamp<int64_t>(*v, 1, 5);
  if (auto v = number("max_width", a.maxWidthGiven)) a.maxWidth = std::clamp<int64_t>(*v, 160, 4096);
  if (auto v = number("quality", a.qualityGiven)) a.quality = std::clamp<int64_t>(*v, 1, 100);
  bool displayGiven = false;
  if (auto v = number("display_id", displayGiven); v && *v >= 0) {
    a.displayID = static_cast<uint32_t>(*v);
  }
  auto view = parseStreamView(args);
  if (view.err) return OpResult<streamArgs>::fail(*view.err);
  a.view = *view.value;
  return {a, std::nullopt};
}

std::string cloudScreenURL(const std::string& laneURL) {
  if (std::string u = replaceFirst(laneURL, "/ws/device/", "/ws/device-screen/"); !u.empty()) {
    return u;
  }
  return laneScreenURL(laneURL);
}

std::string laneScreenURL(const std::string& laneURL) {
  return replaceFirst(laneURL, "/ws/device?", "/ws/device-screen?");
}

// The one implementation of the stream. Its lock `mu_` guards every field
// below it and is never held with the controller's own lock, nor across an
// operator call, a socket call, a writer call or an event.
class rizodivStream final : public rizodivStreamer,
                            public std::enable_shared_from_this<rizodivStream> {
 public:
  explicit rizodivStream(const std::shared_ptr<rizodivController>& d)
      : d_(d), op_(d->op_), clock_(d->clock_) {}

  nlohmann::json handleStart(const nlohmann::json& cmd) override;
  nlohmann::json handleStop(const nlohmann::json& cmd) override;
  void onAck(uint64_t n) override;
  std::string runningID() override {
    std::lock_guard lock(mu_);
    return streamID_;
  }
  nlohmann::json status() override;
  void stopAll(const std::string& reason) override;
  bool viewContains(double x, double y) override;
  uint32_t inputWindow() override {
    std::lock_guard lock(mu_);
    return view_.Mode == "window" ? view_.WindowID : 0;
  }

 private:
  struct tileState {
    uint64_t hash = 0;
    bool hasHash = false;
    base::TimePoint keyframeAt{};
  };
  struct tickTiles {
    std::vector<streamTile> tiles;
    streamView view;
    std::optional<std::vector<Window>> windows;
  };
  struct connected {
    std::shared_ptr<base::WebSocketConn> conn;
    std::string failure;  // a reason of "stream_stopped" when conn is null
  };

  // The view a start or re-aim asks for; `fallback` tells that a kept window
  // view's window is gone.
  OpResult<streamView> resolveView(const std::optional<streamView>& current, const streamArgs& a,
                                   bool& fallback);
  nlohmann::json reaim(const streamArgs& a, uint64_t epoch);
  nlohmann::json refuseStart(const rizodivError& err);
  nlohmann::json releaseStart(const std::string& reason);
  connected connect(const std::string& url, const std::string& streamID, const streamView& view);
  std::optional<Display> helloDisplay(const streamView& view);
  void readLoop(std::shared_ptr<base::WebSocketConn> conn, uint64_t epoch);
  void runLoop(base::ContextPtr stop, uint64_t epoch);
  void tickEpoch(base::TimePoint now, uint64_t epoch);
  std::optional<tickTiles> tilesFor(uint64_t epoch);
  bool gateClosed(uint64_t epoch);
  bool sendTile(base::TimePoint now, uint64_t epoch, int64_t quality, int64_t maxWidth,
                const streamTile& tile, const streamView& view);
  OpResult<Frame> captureTile(const streamTile& tile, int w, int h, int64_t quality);
  void noteWindowShot(uint64_t epoch, const OpResult<Frame>& shot);
  void noteCapture(uint64_t epoch, base::Duration took);
  void skip(uint64_t epoch);
  std::optional<std::vector<Window>> windowsForTick();
  uint32_t focusedNow();
  void noteFocus(base::TimePoint now, uint64_t epoch, const std::optional<std::vector<Window>>& windows);
  std::optional<std::string> statsLineLocked(base::TimePoint now);
  void end(uint64_t epoch, const std::string& reason);
  void emit(nlohmann::json event);
  base::Duration writeWait();
  bool liveLocked(uint64_t epoch) const { return active_ && epoch_ == epoch; }

  const std::weak_ptr<rizodivController> d_;
  const std::shared_ptr<Operator> op_;
  base::Clock& clock_;

  std::mutex mu_;
  uint64_t epoch_ = 0;
  bool active_ = false;
  bool starting_ = false;
  std::string streamID_;
  int64_t fps_ = 3;
  int64_t maxWidth_ = 1024;
  int64_t quality_ = 60;
  streamView view_;
  uint64_t seq_ = 0;
  uint64_t lastAcked_ = 0;
  int64_t sent_ = 0, skipped_ = 0, dropped_ = 0, bytes_ = 0;
  std::map<std::string, tileState> tiles_;
  base::TimePoint stalledSince_{}, minFpsSince_{};
  bool gated_ = false;
  bool displayGone_ = false;
  uint32_t lastFocused_ = 0;
  base::TimePoint focusEmittedAt_{};
  int64_t windowMisses_ = 0;
  double captureMs_ = 0;
  base::TimePoint statsAt_{};
  std::shared_ptr<base::WebSocketConn> conn_;
  std::shared_ptr<wsWriter> writer_;
  base::CancelFn stop_;
};

void rizodivStream::emit(nlohmann::json event) {
  if (auto d = d_.lock()) d->emit(std::move(event));
}

base::Duration rizodivStream::writeWait() {
  auto d = d_.lock();
  if (!d || d->app_ == nullptr) return 10s;
  base::Duration wait;
  {
    std::lock_guard lock(d->app_->mu);
    wait = d->app_->wsWriteWait;
  }
  return wait > base::Duration::zero() ? wait : 10s;
}

OpResult<streamView> rizodivStream::resolveView(const std::optional<streamView>& current,
                                                const streamArgs& a, bool& fallback) {
  fallback = false;
  auto displays = op_->Displays();
  if (!displays.value || displays.value->empty()) return OpResult<streamView>::fail(errDisplayNotFound());
  const std::vector<Display>& list = *displays.value;
  streamView v;
  bool explicitView = true;
  if (a.view) {
    v = *a.view;
  } else if (a.displayID) {
    v.Mode = "display";
    v.DisplayID = *a.displayID;
  } else if (current) {
    v = *current;
    explicitView = false;
  } else {
    v.Mode = "display";
    v.DisplayID = primaryOrFirst(list)->ID;
  }
  if (v.Mode == "all") return {v, std::nullopt};
  if (v.Mode == "window") {
    auto d = d_.lock();
    bool backEnd = false;
    auto windows = d ? d->windowsOf(backEnd) : OpResult<std::vector<Window>>::fail(errCaptureFailed());
    if (!backEnd) return OpResult<streamView>::fail(errWindowCaptureUnsupported());
    if (!windows.value) {
      if (explicitView) return OpResult<streamView>::fail(errCaptureFailed());
      return {v, std::nullopt};
    }
    for (const Window& w : *windows.value) {
      if (w.ID != v.WindowID) continue;
      v.fallbackDisplay = displayOrPrimary(list, w.DisplayID).ID;
      return {v, std::nullopt};
    }
    if (explicitView) return OpResult<streamView>::fail(errWindowNotFound());
    v.fallbackDisplay = displayOrPrimary(list, v.fallbackDisplay).ID;
    fallback = true;
    return {v, std::nullopt};
  }
  if (!displayByID(list, v.DisplayID)) return OpResult<streamView>::fail(errDisplayNotFound());
  return {v, std::nullopt};
}

nlohmann::json rizodivStream::refuseStart(const rizodivError& err) {
  emit({{"event", "stream_stopped"}, {"reason", err.Code}});
  return flatten(err);
}

nlohmann::json rizodivStream::releaseStart(const std::string& reason) {
  {
    std::lock_guard lock(mu_);
    starting_ = false;
    streamID_.clear();
  }
  emit({{"event", "stream_stopped"}, {"reason", reason}});
  if (reason == "display_not_found") return flatten(errDisplayNotFound());
  return {{"error", base::sprintf("Could not start the screen stream (%s)", reason)},
          {"code", "capture_failed"}};
}

nlohmann::json rizodivStream::handleStart(const nlohmann::json& cmd) {
  auto parsed = parseStreamArgs(cmd);
  if (parsed.err) return flatten(*parsed.err);
  const streamArgs& a = *parsed.value;

  // A start of the stream that runs re-aims it; another one is refused.
  auto running = [&]() -> std::optional<nlohmann::json> {
    std::unique_lock lock(mu_);
    if (!active_ && !starting_) return std::nullopt;
    const std::string id = streamID_;
    const streamView view = view_;
    const uint64_t epoch = epoch_;
    const bool active = active_;
    lock.unlock();
    if (id != a.streamID) return nlohmann::json{{"error", "a stream is already running"}, {"code", "busy"}};
    if (!active) return nlohmann::json{{"ok", true}, {"view", wireView(view, false)}};
    return reaim(a, epoch);
  };
  if (auto reply = running()) return *reply;

  bool fallback = false;
  auto view = resolveView(std::nullopt, a, fallback);
  if (view.err) return refuseStart(*view.err);
  const uint32_t focused = focusedNow();

  // The socket: beside the lane the command came on, else beside the cloud lane.
  std::string url;
  bool laneless = false;
  auto d = d_.lock();
  App* app = d ? d->app_ : nullptr;
  if (fromLocalLane(cmd) && app != nullptr) {
    std::lock_guard lock(app->mu);
    if (app->localLane) url = laneScreenURL(app->localLane->wsURL);
  } else if (cmd.contains(std::string(kInWindowKey))) {
    // The in-window view streams to its own loopback server only; without one
    // there is nowhere to send the person's screen.
    url = laneScreenURL(base::jsonString(cmd, std::string(kInWindowLaneKey)));
    laneless = url.empty();
  } else if (app != nullptr) {
    url = cloudScreenURL(buildWSURL(*app));
  }
  d.reset();

  uint64_t epoch = 0;
  {
    std::unique_lock lock(mu_);
    if (active_ || starting_) {
      const bool same = streamID_ == a.streamID;
      const streamView reserved = view_;
      lock.unlock();
      if (same) return {{"ok", true}, {"view", wireView(reserved, false)}};
      return {{"error", "a stream is already running"}, {"code", "busy"}};
    }
    starting_ = true;
    streamID_ = a.streamID;
    fps_ = a.fps;
    maxWidth_ = a.maxWidth;
    quality_ = a.quality;
    view_ = *view.value;
    seq_ = lastAcked_ = 0;
    sent_ = skipped_ = dropped_ = bytes_ = 0;
    stalledSince_ = minFpsSince_ = {};
    gated_ = displayGone_ = false;
    captureMs_ = 0;
    focusEmittedAt_ = {};
    windowMisses_ = 0;
    tiles_.clear();
    lastFocused_ = focused;
    statsAt_ = clock_.now();
    epoch = ++epoch_;
  }

  connected c = laneless || url.empty() ? connected{nullptr, "ws_lost"}
                                        : connect(url, a.streamID, *view.value);
  if (!c.conn) return releaseStart(c.failure);
  auto writer = newWSWriter(newWebSocketLaneSocket(c.conn), writeWait(), clock_);
  base::CancelableContext stop = base::withCancel(base::background());
  {
    std::unique_lock lock(mu_);
    if (epoch_ == epoch) {
      active_ = true;
      starting_ = false;
      conn_ = c.conn;
      writer_ = writer;
      stop_ = stop.cancel;
      const streamView shown = view_;
      lock.unlock();
      auto self = shared_from_this();
      base::spawnTask("screen stream read", [self, conn = c.conn, epoch] { self->readLoop(conn, epoch); });
      base::spawnTask("screen stream tick",
                      [self, ctx = stop.context, epoch] { self->runLoop(ctx, epoch); });
      return {{"ok", true}, {"view", wireView(shown, false)}};
    }
  }
  stop.cancel();
  writer->close();
  c.conn->closeTransport();
  return releaseStart("session_stopped");
}

nlohmann::json rizodivStream::reaim(const streamArgs& a, uint64_t epoch) {
  const uint32_t focused = focusedNow();
  std::optional<streamView> current;
  {
    std::lock_guard lock(mu_);
    if (liveLocked(epoch)) current = view_;
  }
  if (!current) {
    return {{"error", "The screen stream ended while it was being re-aimed — start it again"},
            {"code", "busy"}};
  }
  bool fallback = false;
  auto view = resolveView(current, a, fallback);
  if (view.err) return flatten(*view.err);
  std::lock_guard lock(mu_);
  if (!liveLocked(epoch)) {
    return {{"error", "The screen stream ended while it was being re-aimed — start it again"},
            {"code", "busy"}};
  }
  if (a.fpsGiven) fps_ = a.fps;
  if (a.maxWidthGiven) maxWidth_ = a.maxWidth;
  if (a.qualityGiven) quality_ = a.quality;
  view_ = *view.value;
  tiles_.clear();
  displayGone_ = false;
  lastFocused_ = focused;
  focusEmittedAt_ = {};
  windowMisses_ = 0;
  return {{"ok", true}, {"view", wireView(view_, fallback)}};
}

std::optional<Display> rizodivStream::helloDisplay(const streamView& view) {
  auto displays = op_->Displays();
  if (!displays.value || displays.value->empty()) return std::nullopt;
  if (view.Mode == "all") return *primaryOrFirst(*displays.value);
  auto [tiles, found] = viewTiles(view, *displays.value, {});
  if (tiles.empty()) return std::nullopt;
  return tiles.front().disp;
}

rizodivStream::connected rizodivStream::connect(const std::string& url, const std::string& streamID,
                                                const streamView& view) {
  auto d = d_.lock();
  if (!d) return {nullptr, "ws_lost"};
  base::ContextPtr wait;
  {
    std::lock_guard lock(d->mu_);
    wait = (d->state_ == "active" || d->state_ == "paused") && d->sessCtx_ ? d->sessCtx_
                                                                            : base::background();
  }
  std::unique_ptr<base::WebSocketConn> dialled;
  base::Duration delay = 1s;
  for (int attempt = 0; attempt < kDialAttempts && !dialled; ++attempt) {
    if (attempt > 0) {
      if (!d->sleep(wait, jitterDelay(delay))) return {nullptr, "session_stopped"};
      delay = std::min<base::Duration>(delay * 2, 30s);
    }
    base::DialOptions options;
    options.timeout = kDialTimeout;
    options.proxyFromEnvironment = true;
    options.clock = &clock_;
    auto conn = base::WebSocketConn::dial(url, options);
    if (conn) {
      dialled = std::move(*conn);
    } else {
      base::logf("rizodiv stream %s: dial failed: %s", streamID, conn.error().message());
    }
  }
  if (!dialled) return {nullptr, "dial_failed"};
  std::shared_ptr<base::WebSocketConn> conn = std::move(dialled);
  auto fail = [&](const std::string& reason) {
    conn->closeTransport();
    return connected{nullptr, reason};
  };
  auto shown = helloDisplay(view);
  if (!shown) return fail("display_not_found");
  const nlohmann::json hello = {{"type", "screen.hello"},
                                {"stream_id", streamID},
                                {"fingerprint", account::deviceFingerprint()},
                                {"hostname", platform::hostName()},
                                {"display_id", shown->ID},
                                {"logical_w", shown->W},
                                {"logical_h", shown->H},
                                {"scale", shown->Scale}};
  const base::Duration ww = writeWait();
  if (!conn->writeText(hello.dump(), clock_.now() + ww)) return fail("dial_failed");
  const base::TimePoint deadline = clock_.now() + kReadyWait;
  for (;;) {
    auto message = conn->readMessage(deadline);
    if (!message) return fail(readFailure(*conn, message.error()));
    auto msg = parseObject(*message);
    if (!msg) continue;
    const std::string type = base::jsonString(*msg, "type");
    if (type == "screen.ready") return {conn, ""};
    if (type == "ping" && !conn->writeText(R"({"type":"pong"})", clock_.now() + ww)) {
      return fail("ws_lost");
    }
  }
}

void rizodivStream::readLoop(std::shared_ptr<base::WebSocketConn> conn, uint64_t epoch) {
  for (;;) {
    auto message = conn->readMessage(clock_.now() + kReadWait);
    if (!message) {
      end(epoch, readFailure(*conn, message.error()));
      return;
    }
    auto msg = parseObject(*message);
    if (!msg) continue;
    const std::string type = base::jsonString(*msg, "type");
    if (type == "screen.ack") {
      auto it = msg->find("seq");
      if (it == msg->end()) continue;
      auto [ok, n] = numberValue(*it);
      if (!ok || !it->is_number() || n < 0) continue;
      if (auto d = d_.lock()) d->onAck(n >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(n));
    } else if (type == "screen.stop") {
      end(epoch, "server");
    } else if (type == "ping") {
      std::shared_ptr<wsWriter> writer;
      {
        std::lock_guard lock(mu_);
        if (liveLocked(epoch)) writer = writer_;
      }
      if (writer) writer->sendControl(R"({"type":"pong"})");
    }
  }
}

void rizodivStream::onAck(uint64_t n) {
  std::lock_guard lock(mu_);
  const uint64_t acked = std::min(n, seq_);
  if (acked <= lastAcked_) return;
  lastAcked_ = acked;
  stalledSince_ = {};
  minFpsSince_ = {};
}

nlohmann::json rizodivStream::handleStop(const nlohmann::json& cmd) {
  const std::string id = base::jsonString(cmd, "stream_id");
  {
    std::lock_guard lock(mu_);
    if (!id.empty() && !streamID_.empty() && id != streamID_) return {{"ok", true}};
  }
  end(0, "server");
  return {{"ok", true}};
}

void rizodivStream::stopAll(const std::string& reason) {
  static const std::set<std::string> kept = {"budget",       "server",       "ws_lost",
                                             "not_paired",   "dial_failed",  "screen_lock",
                                             "backpressure", "secure_input", "unknown_stream"};
  end(0, kept.contains(reason) ? reason : "session_stopped");
}

void rizodivStream::end(uint64_t epoch, const std::string& reason) {
  std::shared_ptr<base::WebSocketConn> conn;
  std::shared_ptr<wsWriter> writer;
  base::CancelFn stop;
  std::string id;
  int64_t sent = 0, skipped = 0, dropped = 0, bytes = 0;
  {
    std::lock_guard lock(mu_);
    if (epoch != 0 && epoch != epoch_) return;
    ++epoch_;
    if (!active_) return;
    active_ = starting_ = false;
    tiles_.clear();
    conn = std::exchange(conn_, nullptr);
    writer = std::exchange(writer_, nullptr);
    stop = std::exchange(stop_, base::CancelFn{});
    id = std::exchange(streamID_, "");
    sent = sent_;
    skipped = skipped_;
    dropped = dropped_;
    bytes = bytes_;
  }
  stop();
  if (writer) writer->close();
  if (conn) conn->closeTransport();
  base::logf("rizodiv stream %s stopped (%s): sent=%d skipped=%d dropped=%d bytes=%d", id, reason,
             sent, skipped, dropped, bytes);
  emit({{"event", "stream_stopped"}, {"reason", reason}});
}

nlohmann::json rizodivStream::status() {
  std::lock_guard lock(mu_);
  nlohmann::json out = {{"active", active_}, {"fps", 0}, {"seq", seq_}};
  if (active_) {
    out["fps"] = fps_;
    out["view"] = wireView(view_, false);
  }
  return out;
}

std::optional<std::string> rizodivStream::statsLineLocked(base::TimePoint now) {
  if (!isTimeSet(statsAt_)) {
    statsAt_ = now;
    return std::nullopt;
  }
  if (now - statsAt_ < kStatsEvery) return std::nullopt;
  statsAt_ = now;
  return base::sprintf("rizodiv stream %s: fps=%d sent=%d skipped=%d dropped=%d bytes=%d avg_capture=%sms",
                       streamID_, fps_, sent_, skipped_, dropped_, bytes_,
                       base::formatFloat(captureMs_, 'f', 1));
}

// --- The tick task ---

void rizodivStream::runLoop(base::ContextPtr stop, uint64_t epoch) {
  for (;;) {
    int64_t fps = 1;
    {
      std::lock_guard lock(mu_);
      fps = std::max<int64_t>(fps_, 1);
    }
    if (!base::sleepFor(clock_, *stop, std::chrono::nanoseconds(1'000'000'000 / fps))) return;
    tickEpoch(clock_.now(), epoch);
  }
}

void rizodivStream::tickEpoch(base::TimePoint now, uint64_t epoch) {
  {
    auto d = d_.lock();
    const std::string state = d ? d->state() : "none";
    if (state != "active" && state != "paused") {
      end(epoch, "session_stopped");
      return;
    }
  }
  auto tick = tilesFor(epoch);
  if (!tick) {
    skip(epoch);
    return;
  }
  std::unique_lock lock(mu_);
  if (!liveLocked(epoch)) return;
  std::optional<std::string> stats = statsLineLocked(now);
  const uint64_t window = 2 * tick->tiles.size();
  if (seq_ - lastAcked_ < window) {
    const int64_t quality = quality_;
    const int64_t maxWidth = maxWidth_;
    lock.unlock();
    if (stats) base::logf("%s", *stats);
    if (gateClosed(epoch)) return;
    noteFocus(now, epoch, tick->windows);
    for (const streamTile& tile : tick->tiles) {
      if (!sendTile(now, epoch, quality, maxWidth, tile, tick->view)) break;
    }
    return;
  }
  ++dropped_;
  if (!isTimeSet(stalledSince_)) stalledSince_ = now;
  if (isTimeSet(minFpsSince_) && now - minFpsSince_ >= kMinRateLimit) {
    lock.unlock();
    end(epoch, "backpressure");
    return;
  }
  if (now - stalledSince_ >= kStallHalving) {
    lastAcked_ = seq_;
    stalledSince_ = now;
    fps_ = std::max<int64_t>(fps_ / 2, 1);
    if (fps_ == 1 && !isTimeSet(minFpsSince_)) minFpsSince_ = now;
  }
  lock.unlock();
  if (stats) base::logf("%s", *stats);
}

std::optional<std::vector<Window>> rizodivStream::windowsForTick() {
  auto d = d_.lock();
  if (!d) return std::nullopt;
  bool backEnd = false;
  auto list = d->windowsOf(backEnd);
  if (!list.value) return std::nullopt;
  return std::move(*list.value);
}

uint32_t rizodivStream::focusedNow() {
  auto windows = windowsForTick();
  if (!windows) return 0;
  for (const Window& w : *windows) {
    if (w.Focused) return w.ID;
  }
  return 0;
}

std::optional<rizodivStream::tickTiles> rizodivStream::tilesFor(uint64_t epoch) {
  auto displays = op_->Displays();
  if (!displays.value || displays.value->empty()) return std::nullopt;
  tickTiles out;
  {
    std::lock_guard lock(mu_);
    out.view = view_;
  }
  if (out.view.Mode == "window") {
    out.windows = windowsForTick();
    if (!out.windows) return std::nullopt;
  }
  auto [tiles, found] = viewTiles(out.view, *displays.value, out.windows.value_or(std::vector<Window>{}));
  if (tiles.empty()) return std::nullopt;
  bool fallbackDue = false;
  bool wasGone = false;
  {
    std::lock_guard lock(mu_);
    if (!liveLocked(epoch)) return std::nullopt;
    if (out.view.Mode == "window" && tiles.front().window &&
        tiles.front().window->ID == view_.WindowID) {
      view_.fallbackDisplay = tiles.front().disp.ID;
      if (windowMisses_ >= kWindowMissesForFallback) {
        windowMisses_ = 0;
        fallbackDue = true;
      }
    } else if (out.view.Mode == "window") {
      windowMisses_ = 0;
    }
    out.view.fallbackDisplay = view_.fallbackDisplay;
    wasGone = displayGone_;
    displayGone_ = out.view.Mode == "display" && !found;
  }
  if (fallbackDue) tiles = {windowFallbackTile(out.view, *displays.value)};
  if (out.view.Mode == "display" && !found && !wasGone) emit({{"event", "display_changed"}});
  out.tiles = std::move(tiles);
  return out;
}

bool rizodivStream::gateClosed(uint64_t epoch) {
  const bool closed = op_->SecureInputActive() || op_->ScreenLocked();
  bool changed = false;
  {
    std::lock_guard lock(mu_);
    if (!liveLocked(epoch)) return true;
    changed = gated_ != closed;
    gated_ = closed;
    if (closed) ++skipped_;
  }
  if (changed) emit({{"event", "secure_input"}, {"active", closed}});
  return closed;
}

void rizodivStream::noteFocus(base::TimePoint now, uint64_t epoch,
                              const std::optional<std::vector<Window>>& windows) {
  std::optional<std::vector<Window>> listed = windows ? windows : windowsForTick();
  if (!listed) return;
  const Window* focused = nullptr;
  for (const Window& w : *listed) {
    if (w.Focused) {
      focused = &w;
      break;
    }
  }
  if (focused == nullptr) return;
  {
    std::lock_guard lock(mu_);
    if (!liveLocked(epoch) || focused->ID == lastFocused_) return;
    if (isTimeSet(focusEmittedAt_) && now - focusEmittedAt_ < kFocusQuiet) return;
    lastFocused_ = focused->ID;
    focusEmittedAt_ = now;
  }
  emit({{"event", "window_changed"}, {"window", windowEntry(*focused)}});
}

void rizodivStream::skip(uint64_t epoch) {
  std::lock_guard lock(mu_);
  if (liveLocked(epoch)) ++skipped_;
}

void rizodivStream::noteWindowShot(uint64_t epoch, const OpResult<Frame>& shot) {
  std::lock_guard lock(mu_);
  if (!liveLocked(epoch)) return;
  if (shot.value && !shot.err) {
    windowMisses_ = 0;
  } else if (shot.err && shot.err->Code == "window_not_found") {
    ++windowMisses_;
  }
}

void rizodivStream::noteCapture(uint64_t epoch, base::Duration took) {
  std::lock_guard lock(mu_);
  if (!liveLocked(epoch)) return;
  const double ms = std::chrono::duration<double, std::milli>(took).count();
  captureMs_ = captureMs_ == 0 ? ms : 0.7 * captureMs_ + 0.3 * ms;
  if (captureMs_ > kSlowCaptureMs && fps_ > 1) {
    fps_ /= 2;
    captureMs_ = 0;
  }
}

OpResult<Frame> rizodivStream::captureTile(const streamTile& tile, int w, int h, int64_t quality) {
  if (!tile.window) {
    CaptureRequest req;
    req.DisplayID = tile.disp.ID;
    req.TargetW = w;
    req.TargetH = h;
    req.Format = "jpeg";
    req.Quality = static_cast<int>(quality);
    req.ShowCursor = true;
    req.ExcludeSelf = true;
    return op_->Capture(req);
  }
  auto* windows = dynamic_cast<windowOperator*>(op_.get());
  if (windows == nullptr) return OpResult<Frame>::fail(errWindowCaptureUnsupported());
  WindowCaptureRequest req;
  req.WindowID = tile.window->ID;
  req.Bounds = tile.rect;
  req.TargetW = w;
  req.TargetH = h;
  req.Format = "jpeg";
  req.Quality = static_cast<int>(quality);
  req.ShowCursor = true;
  return windows->CaptureWindow(req);
}

bool rizodivStream::sendTile(base::TimePoint now, uint64_t epoch, int64_t quality,
                             int64_t maxWidth, const streamTile& tile, const streamView& view) {
  int64_t budget = 1150000;
  if (tile.rect.W > 0 && tile.rect.H > 0) {
    const double pixels = double(maxWidth) * double(maxWidth) * tile.rect.H / tile.rect.W;
    budget = std::clamp<int64_t>(static_cast<int64_t>(std::max(pixels, 1.0)), 1, 2000000);
  }
  auto [w, h] = targetSize(budget, tile.rect.W, tile.rect.H, tile.disp.Scale);
  if (w <= 0 || h <= 0) {
    skip(epoch);
    return true;
  }
  const base::TimePoint before = clock_.now();
  OpResult<Frame> shot = captureTile(tile, w, h, quality);
  const base::Duration took = clock_.now() - before;
  if (tile.window) noteWindowShot(epoch, shot);
  if (shot.err || !shot.value || shot.value->Data.empty()) {
    skip(epoch);
    return true;
  }
  noteCapture(epoch, took);
  const Frame& frame = *shot.value;
  uint64_t seq = 0;
  {
    std::lock_guard lock(mu_);
    if (!liveLocked(epoch)) return false;
    tileState& st = tiles_[tile.key];
    if (st.hasHash && st.hash == frame.Hash && isTimeSet(st.keyframeAt) &&
        now - st.keyframeAt < kKeyframeEvery) {
      ++skipped_;
      return true;
    }
    seq = seq_;
  }
  const nlohmann::json message = {
      {"type", "screen.frame"},
      {"seq", seq + 1},
      {"ts_ms", unixMillis(now)},
      {"format", "jpeg"},
      {"width", frame.W},
      {"height", frame.H},
      {"logical_w", tile.rect.W},
      {"logical_h", tile.rect.H},
      {"display_id", tile.window ? tile.window->DisplayID : tile.disp.ID},
      {"view", wireView(view, tile.fallback)},
      {"tile", {{"x", tile.rect.X}, {"y", tile.rect.Y}, {"w", tile.rect.W}, {"h", tile.rect.H}}},
      {"data", base::base64Encode(frame.Data)}};
  std::string bytes = message.dump();
  auto d = d_.lock();
  const bool allowed = !d || !d->limiter_.allowFrame(static_cast<int64_t>(bytes.size()));
  d.reset();
  std::shared_ptr<wsWriter> writer;
  {
    std::lock_guard lock(mu_);
    if (!liveLocked(epoch)) return false;
    if (!allowed) {
      fps_ = std::max<int64_t>(fps_ / 2, 1);
      ++skipped_;
      return false;
    }
    seq_ = seq + 1;
    ++sent_;
    bytes_ += static_cast<int64_t>(bytes.size());
    tileState& st = tiles_[tile.key];
    st.hash = frame.Hash;
    st.hasHash = true;
    st.keyframeAt = now;
    writer = writer_;
  }
  if (writer) writer->sendFrame(tile.key, std::move(bytes));
  return true;
}

bool rizodivStream::viewContains(double x, double y) {
  auto displays = op_->Displays();
  if (!displays.value || displays.value->empty()) return false;
  streamView view;
  {
    std::lock_guard lock(mu_);
    view = view_;
  }
  std::vector<Window> windows;
  if (view.Mode == "window") windows = windowsForTick().value_or(std::vector<Window>{});
  auto [tiles, found] = viewTiles(view, *displays.value, windows);
  for (const streamTile& t : tiles) {
    if (x >= t.rect.X && x < t.rect.X + t.rect.W && y >= t.rect.Y && y < t.rect.Y + t.rect.H) {
      return true;
    }
  }
  return false;
}

std::shared_ptr<rizodivStreamer> newRizodivStream(const std::shared_ptr<rizodivController>& controller) {
  return std::make_shared<rizodivStream>(controller);
}

}  // namespace rizodiv::screen
