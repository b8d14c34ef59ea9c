#include "rizodiv/screen/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "base/go_format.h"
#include "base/task_runner.h"
#include "base/utf8.h"
#include "platform/machine_id.h"
#include "rizodiv/account/fingerprint.h"
#include "rizodiv/app.h"
#include "rizodiv/cloud_lane.h"
#include "rizodiv/lane_switch.h"
#include "rizodiv/permissions/override_state.h"
#include "rizodiv/screen/args.h"
#include "rizodiv/screen/image_codec.h"
#include "rizodiv/screen/rizodiv_controller.h"
#include "testing/app_fixture.h"
#include "testing/cloud_fixture.h"
#include "testing/screen_viewer.h"

namespace rizodiv::screen {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_peers::eventually;

// Two displays whose pictures are one colour each; the content hash is the
// colour, so a test decides what counts as a change. Called from the tick task.
class streamStage : public Operator, public supportedCheck {
 public:
  explicit streamStage(base::ManualClock& clock) : clock_(clock) {}

  void paint(uint32_t rgb) {
    std::lock_guard lock(mu_);
    colour_ = rgb;
  }
  void setDisplays(std::vector<Display> d) {
    std::lock_guard lock(mu_);
    displays_ = std::move(d);
  }
  // What one capture costs on the test's clock.
  void setCaptureCost(base::Duration d) {
    std::lock_guard lock(mu_);
    cost_ = d;
  }
  int captures() {
    std::lock_guard lock(mu_);
    return captures_;
  }
  std::atomic<bool> locked{false};

  // What the live input sent, in order.
  std::vector<std::string> input() {
    std::lock_guard lock(mu_);
    return std::exchange(input_, {});
  }
  void note(std::string what) {
    std::lock_guard lock(mu_);
    input_.push_back(std::move(what));
  }

  bool Supported() override { return true; }
  OpStatus Button(MouseButton b, bool down, Point at, int click, Modifiers) override {
    note(base::sprintf("button%d%s %v,%v #%d", b, down ? "+" : "-", at.X, at.Y, click));
    return std::nullopt;
  }
  Caps Capabilities() override { return {}; }
  OpResult<Frame> Capture(const CaptureRequest& req) override {
    uint32_t rgb = 0;
    base::Duration cost{};
    {
      std::lock_guard lock(mu_);
      rgb = colour_;
      cost = cost_;
      ++captures_;
    }
    if (cost > base::Duration::zero()) clock_.advance(cost);
    rgbaImage img{req.TargetW, req.TargetH, {}};
    img.pix.resize(static_cast<size_t>(req.TargetW) * req.TargetH * 4);
    for (size_t i = 0; i < img.pix.size(); i += 4) {
      img.pix[i] = rgb >> 16;
      img.pix[i + 1] = (rgb >> 8) & 0xff;
      img.pix[i + 2] = rgb & 0xff;
      img.pix[i + 3] = 255;
    }
    auto jpeg = encodeJPEG(img, req.Quality);
    if (!jpeg) return OpResult<Frame>::fail(errCaptureFailed());
    return {Frame{*jpeg, req.TargetW, req.TargetH, rgb, "jpeg"}, std::nullopt};
  }
  OpResult<Point> CursorPosition() override { return {Point{1, 1}, std::nullopt}; }
  OpResult<std::vector<Display>> Displays() override {
    std::lock_guard lock(mu_);
    if (displays_.empty()) return OpResult<std::vector<Display>>::fail(errDisplayNotFound());
    return {displays_, std::nullopt};
  }
  AppInfo FrontmostApp() override { return {"editor", "/usr/bin/editor"}; }
  std::optional<WindowInfo> FrontmostWindows() override { return std::nullopt; }
  void HideHUD() override {}
  OpStatus Key(KeyCode k, bool down, Modifiers) override {
    note(base::sprintf("key%d%s", k, down ? "+" : "-"));
    return std::nullopt;
  }
  OpStatus Move(Point p) override {
    note(base::sprintf("move %v,%v", p.X, p.Y));
    return std::nullopt;
  }
  std::string OSVersion() override { return "6.1.0"; }
  OpStatus OpenPermissionPane(const std::string&) override { return std::nullopt; }
  Permissions GetPermissions(bool) override { return {true, true}; }
  OpResult<StopFn> RegisterPanicHotkey(std::function<void()>) override {
    return OpResult<StopFn>::fail(errUnexpected());
  }
  void ReleaseAll() override {}
  bool ScreenLocked() override { return locked; }
  OpStatus Scroll(Point p, int dx, int dy) override {
    note(base::sprintf("scroll %v,%v %d %d", p.X, p.Y, dx, dy));
    return std::nullopt;
  }
  std::atomic<bool> secure{false};
  bool SecureInputActive() override { return locked || secure; }
  OpStatus ShowHUD(const HUDState&) override { return std::nullopt; }
  OpStatus TypeText(const base::ContextPtr&, const std::string& text, base::Duration gap) override {
    note(base::sprintf("type %d chars %dms", static_cast<int64_t>(base::countRunes(text)),
                       std::chrono::duration_cast<std::chrono::milliseconds>(gap).count()));
    return std::nullopt;
  }
  OpResult<StopFn> WatchHumanInput(std::function<void(const HumanInput&)>) override {
    return OpResult<StopFn>::fail(errUnexpected());
  }

 private:
  base::ManualClock& clock_;
  std::mutex mu_;
  std::vector<std::string> input_;
  uint32_t colour_ = 0x336699;
  std::vector<Display> displays_{{7, 0, 0, 1280, 1024, 1, true, "left"},
                                 {9, 1280, 0, 1280, 800, 1, false, "right"}};
  base::Duration cost_{};
  int captures_ = 0;
};

class StreamTest : public testing_peers::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    op_ = std::make_shared<streamStage>(clock_);
    controller_ = std::make_shared<rizodivController>(app_.get(), op_, clock_);
    controller_->superviseEvery = 0s;
    controller_->events = [this](const json& e) {
      std::lock_guard lock(mu_);
      events_.push_back(e);
    };
    controller_->uiEvent = [](const std::string&, const json&) {};
    controller_->notify = [](const std::string&, const std::string&) {};
    app_->overrides->grant("rizodiv_control", clock_.now() + 48h, 600);
    std::lock_guard lock(app_->mu);
    app_->rizodiv = controller_;
  }
  void TearDown() override {
    if (controller_) controller_->teardown("app_quit", false);
    EXPECT_TRUE(base::waitForSpawnedTasks(30s));
  }

  // The local lane whose screen socket is the viewer's, behaving as `query` says.
  void laneTo(const std::string& query) {
    auto lane = std::make_shared<tunnelLane>();
    lane->wsURL = viewer_.laneURL(query);
    std::lock_guard lock(app_->mu);
    app_->localLane = lane;
  }

  json start(json args) {
    args["action"] = "rizodiv_stream_start";
    args["agent_slug"] = "ada";
    args[std::string(kLaneKey)] = kLocalLaneMark;
    return controller_->handle(args);
  }

  json stop(json args = json::object()) {
    args["action"] = "rizodiv_stream_stop";
    args["agent_slug"] = "ada";
    return controller_->handle(args);
  }

  json status() { return controller_->status()["streaming"]; }

  // Waits until the viewer has `n` frames and the stream has its
  // acknowledgement of the last one.
  void acknowledged(size_t n) {
    ASSERT_TRUE(eventually([&] { return viewer_.count("frame") == n; })) << n;
    const uint64_t last = viewer_.seqs().back();
    ASSERT_TRUE(eventually([&] { return controller_->ackedSequence() >= last; })) << n;
  }

  // Lets the tick task wake once and waits until it sleeps again (or ended).
  void tick() {
    auto sleeping = [&](base::TimePoint after) -> std::optional<base::TimePoint> {
      for (base::TimePoint t : clock_.pendingDeadlines()) {
        if (t > after && t <= clock_.now() + 1s) return t;
      }
      return std::nullopt;
    };
    std::optional<base::TimePoint> due;
    ASSERT_TRUE(eventually([&] { return (due = sleeping(clock_.now() - 1s)).has_value(); }));
    clock_.advance(*due - clock_.now());
    ASSERT_TRUE(eventually([&] { return sleeping(*due) || !status()["active"].get<bool>(); }));
  }
  // Ticks until the clock has moved at least `d`.
  void ticksFor(base::Duration d) {
    const base::TimePoint until = clock_.now() + d;
    while (clock_.now() < until) tick();
  }

  std::vector<std::string> streamStops() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const json& e : events_) {
      if (e.value("event", "") == "stream_stopped") out.push_back(e.value("reason", ""));
    }
    return out;
  }
  std::vector<json> eventsNamed(const std::string& name) {
    std::lock_guard lock(mu_);
    std::vector<json> out;
    for (const json& e : events_) {
      if (e.value("event", "") == name) out.push_back(e);
    }
    return out;
  }

  std::shared_ptr<streamStage> op_;
  std::shared_ptr<rizodivController> controller_;
  testing_peers::ScreenViewer viewer_;
  std::mutex mu_;
  std::vector<json> events_;
};

TEST(StreamArgsTest, NumbersAreClampedAndTheViewIsRead) {
  struct row {
    json args;
    int64_t fps, maxWidth, quality;
  };
  for (const row& r : std::vector<row>{
           {{{"stream_id", "s"}}, 3, 1024, 60},
           {{{"stream_id", "s"}, {"fps", 0}, {"max_width", 100}, {"quality", 0}}, 1, 160, 1},
           {{{"stream_id", "s"}, {"fps", -2}, {"max_width", 5000}, {"quality", 101}}, 1, 4096, 100},
           {{{"stream_id", "s"}, {"fps", 2.9}}, 2, 1024, 60},
           {{{"stream_id", "s"}, {"fps", 9}}, 5, 1024, 60},
           {{{"stream_id", "s"}, {"fps", "3"}, {"quality", "90"}}, 3, 1024, 60},
       }) {
    auto a = parseStreamArgs(r.args);
    ASSERT_TRUE(a.value) << r.args;
    EXPECT_EQ(a.value->fps, r.fps) << r.args;
    EXPECT_EQ(a.value->maxWidth, r.maxWidth) << r.args;
    EXPECT_EQ(a.value->quality, r.quality) << r.args;
  }
  auto given = parseStreamArgs({{"stream_id", " s "}, {"fps", "3"}, {"quality", 50}, {"display_id", -1}});
  EXPECT_EQ(given.value->streamID, " s ");
  EXPECT_FALSE(given.value->fpsGiven);
  EXPECT_TRUE(given.value->qualityGiven);
  EXPECT_FALSE(given.value->displayID);

  struct refusal {
    json args;
    std::string msg;
  };
  for (const refusal& r : std::vector<refusal>{
           {json::object(), "stream_id is required"},
           {{{"stream_id", "   "}}, "stream_id is required"},
           {{{"stream_id", 5}}, "stream_id is required"},
           {{{"stream_id", "s"}, {"view", "all"}}, "view must be an object"},
           {{{"stream_id", "s"}, {"view", {{"mode", "Display"}}}},
            "view.mode must be all, display or window"},
           {{{"stream_id", "s"}, {"view", {{"mode", "display"}, {"display_id", "2"}}}},
            "view.display_id is required for mode display"},
           {{{"stream_id", "s"}, {"view", {{"mode", "display"}, {"display_id", 2.5}}}},
            "view.display_id is required for mode display"},
           {{{"stream_id", "s"}, {"view", {{"mode", "window"}}}},
            "view.window_id is required for mode window"},
       }) {
    auto a = parseStreamArgs(r.args);
    ASSERT_TRUE(a.err) << r.args;
    EXPECT_EQ(a.err->Code, "invalid_args");
    EXPECT_EQ(a.err->Msg, r.msg) << r.args;
  }
  auto window = parseStreamArgs({{"stream_id", "s"}, {"view", {{"mode", "window"}, {"window_id", "12"}}}});
  ASSERT_TRUE(window.value && window.value->view);
  EXPECT_EQ(window.value->view->WindowID, 12u);
  EXPECT_EQ(wireView(*window.value->view, true),
            (json{{"mode", "window"}, {"window_id", "12"}, {"fallback", true}}));
  auto none = parseStreamArgs({{"stream_id", "s"}, {"view", nullptr}});
  EXPECT_FALSE(none.value->view);
}

TEST(StreamArgsTest, TheScreenSocketSitsBesideTheLane) {
  EXPECT_EQ(cloudScreenURL("wss://svc.example/ws/device/agent-7?token=abc"),
            "wss://svc.example/ws/device-screen/agent-7?token=abc");
  EXPECT_EQ(cloudScreenURL("wss://svc.example/ws/device?token=abc"),
            "wss://svc.example/ws/device-screen?token=abc");
  EXPECT_EQ(cloudScreenURL("wss://svc.example/ws/other?token=abc"), "");
  // A local lane's address only has the query form.
  EXPECT_EQ(laneScreenURL("ws://127.0.0.1:9/ws/device/x?token=abc"), "");
}

TEST_F(StreamTest, FramesFollowTheHelloDecodeAndStopOnRequest) {
  laneTo("mode=ack");
  json reply = start({{"stream_id", "s1"}, {"fps", 4}, {"max_width", 640}, {"quality", 50}});
  ASSERT_EQ(reply, (json{{"ok", true}, {"view", {{"mode", "display"}, {"display_id", 7}}}}));
  auto hellos = viewer_.records("hello");
  ASSERT_EQ(hellos.size(), 1u);
  EXPECT_EQ(hellos[0]["msg"], (json{{"type", "screen.hello"},
                                    {"stream_id", "s1"},
                                    {"fingerprint", account::deviceFingerprint()},
                                    {"hostname", platform::hostName()},
                                    {"display_id", 7},
                                    {"logical_w", 1280.0},
                                    {"logical_h", 1024.0},
                                    {"scale", 1.0}}));

  tick();
  acknowledged(1);
  json frame = viewer_.records("frame")[0];
  EXPECT_EQ(frame["seq"], 1);
  EXPECT_EQ(frame["ts_ms"], std::chrono::duration_cast<std::chrono::milliseconds>(
                                clock_.now().time_since_epoch())
                                .count());
  EXPECT_EQ(frame["decoded"], (json{640, 512}));
  EXPECT_EQ(frame["width"], 640);
  EXPECT_EQ(frame["height"], 512);
  EXPECT_EQ(frame["tile"], (json{{"x", 0.0}, {"y", 0.0}, {"w", 1280.0}, {"h", 1024.0}}));
  EXPECT_EQ(frame["view"], (json{{"mode", "display"}, {"display_id", 7}}));
  EXPECT_EQ(frame["display_id"], 7);
  for (int i = 0; i < 3; ++i) EXPECT_NEAR(frame["centre"][i].get<int>(), (0x336699 >> (16 - 8 * i)) & 0xff, 3);
  EXPECT_EQ(viewer_.count("bad_frame"), 0u);

  // An unchanged picture is not sent again until it is 5 s old.
  ticksFor(4500ms);
  EXPECT_EQ(viewer_.count("frame"), 1u);
  ticksFor(500ms);
  acknowledged(2);
  op_->paint(0xcc2211);
  tick();
  acknowledged(3);
  EXPECT_NEAR(viewer_.records("frame")[2]["centre"][0].get<int>(), 0xcc, 3);
  EXPECT_EQ(status(), (json{{"active", true}, {"fps", 4}, {"seq", 3},
                            {"view", {{"mode", "display"}, {"display_id", 7}}}}));

  // Another stream's stop changes nothing; a stop without an id ends this one.
  EXPECT_EQ(stop({{"stream_id", "other"}}),
            (json{{"ok", true}}));
  EXPECT_TRUE(status()["active"].get<bool>());
  EXPECT_EQ(stop(), (json{{"ok", true}}));
  EXPECT_EQ(status(), (json{{"active", false}, {"fps", 0}, {"seq", 3}}));
  EXPECT_EQ(streamStops(), (std::vector<std::string>{"server"}));
  EXPECT_TRUE(eventually([&] { return viewer_.count("closed") == 1; }));
  // A stop with nothing running answers ok and says nothing.
  EXPECT_EQ(stop(), (json{{"ok", true}}));
  EXPECT_EQ(streamStops().size(), 1u);
}

TEST_F(StreamTest, ReaimingKeepsTheSocketAndSendsEveryTileAgain) {
  laneTo("mode=stall");
  ASSERT_TRUE(start({{"stream_id", "s1"}, {"fps", 4}}).value("ok", false));
  tick();
  ASSERT_TRUE(eventually([&] { return viewer_.count("frame") == 1; }));
  // The same id re-aims, charged as a view change rather than a new stream.
  EXPECT_EQ(start({{"stream_id", "s1"}, {"view", {{"mode", "all"}}}}),
            (json{{"ok", true}, {"view", {{"mode", "all"}}}}));
  EXPECT_EQ(start({{"stream_id", "s1"}}), (json{{"ok", true}, {"view", {{"mode", "all"}}}}));

  // Two displays: two tiles a tick, and four unacknowledged frames fill the window.
  tick();
  op_->paint(0x00ff00);
  tick();
  tick();
  ASSERT_TRUE(eventually([&] { return viewer_.count("frame") == 5; }));
  std::vector<int> shown;
  for (const json& f : viewer_.records("frame")) {
    shown.push_back(f["display_id"].get<int>());
    EXPECT_EQ(f["decoded"], (json{f["width"], f["height"]}));
    EXPECT_LE(f["width"].get<int>(), 1024);
  }
  EXPECT_EQ(shown, (std::vector<int>{7, 7, 9, 7, 9}));
  EXPECT_EQ(viewer_.seqs(), (std::vector<uint64_t>{1, 2, 3, 4, 5}));
  EXPECT_EQ(viewer_.count("hello"), 1u);
  EXPECT_EQ(status()["seq"], 5);
}

TEST_F(StreamTest, AStalledViewerHalvesTheRateAndEndsWithBackpressure) {
  laneTo("mode=stall");
  ASSERT_TRUE(start({{"stream_id", "s1"}, {"fps", 4}}).value("ok", false));
  uint32_t colour = 1;
  auto changingTick = [&] {
    op_->paint(++colour);
    tick();
  };
  changingTick();
  changingTick();
  EXPECT_EQ(status()["seq"], 2);
  // The window is full from here; the first full tick 5 s after the first one halves.
  const base::TimePoint firstFull = clock_.now() + 250ms;
  while (clock_.now() < firstFull + 5s) changingTick();
  EXPECT_EQ(status()["fps"], 2);
  EXPECT_EQ(status()["seq"], 2);
  changingTick();
  changingTick();
  EXPECT_EQ(status()["seq"], 4);
  // An acknowledgement above the last frame counts as the last one, and clears
  // the stall clock, but the rate stays halved.
  controller_->onAck(100);
  changingTick();
  changingTick();
  EXPECT_EQ(status()["seq"], 6);
  EXPECT_EQ(status()["fps"], 2);
  const base::TimePoint full = clock_.now() + 500ms;
  while (clock_.now() < full + 5s) changingTick();
  EXPECT_EQ(status()["fps"], 1);
  const base::TimePoint minimum = clock_.now();
  while (status()["active"].get<bool>()) {
    ASSERT_LT(clock_.now(), minimum + 40s);
    changingTick();
  }
  EXPECT_GE(clock_.now(), minimum + 30s);
  // The event follows the end a moment later, on the tick's task.
  EXPECT_TRUE(eventually([&] { return !streamStops().empty(); }));
  EXPECT_EQ(streamStops(), (std::vector<std::string>{"backpressure"}));
  ASSERT_TRUE(eventually([&] { return viewer_.count("frame") >= 6 && viewer_.count("closed") == 1; }));
  EXPECT_EQ(viewer_.count("bad_frame"), 0u);
}

TEST_F(StreamTest, SlowCaptureAndASpentBudgetLowerTheRate) {
  laneTo("mode=ack");
  ASSERT_TRUE(start({{"stream_id", "s1"}, {"fps", 4}}).value("ok", false));
  op_->setCaptureCost(100ms);
  tick();
  EXPECT_EQ(status()["fps"], 2);
  acknowledged(1);
  op_->paint(1);
  tick();
  EXPECT_EQ(status()["fps"], 1);
  acknowledged(2);
  op_->paint(2);
  tick();
  EXPECT_EQ(status()["fps"], 1);
  acknowledged(3);
  stop();

  // A frame the hourly budget refuses halves the rate and is not sent.
  op_->setCaptureCost(0ms);
  clock_.advance(5s);
  ASSERT_TRUE(start({{"stream_id", "s2"}, {"fps", 4}}).value("ok", false));
  controller_->limiter().frameLimit = 100;
  op_->paint(3);
  tick();
  EXPECT_EQ(status()["fps"], 2);
  EXPECT_EQ(status()["seq"], 0);
  EXPECT_TRUE(status()["active"].get<bool>());
  EXPECT_EQ(viewer_.count("frame"), 3u);
}

TEST_F(StreamTest, HandshakeFailuresAreReportedWithTheirReasons) {
  struct row {
    std::string query;
    std::string reason;
  };
  {
    // The hello's write deadline must not look like the ready deadline the
    // test waits for: with both 10 s away, the clock could move while the
    // write's deadline was still pending and the ready wait never ended.
    std::lock_guard lock(app_->mu);
    app_->wsWriteWait = 4s;
  }
  for (const row& r : std::vector<row>{{"mode=close4003", "not_paired"},
                                       {"mode=close4004", "unknown_stream"},
                                       {"mode=silent", "ws_lost"}}) {
    laneTo(r.query);
    clock_.advance(5s);  // the new-stream budget allows one start per 5 s
    const size_t hellos = viewer_.count("hello");
    json reply;
    std::thread starter([&] { reply = start({{"stream_id", "s-" + r.reason}}); });
    ASSERT_TRUE(eventually([&] { return viewer_.count("hello") == hellos + 1; }));
    if (r.reason == "ws_lost") {
      // Nothing answers the hello: the start gives up 10 s later. The hello
      // reaches the viewer before the start sets its deadline, so the clock
      // moves only once that deadline is pending.
      const base::TimePoint due = clock_.now() + 10s;
      ASSERT_TRUE(eventually([&] {
        auto pending = clock_.pendingDeadlines();
        return std::find(pending.begin(), pending.end(), due) != pending.end();
      }));
      clock_.advance(9900ms);
      std::this_thread::sleep_for(100ms);
      EXPECT_TRUE(status()["active"] == false && controller_->streamer()->runningID() == "s-ws_lost");
      clock_.advance(100ms);
    }
    starter.join();
    EXPECT_EQ(reply, (json{{"error", "Could not start the screen stream (" + r.reason + ")"},
                           {"code", "capture_failed"}}))
        << r.query;
    EXPECT_EQ(streamStops().back(), r.reason);
    EXPECT_EQ(controller_->streamer()->runningID(), "");
  }
}

TEST_F(StreamTest, AStopDuringTheHandshakeCancelsTheStart) {
  laneTo("mode=ack&ready_after=3");
  json reply;
  std::thread starter([&] { reply = start({{"stream_id", "s1"}}); });
  ASSERT_TRUE(eventually([&] { return viewer_.count("hello") == 1; }));
  // While it connects (the start holds the command lock, so these reach the
  // stream itself), the same id answers ok and another one is busy.
  auto stream = controller_->streamer();
  EXPECT_EQ(stream->handleStart({{"stream_id", "s1"}}),
            (json{{"ok", true}, {"view", {{"mode", "display"}, {"display_id", 7}}}}));
  EXPECT_EQ(stream->handleStart({{"stream_id", "s9"}}),
            (json{{"error", "a stream is already running"}, {"code", "busy"}}));
  stop();
  starter.join();
  EXPECT_EQ(reply, (json{{"error", "Could not start the screen stream (session_stopped)"},
                         {"code", "capture_failed"}}));
  EXPECT_EQ(streamStops(), (std::vector<std::string>{"session_stopped"}));
  EXPECT_FALSE(status()["active"].get<bool>());
}

TEST_F(StreamTest, GarbageFromTheViewerIsIgnoredAndPingsAreAnswered) {
  laneTo("mode=garbage");
  ASSERT_TRUE(start({{"stream_id", "s1"}, {"fps", 2}}).value("ok", false));
  EXPECT_TRUE(eventually([&] { return viewer_.count("pong") >= 1; }));
  // The window stays open only when the real acknowledgements count among the
  // garbage: eight changed ticks send eight frames.
  for (uint32_t c = 1; c <= 8; ++c) {
    op_->paint(c * 0x101010);
    tick();
    acknowledged(c);
  }
  EXPECT_TRUE(status()["active"].get<bool>());
  EXPECT_TRUE(streamStops().empty());
}

TEST_F(StreamTest, TheServiceEndsTheStreamWithItsCloseCodeOrStop) {
  struct row {
    std::string query;
    std::string reason;
  };
  for (const row& r : std::vector<row>{{"mode=ack&stop_after=1", "server"},
                                       {"mode=ack&close_after=1&code=4003", "not_paired"},
                                       {"mode=ack&close_after=1&code=4004", "unknown_stream"},
                                       {"mode=ack&close_after=1&code=1000", "ws_lost"}}) {
    laneTo(r.query);
    clock_.advance(5s);  // the new-stream budget allows one start per 5 s
    const size_t before = streamStops().size();
    ASSERT_TRUE(start({{"stream_id", "s1"}}).value("ok", false)) << r.query;
    op_->paint(static_cast<uint32_t>(before + 100));
    tick();
    ASSERT_TRUE(eventually([&] { return streamStops().size() == before + 1; })) << r.query;
    EXPECT_EQ(streamStops().back(), r.reason);
    EXPECT_FALSE(status()["active"].get<bool>());
  }
}

TEST_F(StreamTest, TheDisplayOfADisplayViewGoesAndThePrimaryIsShown) {
  laneTo("mode=ack");
  ASSERT_TRUE(start({{"stream_id", "s1"}, {"display_id", 9}}).value("ok", false));
  tick();
  acknowledged(1);
  op_->setDisplays({{7, 0, 0, 1280, 1024, 1, true, "left"}});
  op_->paint(0x111111);
  tick();
  acknowledged(2);
  op_->paint(0x222222);
  tick();
  acknowledged(3);
  auto frames = viewer_.records("frame");
  EXPECT_EQ(frames[0]["display_id"], 9);
  EXPECT_EQ(frames[1]["display_id"], 7);
  EXPECT_EQ(frames[2]["display_id"], 7);
  EXPECT_EQ(frames[2]["view"], (json{{"mode", "display"}, {"display_id", 9}}));
  EXPECT_EQ(eventsNamed("display_changed").size(), 1u);
}

TEST_F(StreamTest, ALockedScreenSendsNothingAndTheSessionsEndStopsTheStream) {
  laneTo("mode=ack");
  ASSERT_TRUE(start({{"stream_id", "s1"}}).value("ok", false));
  op_->locked = true;
  tick();
  tick();
  op_->locked = false;
  tick();
  ASSERT_TRUE(eventually([&] { return viewer_.count("frame") == 1; }));
  auto gates = eventsNamed("secure_input");
  ASSERT_EQ(gates.size(), 2u);
  EXPECT_EQ(gates[0]["active"], true);
  EXPECT_EQ(gates[1]["active"], false);
  // Locking the screen of an active session pauses it and ends the stream.
  op_->locked = true;
  controller_->superviseTick();
  EXPECT_EQ(controller_->state(), "paused");
  EXPECT_EQ(streamStops(), (std::vector<std::string>{"screen_lock"}));

  op_->locked = false;
  controller_->resume("hud");
  clock_.advance(5s);
  ASSERT_TRUE(start({{"stream_id", "s2"}}).value("ok", false));
  controller_->teardown("user_stop", true);
  EXPECT_EQ(streamStops(), (std::vector<std::string>{"screen_lock", "session_stopped"}));
}

TEST_F(StreamTest, ThePersonsOwnStreamKeepsASessionWhoseGrantLapsed) {
  laneTo("mode=ack");
  json cmd = {{"stream_id", "local-1"},
              {std::string(kInWindowKey), true},
              {"requester", {{"kind", "user"}}}};
  ASSERT_TRUE(start(cmd).value("ok", false));
  app_->overrides->revoke("rizodiv_control");
  controller_->superviseTick();
  EXPECT_EQ(controller_->state(), "active");
  stop({{"stream_id", "local-1"}});
  controller_->superviseTick();
  EXPECT_EQ(controller_->state(), "stopped");
  EXPECT_EQ(eventsNamed("grant_expired").size(), 1u);
}

TEST_F(StreamTest, ThePersonWatchingKeepsASessionWhoseCloudLaneIsLost) {
  laneTo("mode=ack");
  ASSERT_TRUE(start({{"stream_id", "local-1"},
                     {std::string(kInWindowKey), true},
                     {"requester", {{"kind", "user"}}}})
                  .value("ok", false));
  {
    std::lock_guard lock(app_->mu);
    app_->disconnectedAt = clock_.now() - 61s;
  }
  controller_->superviseTick();
  EXPECT_EQ(controller_->state(), "active");
  stop({{"stream_id", "local-1"}});
  controller_->superviseTick();
  EXPECT_EQ(controller_->state(), "stopped");
  EXPECT_EQ(controller_->sessionState()["paused_reason"], "ws_lost");
}

// The person at this computer may also drive it over the local lane, saying
// the command is theirs: their view needs no grant, draws on the view budget
// (an agent gets one new stream per five seconds), and while it runs the
// person counts as watching, so a lapsed grant leaves the session to them.
TEST_F(StreamTest, ThePersonsViewOverTheLocalLaneIsTheirsLikeTheWindows) {
  const struct {
    std::string name;  // also the prefix of the person's stream ids
    json mark;
  } people[] = {
      {"in-window", {{std::string(kInWindowKey), true}, {"requester", {{"kind", "user"}}}}},
      {"local lane", {{"requester", {{"kind", "user"}, {"via", "local"}}}}},
  };
  laneTo("mode=ack");
  for (const auto& person : people) {
    clock_.advance(3s);  // the view budget full again
    app_->overrides->revoke("rizodiv_control");
    for (int i = 1; i <= 3; ++i) {
      json cmd = person.mark;
      cmd.update({{"stream_id", base::sprintf("%s-%d", person.name, i)}, {"no_prompt", true}});
      auto reply = start(cmd);
      ASSERT_EQ(reply.value("ok", false), true) << person.name << i << reply.dump();
      if (i < 3) stop({{"stream_id", base::sprintf("%s-%d", person.name, i)}});
    }
    EXPECT_EQ(controller_->sessionState()["source"], "app") << person.name;
    controller_->superviseTick();
    EXPECT_EQ(controller_->state(), "active") << person.name;
    stop({{"stream_id", person.name + "-3"}});
    controller_->superviseTick();
    EXPECT_EQ(controller_->state(), "stopped") << person.name;
    controller_->teardown("app_quit", false);
  }
  EXPECT_EQ(eventsNamed("grant_expired").size(), 2u);
}

TEST_F(StreamTest, AnInWindowStartWithoutItsOwnServerSendsNothingAnywhere) {
  json cmd = {{"action", "rizodiv_stream_start"},
              {"stream_id", "local-1"},
              {std::string(kInWindowKey), true},
              {"requester", {{"kind", "user"}}}};
  EXPECT_EQ(controller_->handle(cmd),
            (json{{"error", "Could not start the screen stream (ws_lost)"}, {"code", "capture_failed"}}));
  EXPECT_EQ(viewer_.count("hello"), 0u);
}

json liveCmd(json args) {
  args["action"] = "rizodiv_live_input";
  args["agent_slug"] = "ada";
  return args;
}

TEST_F(StreamTest, LiveInputNeedsARunningStreamAndAnUnlockedScreen) {
  EXPECT_EQ(controller_->handle(liveCmd({{"kind", "click"}, {"x", 1}, {"y", 1}}))["code"],
            "stream_not_running");
  op_->locked = true;
  EXPECT_EQ(controller_->handle(liveCmd({{"kind", "click"}, {"x", 1}, {"y", 1}})),
            flatten(errScreenLocked()));
  EXPECT_TRUE(op_->input().empty());
}

TEST_F(StreamTest, LiveInputActsInsideTheViewAndLeavesNothingHeld) {
  laneTo("mode=ack");
  ASSERT_TRUE(start({{"stream_id", "s1"}, {"view", {{"mode", "all"}}}}).value("ok", false));
  const json ok = {{"ok", true}};
  auto refusal = [](const std::string& msg) { return flatten(argError(msg)); };
  struct row {
    json args;
    json reply;
    std::vector<std::string> input;
  };
  const std::string emoji = "\xF0\x9F\x98\x80";  // one character outside the basic plane
  std::string longText;
  for (int i = 0; i < 1999; ++i) longText += "a";
  const std::vector<row> rows = {
      {{{"kind", "Click"}, {"x", 1}, {"y", 1}},
       refusal(R"(kind "Click" must be click, mousemove, scroll, key or type)"), {}},
      {json::object(), refusal(R"(kind "" must be click, mousemove, scroll, key or type)"), {}},
      {{{"kind", "click"}, {"x", "10"}, {"y", 1}}, refusal("x and y are required"), {}},
      // Display 7 spans x 0..1279 and y 0..1023, display 9 x 1280..2559 and y 0..799.
      {{{"kind", "mousemove"}, {"x", 2560}, {"y", 10}},
       refusal("That spot is outside the screen being shown"), {}},
      {{{"kind", "mousemove"}, {"x", 1500}, {"y", 900}},
       refusal("That spot is outside the screen being shown"), {}},
      {{{"kind", "mousemove"}, {"x", 1280}, {"y", 0}}, ok, {"move 1280,0"}},
      {{{"kind", "click"}, {"x", 10}, {"y", 20}, {"count", 5}},
       ok,
       {"move 10,20", "button0+ 10,20 #1", "button0- 10,20 #1", "button0+ 10,20 #2",
        "button0- 10,20 #2", "button0+ 10,20 #3", "button0- 10,20 #3"}},
      {{{"kind", "click"}, {"x", 10}, {"y", 20}, {"count", 2.7}, {"button", "right"}},
       ok,
       {"move 10,20", "button1+ 10,20 #1", "button1- 10,20 #1", "button1+ 10,20 #2",
        "button1- 10,20 #2"}},
      {{{"kind", "click"}, {"x", 10}, {"y", 20}, {"count", 1}, {"ordinal", 2}},
       ok, {"move 10,20", "button0+ 10,20 #2", "button0- 10,20 #2"}},
      {{{"kind", "click"}, {"x", 10}, {"y", 20}, {"count", 2}, {"ordinal", 2}},
       ok,
       {"move 10,20", "button0+ 10,20 #1", "button0- 10,20 #1", "button0+ 10,20 #2",
        "button0- 10,20 #2"}},
      {{{"kind", "click"}, {"x", 10}, {"y", 20}, {"count", 1}, {"ordinal", 4}},
       ok, {"move 10,20", "button0+ 10,20 #1", "button0- 10,20 #1"}},
      {{{"kind", "click"}, {"x", 10}, {"y", 20}, {"button", "side"}},
       refusal(R"(button "side" must be left, right or middle)"), {}},
      {{{"kind", "scroll"}, {"x", 10}, {"y", 20}, {"direction", "up"}, {"amount", 0}},
       ok, {"move 10,20", "scroll 10,20 0 1"}},
      {{{"kind", "scroll"}, {"x", 10}, {"y", 20}, {"direction", "right"}, {"amount", 100}},
       ok, {"move 10,20", "scroll 10,20 -50 0"}},
      {{{"kind", "scroll"}, {"x", 10}, {"y", 20}, {"amount", "5"}},
       refusal(R"(direction "" must be up, down, left or right)"), {}},
      {{{"kind", "key"}, {"keys", "ctrl+shift+t"}},
       ok, {"key59+", "key56+", "key17+", "key17-", "key56-", "key59-"}},
      {{{"kind", "type"}, {"text", ""}}, refusal("text is required"), {}},
      {{{"kind", "type"}, {"text", longText + emoji}}, ok, {"type 2000 chars 2ms"}},
      {{{"kind", "type"}, {"text", longText + "ab"}},
       refusal("text is 2001 characters; send at most 2000 per rizodiv_live_input"), {}},
  };
  for (const row& r : rows) {
    EXPECT_EQ(controller_->handle(liveCmd(r.args)), r.reply) << r.args;
    EXPECT_EQ(op_->input(), r.input) << r.args;
  }
  // A password field stops keys and text, not the pointer.
  op_->secure = true;
  EXPECT_EQ(controller_->handle(liveCmd({{"kind", "key"}, {"keys", "a"}})), flatten(errSecureInput()));
  EXPECT_EQ(controller_->handle(liveCmd({{"kind", "type"}, {"text", "a"}})), flatten(errSecureInput()));
  EXPECT_EQ(controller_->handle(liveCmd({{"kind", "mousemove"}, {"x", 5}, {"y", 5}})), ok);
  // Live input is neither announced nor logged.
  EXPECT_EQ(controller_->sessionState()["action"], "rizodiv_stream_start");
  std::lock_guard lock(app_->mu);
  for (const auto& e : app_->logs) EXPECT_NE(e.Action, "rizodiv_live_input");
}

TEST_F(StreamTest, AFloodOfLiveInputIsRateLimited) {
  laneTo("mode=ack");
  ASSERT_TRUE(start({{"stream_id", "s1"}}).value("ok", false));
  for (int i = 0; i < 60; ++i) {
    ASSERT_EQ(controller_->handle(liveCmd({{"kind", "mousemove"}, {"x", i}, {"y", 1}})),
              (json{{"ok", true}}))
        << i;
  }
  json refused = controller_->handle(liveCmd({{"kind", "mousemove"}, {"x", 1}, {"y", 1}}));
  EXPECT_EQ(refused, (json{{"error", "Too many live_input actions — slow down and retry in 50 ms"},
                           {"code", "rate_limited"},
                           {"retry_ms", 50}}));
}

}  // namespace
}  // namespace rizodiv::screen
