#include "rizodiv/screen/rizodiv_controller.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <filesystem>
#include <regex>
#include <stdexcept>

#include "base/task_runner.h"
#include "rizodiv/account/fingerprint.h"
#include "rizodiv/app.h"
#include "rizodiv/cloud_lane.h"
#include "rizodiv/lane_switch.h"
#include "rizodiv/permissions/grant_prompt.h"
#include "rizodiv/permissions/grant_requests.h"
#include "rizodiv/permissions/override_state.h"
#include "rizodiv/screen/image_codec.h"
#include "rizodiv/screen/screen_services.h"
#include "rizodiv/screen/screenshots.h"
#include "rizodiv/screen/thumbs.h"
#include "base/base64.h"
#include "base/go_format.h"
#include "base/private_file.h"
#include "testing/app_fixture.h"
#include "testing/cloud_fixture.h"

namespace rizodiv::screen {
namespace {

using namespace std::chrono_literals;
using testing_peers::eventually;

// A back-end whose answers the test sets; it records what the controller asked.
class stageOperator : public Operator, public supportedCheck {
 public:
  std::atomic<bool> supported{true};
  std::atomic<bool> locked{false};
  std::atomic<bool> secure{false};
  std::atomic<bool> throwOnPermissions{false};
  std::atomic<int> releases{0};
  std::atomic<int> huds{0};
  std::atomic<int> hides{0};
  std::vector<Display> displays{{7, 0, 0, 1280, 1024, 1, true, "left"},
                                {9, 1280, 0, 1280, 800, 1, false, "right"}};
  Point cursor{1280, 10};

  bool Supported() override { return supported; }
  OpStatus Button(MouseButton b, bool down, Point at, int clicks, Modifiers) override {
    input.push_back(base::sprintf("button%d%s %v,%v #%d", b, down ? "+" : "-", at.X, at.Y, clicks));
    if (!down && failRelease) return errUnexpected();
    return std::nullopt;
  }
  // What the controller asked of the input half, in order.
  std::vector<std::string> input;
  bool failRelease = false;
  KeyCode failKey = 0xffff;
  KeyCode failKeyUp = 0xffff;
  // A key whose press throws: an std::exception, or a plain value.
  KeyCode throwKey = 0xffff;
  bool throwPlain = false;
  Caps Capabilities() override { return {}; }
  // A grey picture of the asked size; display 9 cannot be captured when
  // `failRight` is set.
  OpResult<Frame> Capture(const CaptureRequest& req) override {
    if (failRight && req.DisplayID == 9) return OpResult<Frame>::fail(errCaptureFailed());
    if (failThumb && req.TargetW == 320) return OpResult<Frame>::fail(errCaptureFailed());
    captures.push_back(req);
    rgbaImage img{req.TargetW, req.TargetH,
                  std::vector<uint8_t>(static_cast<size_t>(req.TargetW) * req.TargetH * 4, 128)};
    auto png = encodePNG(img);
    return {Frame{*png, req.TargetW, req.TargetH, 1, "png"}, std::nullopt};
  }
  std::vector<CaptureRequest> captures;
  bool failRight = false;
  bool failThumb = false;
  OpResult<Point> CursorPosition() override { return {cursor, std::nullopt}; }
  OpResult<std::vector<Display>> Displays() override { return {displays, std::nullopt}; }
  AppInfo FrontmostApp() override { return {"editor", "/usr/bin/editor"}; }
  std::optional<WindowInfo> FrontmostWindows() override { return std::nullopt; }
  void HideHUD() override { ++hides; }
  OpStatus Key(KeyCode k, bool down, Modifiers) override {
    input.push_back(base::sprintf("key%d%s", k, down ? "+" : "-"));
    if (down && k == throwKey) {
      if (throwPlain) throw 42;
      throw std::runtime_error("key fault");
    }
    if (down && k == failKey) return errUnexpected();
    if (!down && k == failKeyUp) return errUnexpected();
    return std::nullopt;
  }
  OpStatus Move(Point p) override {
    input.push_back(base::sprintf("move %v,%v", p.X, p.Y));
    return std::nullopt;
  }
  std::string OSVersion() override { return "6.1.0"; }
  OpStatus OpenPermissionPane(const std::string&) override { return std::nullopt; }
  Permissions GetPermissions(bool) override {
    if (throwOnPermissions) throw std::runtime_error("boom");
    return {!locked, !locked};
  }
  OpResult<StopFn> RegisterPanicHotkey(std::function<void()>) override {
    return OpResult<StopFn>::fail(errUnexpected());
  }
  void ReleaseAll() override { ++releases; }
  bool ScreenLocked() override { return locked; }
  OpStatus Scroll(Point p, int dx, int dy) override {
    input.push_back(base::sprintf("scroll %v,%v %d %d", p.X, p.Y, dx, dy));
    return std::nullopt;
  }
  bool SecureInputActive() override { return secure || locked; }
  OpStatus ShowHUD(const HUDState& s) override {
    ++huds;
    lastHUD = s;
    return std::nullopt;
  }
  OpStatus TypeText(const base::ContextPtr&, const std::string& text, base::Duration gap) override {
    input.push_back(base::sprintf("type %s %v", text,
                                  std::chrono::duration_cast<std::chrono::milliseconds>(gap).count()));
    return std::nullopt;
  }
  OpResult<StopFn> WatchHumanInput(std::function<void(const HumanInput&)>) override {
    return OpResult<StopFn>::fail(errUnexpected());
  }
  HUDState lastHUD;
};

class ControllerTest : public testing_peers::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    op_ = std::make_shared<stageOperator>();
    controller_ = std::make_shared<rizodivController>(app_.get(), op_, clock_);
    // Most tests move the clock by hand; SuperviseTest turns the loops on.
    controller_->superviseEvery = 0s;
    controller_->events = [this](const nlohmann::json& e) { events_.push_back(e); };
    controller_->uiEvent = [this](const std::string&, const nlohmann::json& b) {
      blocks_.push_back(b);
    };
    controller_->notify = [this](const std::string&, const std::string& body) {
      notes_.push_back(body);
    };
    std::lock_guard lock(app_->mu);
    app_->rizodiv = controller_;
  }

  void grant() { app_->overrides->grant("rizodiv_control", clock_.now() + 10min, 600); }

  static nlohmann::json agentCmd(const std::string& action, const std::string& slug = "ada") {
    return {{"action", action},
            {"agent_slug", slug},
            {"requester", {{"kind", "agent"}, {"agent_slug", slug}, {"name", "Ada"}}}};
  }

  std::vector<std::string> eventNames() const {
    std::vector<std::string> out;
    for (const auto& e : events_) out.push_back(e.value("event", ""));
    return out;
  }

  std::vector<LogEntry> logs() {
    std::lock_guard lock(app_->mu);
    return {app_->logs.begin(), app_->logs.end()};
  }

  std::shared_ptr<stageOperator> op_;
  std::shared_ptr<rizodivController> controller_;
  std::vector<nlohmann::json> events_;
  std::vector<nlohmann::json> blocks_;
  std::vector<std::string> notes_;
};

TEST_F(ControllerTest, RouterRepliesOfItsOwnGates) {
  grant();
  controller_->handle(agentCmd("rizodiv_screenshot"));
  ASSERT_EQ(controller_->owner(), "ada");
  auto wrongDevice = agentCmd("rizodiv_click");
  wrongDevice["device_id"] = "another-computer";
  auto other = agentCmd("rizodiv_stop", "bob");
  const struct {
    nlohmann::json cmd;
    nlohmann::json reply;
  } cases[] = {
      {{{"action", "rizodiv_fly"}},
       {{"error", "unknown_action: rizodiv_fly"}, {"code", "unknown_action"}}},
      {wrongDevice,
       {{"error", "This command targets a different computer"}, {"code", "wrong_device"}}},
      {other,
       {{"error", "Another agent is using this desktop. Stop its session before switching agents."},
        {"code", "rizodiv_busy"},
        {"owner_slug", "ada"}}},
      {agentCmd("rizodiv_screenshot", "bob"),
       {{"error", "Another agent is using this desktop. Stop its session before switching agents."},
        {"code", "rizodiv_busy"},
        {"owner_slug", "ada"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(controller_->handle(c.cmd), c.reply) << c.cmd.dump();
  // A device id that names this computer passes.
  auto same = agentCmd("rizodiv_stop");
  same["device_id"] = account::deviceFingerprint();
  EXPECT_EQ(controller_->handle(same), (nlohmann::json{{"ok", true}, {"paused", true}}));
}

// Whichever agent owns the session, the person at this computer stops it from
// the in-window view; only the stops pass, their other commands still wait.
TEST_F(ControllerTest, ThePersonsStopIsNeverRefusedAsBusy) {
  grant();
  controller_->handle(agentCmd("rizodiv_screenshot"));
  ASSERT_EQ(controller_->owner(), "ada");
  auto person = [](const std::string& action) {
    return nlohmann::json{{"action", action},
                          {std::string(kInWindowKey), true},
                          {"requester", {{"kind", "user"}, {"via", "app"}}}};
  };
  EXPECT_EQ(controller_->handle(person("rizodiv_screenshot"))["code"], "rizodiv_busy");
  auto streamStop = person("rizodiv_stream_stop");
  streamStop["stream_id"] = "local-00";
  EXPECT_EQ(controller_->handle(streamStop)["ok"], true);
  const nlohmann::json stopped = controller_->handle(person("rizodiv_stop"));
  EXPECT_EQ(stopped["ok"], true) << stopped;
  EXPECT_EQ(controller_->state(), "stopped");
}

// The person at this computer comes through its window, or over the local lane
// with a requester of their own; the cloud cannot speak for them.
TEST_F(ControllerTest, ThePersonHereComesThroughTheWindowOrTheLocalLane) {
  auto lane = std::make_shared<tunnelLane>();
  const nlohmann::json user = {{"kind", "user"}, {"via", "local"}};
  const nlohmann::json agent = {{"kind", "agent"}, {"agent_slug", "bob"}, {"name", "Bob"}};
  auto local = [&](const nlohmann::json& requester) {
    nlohmann::json msg = {{"action", "rizodiv_status"}};
    if (!requester.is_null()) msg["requester"] = requester;
    return admittedCommand(*app_, lane, msg);
  };
  nlohmann::json inWindow = {{"action", "rizodiv_status"}};
  inWindow[std::string(kInWindowKey)] = true;
  nlohmann::json cloudUser = admittedCommand(*app_, nullptr, {{"requester", user}});
  nlohmann::json wireMark = {{"requester", user}};
  wireMark[std::string(kInWindowKey)] = true;
  const struct {
    std::string name;
    nlohmann::json cmd;
    bool here;
    std::string source;
  } cases[] = {
      {"in-window", inWindow, true, "app"},
      {"local lane, user", local(user), true, "app"},
      {"local lane, agent", local(agent), false, "local"},
      {"local lane, no requester", local(nullptr), false, "local"},
      {"cloud, user", cloudUser, false, "cloud"},
      {"cloud, in-window key from the wire", admittedCommand(*app_, nullptr, wireMark), false,
       "cloud"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(personHere(c.cmd), c.here) << c.name;
    EXPECT_EQ(rizodivCommandSource(c.cmd), c.source) << c.name;
  }

  // Without a grant: the person's screenshot needs none and no prompt is raised
  // for it; their click is refused, never prompted.
  auto person = [&](const std::string& action) {
    nlohmann::json cmd = local(user);
    cmd["action"] = action;
    cmd["no_prompt"] = true;  // an agent's command would be refused for this
    return cmd;
  };
  auto shot = controller_->handle(person("rizodiv_screenshot"));
  EXPECT_EQ(shot["ok"], true) << shot.dump().substr(0, 200);
  EXPECT_EQ(controller_->sessionState()["source"], "app");
  EXPECT_EQ(controller_->handle(person("rizodiv_click")),
            (nlohmann::json{{"error",
                             "Screen control is not granted on this computer; allow it under "
                             "Tunnel → Temporary permissions"},
                            {"code", "rizodiv_control_not_granted"},
                            {"prompted", false}}));
  controller_->teardown("app_quit", false);

  // An agent's session: the person's stop ends it.
  grant();
  controller_->handle(agentCmd("rizodiv_screenshot"));
  ASSERT_EQ(controller_->owner(), "ada");
  auto stopped = controller_->handle(person("rizodiv_stop"));
  EXPECT_EQ(stopped["ok"], true) << stopped;
  EXPECT_EQ(controller_->state(), "stopped");
}

TEST_F(ControllerTest, PolicyRowsDecideWhatEachActionNeeds) {
  // A read-only computer with the grant: input actions are refused after the
  // grant; capture, stop, resume and the stream stop are not input.
  grant();
  {
    std::lock_guard lock(app_->mu);
    app_->readOnly = true;
  }
  const std::string readOnly = "rizodiv_control_not_granted";
  const struct {
    std::string action;
    std::string code;  // empty: success
  } cases[] = {
      {"rizodiv_screenshot", ""},
      {"rizodiv_click", readOnly},
      {"rizodiv_mouse_move", readOnly},
      {"rizodiv_drag", readOnly},
      {"rizodiv_scroll", readOnly},
      {"rizodiv_type", readOnly},
      {"rizodiv_key", readOnly},
      {"rizodiv_focus", readOnly},
      {"rizodiv_open", readOnly},
      // Past the read-only check: refused by the stream for its missing id.
      {"rizodiv_stream_start", "invalid_args"},
      {"rizodiv_stream_stop", ""},
      {"rizodiv_windows", "unknown_action"},
      {"rizodiv_resume", ""},
      {"rizodiv_stop", ""},
  };
  for (const auto& c : cases) {
    auto reply = controller_->handle(agentCmd(c.action));
    EXPECT_EQ(reply.value("code", ""), c.code) << c.action << ": " << reply.dump();
  }
  // Only the ten actions that are neither grant-exempt nor quiet left entries.
  std::set<std::string> logged;
  for (const auto& e : logs()) logged.insert(e.Action);
  EXPECT_EQ(logged, (std::set<std::string>{"rizodiv_screenshot", "rizodiv_click",
                                           "rizodiv_mouse_move", "rizodiv_drag", "rizodiv_scroll",
                                           "rizodiv_type", "rizodiv_key", "rizodiv_focus",
                                           "rizodiv_open", "rizodiv_stream_start",
                                           "rizodiv_resume", "rizodiv_stop",
                                           "rizodiv_stream_stop"}));
}

TEST_F(ControllerTest, SessionStateGatesAfterTheSessionStarted) {
  grant();
  EXPECT_EQ(controller_->handle(agentCmd("rizodiv_stop")),
            (nlohmann::json{{"ok", true}, {"paused", true}}));
  EXPECT_EQ(controller_->handle(agentCmd("rizodiv_resume")),
            (nlohmann::json{{"ok", true}, {"paused", false}}));
  EXPECT_TRUE(events_.empty());

  controller_->startSession("Ada");
  controller_->pause("user_pause", 0s);
  EXPECT_EQ(controller_->handle(agentCmd("rizodiv_click"))["code"], "paused_by_user");
  // A screenshot works while paused.
  EXPECT_EQ(controller_->handle(agentCmd("rizodiv_screenshot"))["ok"], true);
  controller_->pause("screen_lock", 0s);
  EXPECT_EQ(controller_->handle(agentCmd("rizodiv_click"))["error"],
            "Paused because the screen locked — press Resume to continue");
  op_->locked = true;
  EXPECT_EQ(controller_->handle(agentCmd("rizodiv_screenshot"))["code"],
            "screen_recording_not_granted");
  op_->locked = false;
  controller_->resume("server");
  op_->secure = true;
  EXPECT_EQ(controller_->handle(agentCmd("rizodiv_type"))["code"], "secure_input_active");
  op_->secure = false;
  // The person's stop: the next agent action within 60 s is refused without a prompt.
  EXPECT_TRUE(controller_->teardown("user_stop", true));
  EXPECT_FALSE(app_->overrides->isActive("rizodiv_control"));
  EXPECT_EQ(controller_->handle(agentCmd("rizodiv_click"))["code"], "stopped_by_user");
}

TEST_F(ControllerTest, APersonsStopHoldsBackTheNextDesktopPrompt) {
  auto coolingDown = [this] {
    permissions::browserPromptState throttle;
    std::lock_guard lock(app_->grants->mu);
    return permissions::grantCoolingDown(*app_, *app_->grants, throttle, "rizodiv_control");
  };
  controller_->startSession("Ada");
  controller_->teardown("grant_expired", true);
  EXPECT_FALSE(coolingDown());
  controller_->startSession("Ada");
  controller_->teardown("escape_x3", true);
  EXPECT_TRUE(coolingDown());
  clock_.advance(301s);
  EXPECT_FALSE(coolingDown());
}

TEST_F(ControllerTest, LiveInputChecksTheLockBeforeTheStream) {
  op_->locked = true;
  EXPECT_EQ(controller_->handle(agentCmd("rizodiv_live_input")),
            (nlohmann::json{{"error", "The screen is locked — unlock this computer to continue"},
                            {"code", "paused_by_user"}}));
  op_->locked = false;
  EXPECT_EQ(controller_->handle(agentCmd("rizodiv_live_input"))["code"], "stream_not_running");
}

TEST_F(ControllerTest, GrantRefusals) {
  auto noPrompt = agentCmd("rizodiv_screenshot");
  noPrompt["no_prompt"] = true;
  EXPECT_EQ(controller_->handle(noPrompt)["code"], "grant_required_no_prompt");
  // The person's own click needs a live grant and never prompts.
  nlohmann::json person = {{"action", "rizodiv_click"}};
  person[std::string(kInWindowKey)] = true;
  EXPECT_EQ(controller_->handle(person),
            (nlohmann::json{{"error",
                             "Screen control is not granted on this computer; allow it under "
                             "Tunnel → Temporary permissions"},
                            {"code", "rizodiv_control_not_granted"},
                            {"prompted", false}}));
  // The person's screenshot needs no grant.
  person["action"] = "rizodiv_screenshot";
  EXPECT_EQ(controller_->handle(person)["ok"], true);
}

TEST_F(ControllerTest, UnsupportedComputerRefusesEveryActionButStatus) {
  op_->supported = false;
  grant();
  EXPECT_EQ(controller_->handle(agentCmd("rizodiv_stop"))["code"], "rizodiv_unsupported");
  auto status = controller_->handle({{"action", "rizodiv_status"}});
  EXPECT_EQ(status["ok"], true);
  EXPECT_EQ(status["supported"], false);
}

TEST_F(ControllerTest, ScreenOffAgentIsRefusedAndSeesAReducedStatus) {
  grant();
  {
    std::lock_guard lock(app_->mu);
    app_->screenOff = {"ada"};
  }
  controller_->startSession("Ada");
  auto reply = controller_->handle(agentCmd("rizodiv_click"));
  EXPECT_EQ(reply["code"], "screen_control_off");
  auto entries = logs();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].Status, "screen_control_off");
  EXPECT_EQ(entries[0].Detail,
            "Ada tried to use the screen, but Screen is switched off for this agent");
  EXPECT_EQ(controller_->handle(agentCmd("rizodiv_stop"))["ok"], true);

  auto status = controller_->handle(agentCmd("rizodiv_status"));
  for (const char* gone : {"displays", "cursor", "frontmost_app", "secure_input"}) {
    EXPECT_FALSE(status.contains(gone)) << gone;
  }
  EXPECT_EQ(status["session"].size(), 2u);
  EXPECT_EQ(status["screen_control"], "off");
  EXPECT_TRUE(status.contains("owner_slug"));
  // The person's own command and the local lane are never screen-off.
  nlohmann::json local = agentCmd("rizodiv_status");
  local[std::string(kLaneKey)] = "local";
  // (The stop above revoked the grant, so the agent sees the grant-less status.)
  auto viaLocal = controller_->handle(local);
  EXPECT_FALSE(viaLocal.contains("screen_control"));
  EXPECT_TRUE(viaLocal.contains("displays"));
}

TEST_F(ControllerTest, AgentWithoutGrantSeesDisplaysOnly) {
  auto status = controller_->handle(agentCmd("rizodiv_status"));
  EXPECT_EQ(status["displays"].size(), 2u);
  EXPECT_FALSE(status.contains("cursor"));
  EXPECT_FALSE(status.contains("screen_control"));
  EXPECT_EQ(status["session"], (nlohmann::json{{"state", "none"}, {"revision", 0}}));
  // A command without any requester sees everything.
  EXPECT_TRUE(controller_->handle({{"action", "rizodiv_status"}}).contains("cursor"));
}

TEST_F(ControllerTest, CursorBlockFindsTheDisplayHoldingThePoint) {
  const struct {
    Point at;
    uint32_t display;
  } cases[] = {{{1279, 5}, 7}, {{1280, 5}, 9}, {{2559, 799}, 9}, {{2000, 900}, 0}, {{2560, 5}, 0}};
  for (const auto& c : cases) {
    op_->cursor = c.at;
    EXPECT_EQ(controller_->cursorBlock()["display_id"], c.display) << c.at.X << "," << c.at.Y;
  }
}

TEST_F(ControllerTest, RateBucketsRefuseWithTheWaitAndRefundTheClass) {
  for (int i = 0; i < 8; ++i) ASSERT_FALSE(controller_->charge("screenshot")) << i;
  auto refused = controller_->charge("screenshot");
  ASSERT_TRUE(refused);
  EXPECT_EQ(flatten(*refused),
            (nlohmann::json{{"error", "Too many screenshot actions — slow down and retry in 250 ms"},
                            {"code", "rate_limited"},
                            {"retry_ms", 250}}));
  // Drain "overall" through a class-less charge; the mouse class keeps its token.
  for (int i = 0; i < 112; ++i) ASSERT_FALSE(controller_->charge("")) << i;
  refused = controller_->charge("mouse");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Msg, "Too many overall actions — slow down and retry in 16 ms");
  clock_.advance(1s);
  for (int i = 0; i < 40; ++i) ASSERT_FALSE(controller_->charge("mouse")) << i;
}

TEST_F(ControllerTest, DesktopRepliesHaveAnHourlyByteBudget) {
  EXPECT_TRUE(chargeOutbound(*app_, "rizodiv_screenshot", 419430400 - 1).ok);
  EXPECT_TRUE(chargeOutbound(*app_, "rizodiv_status", 1).ok);
  auto refused = chargeOutbound(*app_, "rizodiv_click", 1);
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.message, "Rizodiv screenshot budget of ~400 MB/h reached. Try again later.");
  clock_.advance(1h + 1s);
  EXPECT_TRUE(chargeOutbound(*app_, "rizodiv_click", 1).ok);
}

TEST_F(ControllerTest, SessionTransitionsTellThePageAndTheLanes) {
  controller_->startSession("Ada");
  controller_->startSession("Ada");
  controller_->pause("user_pause", 0s);
  controller_->pause("screen_lock", 0s);
  controller_->resume("hud");
  controller_->teardown("grant_expired", true);
  EXPECT_EQ(eventNames(),
            (std::vector<std::string>{"granted", "paused", "paused", "resumed", "stopped"}));
  EXPECT_EQ(notes_, (std::vector<std::string>{"Control started by Ada",
                                              "Paused — you took the controls back",
                                              "The screen control grant expired"}));
  EXPECT_EQ(blocks_.size(), 5u);
  EXPECT_EQ(blocks_.back()["state"], "stopped");
  EXPECT_EQ(blocks_.back()["paused_reason"], "grant_expired");
  EXPECT_EQ(blocks_.back()["revision"], 5u);
  EXPECT_EQ(op_->releases.load(), 3);  // two pauses and the stop

  // Quitting from "stopped" returns to "none", without a notification.
  events_.clear();
  EXPECT_TRUE(controller_->teardown("app_quit", false));
  EXPECT_EQ(controller_->state(), "none");
  ASSERT_EQ(events_.size(), 1u);
  EXPECT_EQ(events_[0], (nlohmann::json{{"type", "rizodiv.event"},
                                        {"event", "stopped"},
                                        {"reason", "app_quit"},
                                        {"agent_slug", ""}}));
  EXPECT_EQ(notes_.size(), 3u);
  // A stop with nothing live changes nothing but still releases input.
  EXPECT_FALSE(controller_->teardown("user_stop", true));
  EXPECT_EQ(op_->releases.load(), 5);
}

TEST_F(ControllerTest, AutomaticResumeRunsOnTheClock) {
  controller_->startSession("Ada");
  controller_->pause("user_pause", 2100ms);
  EXPECT_EQ(op_->lastHUD.Labels.Countdown, "Resuming in 3…");
  EXPECT_EQ(events_.back()["auto_resume_in_ms"], 2100);
  clock_.advance(2s);
  EXPECT_EQ(controller_->state(), "paused");
  clock_.advance(200ms);
  EXPECT_EQ(controller_->state(), "active");
  EXPECT_EQ(events_.back(), (nlohmann::json{{"type", "rizodiv.event"}, {"event", "resumed"},
                                            {"by", "auto"}}));
}

TEST_F(ControllerTest, IndicatorCutsLongPurposes) {
  const std::string sixty(60, 'p');
  const struct {
    std::string purpose;
    std::string shown;
  } cases[] = {{sixty, sixty}, {sixty + "q", sixty + "…"}, {"", ""}};
  for (const auto& c : cases) {
    grant();
    auto cmd = agentCmd("rizodiv_screenshot");
    cmd["requester"]["purpose"] = c.purpose;
    controller_->handle(cmd);
    const std::string want = c.purpose.empty() ? "Agent Ada is controlling your screen"
                                               : "Ada is controlling your screen: " + c.shown;
    EXPECT_EQ(op_->lastHUD.Labels.Controlling, want) << c.purpose;
    controller_->teardown("grant_expired", true);
  }
}

// The panic hotkey works on this system, so the indicator names it beside the
// three Escapes, in both languages.
TEST_F(ControllerTest, TheIndicatorNamesThePanicHotkey) {
  const struct {
    std::string language, hotkey;
  } cases[] = {{"en", "Ctrl+Alt+Shift+F12 or Esc ×3 stops"},
               {"ro", "Ctrl+Alt+Shift+F12 sau Esc ×3 oprește"}};
  for (const auto& c : cases) {
    {
      std::lock_guard lock(app_->mu);
      app_->language = c.language;
    }
    controller_->startSession("Ada");
    EXPECT_EQ(op_->lastHUD.Labels.Hotkey, c.hotkey) << c.language;
    controller_->teardown("app_quit", false);
  }
}

TEST_F(ControllerTest, AFaultReleasesInputAndFreesTheCommandLock) {
  grant();
  op_->throwOnPermissions = true;
  EXPECT_EQ(controller_->handle(agentCmd("rizodiv_click")),
            (nlohmann::json{
                {"error", "The command failed unexpectedly on this computer — try again"},
                {"code", "busy"}}));
  EXPECT_GE(op_->releases.load(), 1);
  op_->throwOnPermissions = false;
  EXPECT_EQ(controller_->handle(agentCmd("rizodiv_resume"))["ok"], true);
}

TEST_F(ControllerTest, MappingIsRefusedBeforeAScreenshotAndAfterADisplayChange) {
  auto none = controller_->currentMapping();
  ASSERT_TRUE(none.err);
  EXPECT_EQ(none.err->Msg,
            "Take a rizodiv_screenshot first — coordinates are pixels of the last image");
  controller_->commitMapping(
      newMapping(7, 0, {0, 0, 1280, 1024}, 640, 512, controller_->displayGeneration()), "screen",
      controller_->displayGeneration());
  EXPECT_FALSE(controller_->currentMapping().err);
  controller_->displaysChanged();
  EXPECT_EQ(controller_->currentMapping().err->Code, "display_not_found");
  // Another agent's first action drops the previous agent's geometry.
  grant();
  controller_->commitMapping(
      newMapping(7, 0, {0, 0, 1280, 1024}, 640, 512, controller_->displayGeneration()), "screen",
      controller_->displayGeneration());
  controller_->handle(agentCmd("rizodiv_screenshot", "ada"));
  controller_->handle(agentCmd("rizodiv_stop", "ada"));
  grant();
  controller_->handle(agentCmd("rizodiv_screenshot", "ada"));
  EXPECT_FALSE(controller_->currentMapping().err);
  controller_->teardown("grant_expired", true);
  controller_->handle(agentCmd("rizodiv_click", "bob"));
  auto dropped = controller_->currentMapping();
  ASSERT_TRUE(dropped.err);
  EXPECT_EQ(dropped.err->Code, "invalid_args");
}

TEST_F(ControllerTest, ScreenshotsDescribeWhatTheyShowAndKeepTheMapping) {
  grant();
  auto shot = agentCmd("rizodiv_screenshot");
  shot["display_id"] = 9;
  shot["target"] = "screen";
  shot["max_pixels"] = 5000000;
  auto reply = controller_->handle(shot);
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["width"], 1280);
  EXPECT_EQ(reply["height"], 800);
  EXPECT_EQ(reply["format"], "png");
  EXPECT_EQ(reply["target"], "screen");
  EXPECT_EQ(reply["viewport"], (nlohmann::json{{"x", 1280}, {"y", 0}, {"w", 1280}, {"h", 800}}));
  EXPECT_EQ(reply["cursor"], (nlohmann::json{{"x", 0.0}, {"y", 10.0}, {"on_image", true}}));
  auto decoded = decodeImage(base::base64Decode(reply["image_base64"].get<std::string>()).value());
  ASSERT_TRUE(decoded);
  EXPECT_EQ(decoded->w, 1280);

  // Zoom into the last image: a region of it, at the pixel budget.
  nlohmann::json zoom = agentCmd("rizodiv_screenshot");
  zoom["region"] = {{"x", 640}, {"y", 400}, {"w", 1000}, {"h", 100}};
  reply = controller_->handle(zoom);
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["viewport"], (nlohmann::json{{"x", 1920}, {"y", 400}, {"w", 640}, {"h", 100}}));
  EXPECT_EQ(op_->captures.back().Region, (Rect{640, 400, 640, 100}));

  // All displays in one picture; a display that fails stays black and is listed.
  op_->failRight = true;
  nlohmann::json all = agentCmd("rizodiv_screenshot");
  all["target"] = "all";
  reply = controller_->handle(all);
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["target"], "all");
  EXPECT_EQ(reply["missing_displays"], (nlohmann::json{9}));
  ASSERT_EQ(reply["displays"].size(), 2u);
  EXPECT_EQ(reply["displays"][1]["x"], reply["displays"][0]["w"]);
  EXPECT_EQ(reply["screen"]["logical_w"], 2560);
  auto mapping = controller_->currentMapping();
  ASSERT_FALSE(mapping.err);
  EXPECT_TRUE(mapping.value->Composite);
}

TEST_F(ControllerTest, ScreenshotArgumentRefusals) {
  grant();
  const struct {
    nlohmann::json args;
    std::string error;
  } cases[] = {
      {{{"display_id", -1}}, "display_id -1 is not a display"},
      {{{"target", "Screen"}}, "target \"Screen\" must be auto, app, screen, window or all"},
      {{{"target", "window"}}, "target window needs window_id from rizodiv_windows"},
      {{{"format", "webp"}}, "format \"webp\" must be jpeg or png"},
      {{{"region", {{"x", 1}, {"y", 1}, {"w", 5}, {"h", 5}}}},
       "No image to zoom into — take a rizodiv_screenshot first"},
      {{{"display_id", 4294967295.0}}, "Displays changed — take a new screenshot"},
      {{{"target", "window"}, {"window_id", "12"}}, "This computer cannot capture a single window"},
  };
  for (const auto& c : cases) {
    nlohmann::json cmd = agentCmd("rizodiv_screenshot");
    cmd.update(c.args);
    EXPECT_EQ(controller_->handle(cmd).value("error", ""), c.error) << c.args.dump();
  }
  const auto args = parseShotArgs({{"max_pixels", 0}, {"quality", 150}, {"wait_ms", 20000},
                                   {"display_id", "2"}});
  ASSERT_FALSE(args.err);
  EXPECT_EQ(args.args.maxPixels, 1);
  EXPECT_EQ(args.args.quality, 100);
  EXPECT_EQ(args.args.waitMS, 10000);
  EXPECT_FALSE(args.args.hasDisplay);
}

TEST_F(ControllerTest, DisplayChangeAnnouncesItselfAndRaisesTheGeneration) {
  controller_->startSession("Ada");
  const int shown = op_->huds;
  const uint64_t gen = controller_->displayGeneration();
  controller_->displaysChanged();
  EXPECT_EQ(controller_->displayGeneration(), gen + 1);
  EXPECT_EQ(op_->huds, shown + 1);
  EXPECT_EQ(events_.back()["event"], "display_changed");
}


// The reply of a done input action, with the settle waits it asked for.
class ActionResultTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    controller_->sleep = [this](const base::ContextPtr&, base::Duration d) {
      settles_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
      if (pauseInSettle_) controller_->pause("user_pause", base::Duration::zero());
      return !pauseInSettle_;
    };
    grant();
    auto shot = agentCmd("rizodiv_screenshot");
    shot["display_id"] = 9;
    shot["target"] = "screen";
    ASSERT_EQ(controller_->handle(shot)["ok"], true);
  }

  nlohmann::json result(const std::string& action, nlohmann::json args) {
    return controller_->actionResult(base::background(), args,
                                     {{"action", action.substr(std::string("rizodiv_").size())}},
                                     *rizodivActionFor(action));
  }

  std::vector<int64_t> settles_;
  bool pauseInSettle_ = false;
};

TEST_F(ActionResultTest, ScreenshotAfterAndSettleTime) {
  const nlohmann::json pointer = {{"x", 1280.0}, {"y", 10.0}, {"display_id", 9}};
  const struct {
    std::string action;
    nlohmann::json args;
    bool image;
    std::vector<int64_t> settles;
  } cases[] = {
      {"rizodiv_click", {{"screenshot_after", false}}, false, {}},
      // Only a JSON boolean overrides the action's default.
      {"rizodiv_click", {{"screenshot_after", "false"}}, true, {500}},
      {"rizodiv_mouse_move", nlohmann::json::object(), false, {}},
      {"rizodiv_mouse_move", {{"screenshot_after", true}}, true, {500}},
      {"rizodiv_key", {{"settle_ms", -1}}, true, {}},
      {"rizodiv_type", {{"settle_ms", 9000}}, true, {5000}},
      {"rizodiv_scroll", {{"settle_ms", "20"}}, true, {500}},
  };
  for (const auto& c : cases) {
    settles_.clear();
    // Every shot stays on display 9, so "screen" names it before and after.
    nlohmann::json args = c.args;
    args["display_id"] = 9;
    args["target"] = "screen";
    auto reply = result(c.action, args);
    SCOPED_TRACE(c.action + " " + c.args.dump());
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(reply["performed"]["action"], c.action.substr(8));
    EXPECT_EQ(reply["frontmost_app"],
              (nlohmann::json{{"name", "editor"}, {"bundle_id", "/usr/bin/editor"}}));
    EXPECT_EQ(reply["screen"], (nlohmann::json{{"display_id", 9},
                                               {"logical_w", 1280},
                                               {"logical_h", 800},
                                               {"scale", 1}}));
    EXPECT_EQ(reply.contains("image_base64"), c.image);
    if (!c.image) {
      EXPECT_EQ(reply["cursor"], pointer);
    }
    EXPECT_FALSE(reply.contains("screenshot_error"));
    EXPECT_EQ(settles_, c.settles);
  }
}

TEST_F(ActionResultTest, TheShotFollowsTheActionsTargetButNeverItsRegion) {
  auto reply = result("rizodiv_click", {{"display_id", 9},
                                        {"target", "screen"},
                                        {"format", "png"},
                                        {"max_pixels", 5000000},
                                        {"region", {{"x", 0}, {"y", 0}, {"w", 10}, {"h", 10}}},
                                        {"wait_ms", 3000}});
  ASSERT_EQ(reply["ok"], true);
  EXPECT_FALSE(op_->captures.back().Region);
  EXPECT_EQ(op_->captures.back().DisplayID, 9u);
  EXPECT_EQ(reply["width"], 1280);
  EXPECT_EQ(reply["target"], "screen");
  // The block's own facts replace those of the action.
  EXPECT_TRUE(reply["cursor"].contains("on_image"));
  EXPECT_EQ(settles_, (std::vector<int64_t>{500}));
}

TEST_F(ActionResultTest, AShotThatCannotBeTakenIsReportedInsideTheSuccess) {
  const struct {
    std::string name;
    std::function<void()> arrange;
    nlohmann::json args;
    std::string code;
  } cases[] = {
      {"paused during the settle", [this] { pauseInSettle_ = true; }, nlohmann::json::object(),
       "paused_by_user"},
      {"capture fails", [this] { op_->failRight = true; }, {{"display_id", 9}, {"target", "screen"}},
       "capture_failed"},
      {"bad shot arguments", [] {}, {{"format", "gif"}}, "invalid_args"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pauseInSettle_ = false;
    op_->failRight = false;
    c.arrange();
    auto reply = result("rizodiv_click", c.args);
    EXPECT_EQ(reply["ok"], true);
    EXPECT_EQ(reply["performed"], (nlohmann::json{{"action", "click"}}));
    EXPECT_EQ(reply["screenshot_error_code"], c.code);
    EXPECT_FALSE(reply.value("screenshot_error", "").empty());
    EXPECT_EQ(reply["cursor"]["display_id"], 9);
    EXPECT_FALSE(reply.contains("image_base64"));
  }
}

TEST_F(ActionResultTest, NoScreenWithoutAUsableMapping) {
  controller_->displaysChanged();
  auto reply = result("rizodiv_mouse_move", nlohmann::json::object());
  EXPECT_FALSE(reply.contains("screen"));
  // A fresh screenshot on a display that has since gone: still no screen.
  auto shot = agentCmd("rizodiv_screenshot");
  shot["display_id"] = 9;
  shot["target"] = "screen";
  ASSERT_EQ(controller_->handle(shot)["ok"], true);
  op_->displays.pop_back();
  EXPECT_FALSE(result("rizodiv_mouse_move", nlohmann::json::object()).contains("screen"));
}

class InputActionTest : public ActionResultTest {
 protected:
  nlohmann::json act(const std::string& action, const nlohmann::json& args) {
    op_->input.clear();
    auto cmd = agentCmd(action);
    cmd.update(args);
    cmd["screenshot_after"] = false;
    return controller_->handle(cmd);
  }
  std::string at(double x, double y) {
    Point p = toLogical(*controller_->currentMapping().value, x, y);
    return base::sprintf("%v,%v", p.X, p.Y);
  }
};

TEST_F(InputActionTest, ClicksMovesAndScrolls) {
  auto reply = act("rizodiv_click", {{"x", 100}, {"y", 50}, {"count", 7}, {"modifiers", "shift"}});
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["performed"]["count"], 3);
  EXPECT_EQ(reply["performed"]["modifiers"], nlohmann::json::array({"shift"}));
  const std::string p = at(100, 50);
  EXPECT_EQ(op_->input,
            (std::vector<std::string>{"move " + p, "button0+ " + p + " #1", "button0- " + p + " #1",
                                      "button0+ " + p + " #2", "button0- " + p + " #2",
                                      "button0+ " + p + " #3", "button0- " + p + " #3"}));

  reply = act("rizodiv_click", {{"x", 100}, {"y", 50}, {"count", 2}, {"hold_ms", 500},
                                {"button", "right"}});
  EXPECT_EQ(reply["performed"]["count"], 1);
  EXPECT_EQ(reply["performed"]["modifiers"], nlohmann::json::array());
  EXPECT_EQ(op_->input.size(), 3u);
  EXPECT_EQ(settles_.front(), 500);

  reply = act("rizodiv_scroll", {{"x", 10}, {"y", 20}, {"direction", "left"}, {"amount", 51}});
  EXPECT_EQ(op_->input.back(), "scroll " + at(10, 20) + " 50 0");
  reply = act("rizodiv_scroll", {{"x", 10}, {"y", 20}});
  EXPECT_EQ(reply["error"], "direction \"\" must be up, down, left or right");
  EXPECT_TRUE(op_->input.empty()) << "nothing moves before the arguments pass";
  reply = act("rizodiv_mouse_move", {{"x", "10"}, {"y", 20}});
  EXPECT_EQ(reply["error"], "x and y are required, in pixels of the last screenshot");
  reply = act("rizodiv_mouse_move", {{"x", 10}, {"y", 20}});
  EXPECT_EQ(reply["ok"], true);
  EXPECT_EQ(op_->input, (std::vector<std::string>{"move " + at(10, 20)}));
}

// The agent's pointer glides on the page from the moment the command arrived;
// time the command spent waiting for its turn is part of the glide.
TEST_F(InputActionTest, ThePressWaitsForTheGlideCountedFromTheCommandsArrival) {
  const struct {
    nlohmann::json glide;  // null: none given
    bool stamped;          // the lane stamped its arrival
    std::vector<int64_t> waits;
  } cases[] = {
      {300, true, {100}},
      {300, false, {300}},
      {1000, true, {200}},  // capped at 400
      {150, true, {}},      // already landed
      {nullptr, true, {}},
      {0, true, {}},
  };
  for (const auto& c : cases) {
    nlohmann::json msg = agentCmd("rizodiv_click");
    msg.update({{"x", 100}, {"y", 50}, {"screenshot_after", false}});
    if (!c.glide.is_null()) msg["pointer_glide_ms"] = c.glide;
    nlohmann::json cmd = c.stamped ? admittedCommand(*app_, nullptr, msg) : msg;
    clock_.advance(200ms);  // queued behind other commands
    settles_.clear();
    auto reply = controller_->handle(cmd);
    ASSERT_EQ(reply["ok"], true) << reply.dump();
    EXPECT_EQ(settles_, c.waits) << c.glide << c.stamped;
  }
}

// Whatever an action throws, nothing it pressed stays down, nothing counts as
// held afterwards, and the next command runs.
TEST_F(InputActionTest, AnyFaultReleasesWhatTheActionHeld) {
  for (bool plain : {false, true}) {
    op_->throwKey = 0;  // "a"
    op_->throwPlain = plain;
    const int releases = op_->releases;
    EXPECT_EQ(act("rizodiv_key", {{"keys", "ctrl+a"}}),
              (nlohmann::json{
                  {"error", "The command failed unexpectedly on this computer — try again"},
                  {"code", "busy"}}))
        << plain;
    EXPECT_EQ(op_->releases, releases + 1) << plain;
    op_->throwKey = 0xffff;
    // The watchdog finds nothing held: the fault's release was the whole of it.
    clock_.advance(11s);
    controller_->superviseTick();
    EXPECT_EQ(op_->releases, releases + 1) << plain;
    for (const LogEntry& e : logs()) EXPECT_NE(e.Action, "rizodiv_watchdog") << plain;
    EXPECT_EQ(act("rizodiv_key", {{"keys", "b"}})["ok"], true) << plain;
  }
}

TEST_F(InputActionTest, AFailedReleaseLetsGoOfEverythingAndSaysSo) {
  op_->failRelease = true;
  const int before = op_->releases;
  auto reply = act("rizodiv_click", {{"x", 1}, {"y", 1}});
  EXPECT_EQ(reply["code"], "busy") << reply.dump();
  EXPECT_EQ(reply["input_delivery"], "partial");
  EXPECT_FALSE(reply.contains("release_error"));
  EXPECT_EQ(op_->releases, before + 1);

  // A drag cut short by a pause: the pause is the answer, the release failure rides along.
  op_->failRelease = true;
  controller_->sleep = [this](const base::ContextPtr&, base::Duration) {
    controller_->pause("user_pause", base::Duration::zero());
    return false;
  };
  reply = act("rizodiv_drag", {{"x", 1}, {"y", 1}, {"to_x", 50}, {"to_y", 1}});
  EXPECT_EQ(reply["code"], "paused_by_user") << reply.dump();
  EXPECT_EQ(reply["input_delivery"], "partial");
  EXPECT_TRUE(reply.contains("release_error"));
}

TEST_F(InputActionTest, DragsFollowThePlannedPath) {
  auto reply = act("rizodiv_drag", {{"x", 0}, {"y", 0}, {"to_x", 10}, {"to_y", 0},
                                    {"waypoints", {{5, 0}}}, {"duration_ms", 0},
                                    {"modifiers", {"alt"}}});
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["performed"]["steps"], 12);
  EXPECT_EQ(reply["performed"]["waypoints"], 1);
  EXPECT_EQ(reply["performed"]["duration_ms"], 0);
  // Move to the start, press, nudge, 12 path points, the dwell move, release.
  ASSERT_EQ(op_->input.size(), 17u);
  EXPECT_EQ(op_->input[1], "button0+ " + at(0, 0) + " #1");
  EXPECT_EQ(op_->input[15], "move " + at(10, 0));
  EXPECT_EQ(op_->input[16], "button0- " + at(10, 0) + " #1");

  const struct {
    nlohmann::json args;
    std::string error;
  } refused[] = {
      {{{"x", 0}, {"y", 0}}, "to_x and to_y are required for a drag"},
      {{{"x", 0}, {"y", 0}, {"to_x", 1}, {"to_y", 1}, {"waypoints", {{10}}}},
       "Each waypoint needs x and y in pixels of the last screenshot"},
      {{{"x", 0}, {"y", 0}, {"to_x", 1}, {"to_y", 1}, {"waypoints", {{10, "20"}}}},
       "Each waypoint needs x and y in pixels of the last screenshot"},
      {{{"x", 0}, {"y", 0}, {"to_x", 1}, {"to_y", 1},
        {"waypoints", nlohmann::json(std::vector<std::vector<int>>(17, {1, 1}))}},
       "waypoints must be an array of up to 16 [x, y] pairs"},
      {{{"x", 0}, {"y", 0}, {"to_x", 1}, {"to_y", 1}, {"button", "fourth"}},
       "button \"fourth\" must be left, right or middle"},
  };
  for (const auto& r : refused) {
    reply = act("rizodiv_drag", r.args);
    EXPECT_EQ(reply["error"], r.error) << r.args.dump();
    EXPECT_TRUE(op_->input.empty());
  }
}

TEST_F(InputActionTest, KeyChordsAndTyping) {
  auto reply = act("rizodiv_key", {{"keys", "cmd+shift+4"}, {"repeat", 2}});
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["performed"], (nlohmann::json{{"action", "rizodiv_key"}, {"keys", "cmd+shift+4"},
                                                {"repeat", 2}, {"hold_ms", 0}}));
  EXPECT_EQ(op_->input, (std::vector<std::string>{"key56+", "key55+", "key21+", "key21-",
                                                  "key21+", "key21-", "key55-", "key56-"}));

  // A modifier that cannot be pressed: those before it go up, the key never goes down.
  op_->failKey = kKeyShift;
  reply = act("rizodiv_key", {{"keys", "ctrl+alt+shift+a"}});
  EXPECT_EQ(reply["code"], "busy");
  EXPECT_EQ(op_->input,
            (std::vector<std::string>{"key59+", "key58+", "key56+", "key58-", "key59-"}));
  op_->failKey = 0xffff;

  // A modifier that will not come up: everything is released and the answer
  // says so instead of reporting success.
  op_->failKeyUp = kKeyCtrl;
  const int releases = op_->releases;
  reply = act("rizodiv_key", {{"keys", "ctrl+alt+a"}});
  EXPECT_EQ(reply["code"], "busy") << reply.dump();
  EXPECT_EQ(reply["input_delivery"], "partial");
  EXPECT_EQ(op_->releases, releases + 1);
  EXPECT_EQ(op_->input, (std::vector<std::string>{"key59+", "key58+", "key0+", "key0-", "key58-",
                                                  "key59-"}));
  op_->failKeyUp = 0xffff;

  reply = act("rizodiv_key", {{"keys", "ctrl"}});
  EXPECT_EQ(reply["error"], "A key chord needs a key, not just modifiers");
  EXPECT_TRUE(op_->input.empty());

  reply = act("rizodiv_type", {{"text", "héllo"}, {"per_char_delay_ms", 99}});
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  EXPECT_EQ(reply["performed"]["chars"], 5);
  EXPECT_EQ(op_->input, (std::vector<std::string>{"type héllo 50"}));
  EXPECT_EQ(act("rizodiv_type", {{"text", std::string(2000, 'x')}})["ok"], true);
  EXPECT_EQ(act("rizodiv_type", {{"text", std::string(2001, 'x')}})["error"],
            "text is 2001 characters; send at most 2000 per rizodiv_type");
  EXPECT_EQ(act("rizodiv_type", {{"text", ""}})["error"], "text is required");
}

TEST_F(ControllerTest, ActivityEntriesOfRefusedActionsDescribeWhatWasAsked) {
  grant();
  controller_->handle(agentCmd("rizodiv_screenshot"));
  controller_->pause("user_pause", base::Duration::zero());
  const std::string longText(250, 'a');
  const struct {
    std::string action;
    nlohmann::json args;
    std::string detail;
  } cases[] = {
      {"rizodiv_click", {{"x", 10.6}, {"y", 20}}, "(11,20) editor"},
      {"rizodiv_drag", {{"x", "10"}}, "(0,0) editor"},
      {"rizodiv_type", {{"text", longText}}, std::string(200, 'a')},
      {"rizodiv_type", {{"text", 5}}, ""},
      {"rizodiv_key", {{"keys", {"ctrl", "c"}}}, "ctrl+c"},
      {"rizodiv_stream_start", nlohmann::json::object(), ""},
  };
  for (const auto& c : cases) {
    auto cmd = agentCmd(c.action);
    cmd.update(c.args);
    controller_->handle(cmd);
    const LogEntry e = logs().back();
    EXPECT_EQ(e.Action, c.action);
    EXPECT_EQ(e.Status, "paused_by_user");
    EXPECT_EQ(e.Detail, c.detail) << c.args.dump();
    EXPECT_EQ(e.Path, "editor");
    EXPECT_EQ(e.Thumb, "");
    EXPECT_EQ(e.Agent, "Ada");
  }
}

class SuperviseTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    grant();
    controller_->startSession("Ada");
    events_.clear();
  }
  void TearDown() override {
    controller_->teardown("app_quit", false);
    EXPECT_TRUE(base::waitForSpawnedTasks(20s));
  }
  std::string reason() { return controller_->sessionState()["paused_reason"]; }
  int watchdogEntries() {
    int n = 0;
    for (const LogEntry& e : logs()) n += e.Action == "rizodiv_watchdog";
    return n;
  }
};

TEST_F(SuperviseTest, ThreeQuickEscapesStopTheSession) {
  const struct {
    base::Duration gap;
    bool stops;
  } cases[] = {{700ms, true}, {800ms, false}, {1s, false}};
  for (const auto& c : cases) {
    controller_->teardown("app_quit", false);
    controller_->startSession("Ada");
    for (int press = 0; press < 6 && controller_->state() == "active"; ++press) {
      if (press > 0) clock_.advance(c.gap);
      // Other keys and pointer input neither help nor break a streak.
      controller_->classify("key", 0, 0, 0);
      controller_->classify("move", 53, 10, 10);
      controller_->classify("key", 53, 0, 0);
      if (c.stops && press == 2) break;
    }
    EXPECT_EQ(controller_->state(), c.stops ? "stopped" : "active") << c.gap.count();
    if (c.stops) {
      EXPECT_EQ(reason(), "escape_x3");
    }
  }
}

TEST_F(SuperviseTest, EscapesFromTheBackEndReachTheSession) {
  for (int i = 0; i < 3; ++i) controller_->onHumanInput({"key", 0, 0, 53});
  EXPECT_TRUE(eventually([&] { return controller_->state() == "stopped"; }));
  EXPECT_EQ(reason(), "escape_x3");
}

TEST_F(SuperviseTest, TheLoopTicksOnTheClock) {
  controller_->teardown("app_quit", false);
  controller_->superviseEvery = 1s;
  controller_->startSession("Ada");
  op_->locked = true;
  clock_.advance(1s);
  EXPECT_TRUE(eventually([&] { return controller_->state() == "paused"; }));
  EXPECT_EQ(reason(), "screen_lock");
  // The grant runs out: the next tick ends the session.
  app_->overrides->revoke("rizodiv_control");
  clock_.advance(1s);
  EXPECT_TRUE(eventually([&] { return controller_->state() == "stopped"; }));
}

TEST_F(SuperviseTest, ALapsedGrantEndsTheSession) {
  controller_->superviseTick();
  EXPECT_EQ(controller_->state(), "active");
  clock_.advance(10min);
  controller_->superviseTick();
  EXPECT_EQ(controller_->state(), "stopped");
  EXPECT_EQ(reason(), "grant_expired");
  EXPECT_EQ(eventNames(), (std::vector<std::string>{"stopped", "grant_expired"}));
  EXPECT_FALSE(events_.back().contains("agent_slug"));
  // Nothing live: later ticks send nothing more.
  controller_->superviseTick();
  EXPECT_EQ(events_.size(), 2u);
}

TEST_F(SuperviseTest, AnExternalDriversLapsedGrantEndsTheSession) {
  app_->overrides->grant("agent:ext", clock_.now() + 60s, 60);
  auto cmd = agentCmd("rizodiv_status", "ext");
  cmd["action"] = "rizodiv_screenshot";
  cmd["requester"]["audience"] = "external";
  ASSERT_EQ(controller_->handle(cmd)["ok"], true);
  controller_->superviseTick();
  EXPECT_EQ(controller_->state(), "active");
  clock_.advance(61s);
  controller_->superviseTick();
  EXPECT_EQ(controller_->state(), "stopped");
  EXPECT_EQ(reason(), "grant_expired");
  EXPECT_EQ(events_.back()["event"], "grant_expired");
}

TEST_F(SuperviseTest, ALockedScreenPausesUntilThePersonResumes) {
  op_->locked = true;
  controller_->superviseTick();
  EXPECT_EQ(controller_->state(), "paused");
  EXPECT_EQ(reason(), "screen_lock");
  op_->locked = false;
  controller_->superviseTick();
  EXPECT_EQ(controller_->state(), "paused");
  // A session paused for another reason keeps that reason.
  controller_->resume("hud");
  controller_->pause("user_pause", 0s);
  op_->locked = true;
  controller_->superviseTick();
  EXPECT_EQ(reason(), "user_pause");
}

TEST_F(SuperviseTest, ALostCloudLaneEndsTheSessionAfterAMinute) {
  auto lane = std::make_shared<tunnelLane>();
  const struct {
    base::Duration down;
    bool localLaneUp;
    bool ends;
  } cases[] = {{0s, false, false}, {60s, false, false}, {61s, true, false}, {61s, false, true}};
  for (const auto& c : cases) {
    controller_->teardown("app_quit", false);
    controller_->startSession("Ada");
    {
      std::lock_guard lock(app_->mu);
      app_->disconnectedAt = c.down > 0s ? clock_.now() - c.down : base::TimePoint{};
      app_->localLane = lane;
      app_->lastRizodivLane = c.localLaneUp ? lane : nullptr;
    }
    controller_->superviseTick();
    EXPECT_EQ(controller_->state(), c.ends ? "stopped" : "active") << c.down.count();
    if (c.ends) {
      EXPECT_EQ(reason(), "ws_lost");
    }
  }
}

TEST_F(SuperviseTest, TheWatchdogReleasesAHoldLeftByAnAction) {
  controller_->holdMods(1);
  const int releases = op_->releases;
  clock_.advance(10s);
  controller_->superviseTick();
  EXPECT_EQ(op_->releases, releases);
  // An action running keeps its hold however long it takes.
  controller_->inFlightAdd(1);
  clock_.advance(1s);
  controller_->superviseTick();
  EXPECT_EQ(op_->releases, releases);
  EXPECT_EQ(watchdogEntries(), 0);
  controller_->inFlightAdd(-1);
  controller_->superviseTick();
  EXPECT_EQ(op_->releases, releases + 1);
  ASSERT_EQ(watchdogEntries(), 1);
  EXPECT_EQ(logs().back().Status, "ok");
  EXPECT_EQ(logs().back().Path, "editor");
  // Released once: the next tick finds nothing held.
  controller_->superviseTick();
  EXPECT_EQ(op_->releases, releases + 1);
  EXPECT_EQ(watchdogEntries(), 1);
}

TEST(ThumbHeightTest, KeepsTheAspectAt320Wide) {
  EXPECT_EQ(thumbHeight(1920, 1080), 180);
  EXPECT_EQ(thumbHeight(1080, 1920), 569);
  EXPECT_EQ(thumbHeight(4000, 1), 1);
  EXPECT_EQ(thumbHeight(0, 10), 1);
}

class ThumbTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    grant();
  }

  nlohmann::json shot(uint32_t display) {
    auto cmd = agentCmd("rizodiv_screenshot");
    cmd["display_id"] = display;
    cmd["target"] = "screen";
    return controller_->handle(cmd);
  }

  std::string thumbOf(const std::string& action, const nlohmann::json& reply) {
    return controller_->actionThumb(action, reply, *rizodivActionFor(action));
  }

  std::string root() { return home + "/.nimbrook/rizodiv-shots"; }
};

TEST_F(ThumbTest, NumberedPicturesInTheSessionsFolder) {
  ASSERT_EQ(shot(9)["ok"], true);
  const std::string id = controller_->sessionID();
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{12}"))) << id;
  const std::string first = root() + "/" + id + "/1-rizodiv_screenshot.jpg";
  EXPECT_EQ(logs().back().Thumb, first);
  EXPECT_TRUE(std::filesystem::is_regular_file(first));
  struct stat st {};
  ASSERT_EQ(::stat(first.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root() + "/" + id).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The picture shows what the screenshot showed, 320 wide, at quality 50.
  const CaptureRequest& req = op_->captures.back();
  EXPECT_EQ(req.DisplayID, 9u);
  EXPECT_EQ(req.Region, (Rect{0, 0, 1280, 800}));
  EXPECT_EQ(req.TargetW, 320);
  EXPECT_EQ(req.TargetH, 200);
  EXPECT_EQ(req.Format, "jpeg");
  EXPECT_EQ(req.Quality, 50);
  EXPECT_TRUE(req.ShowCursor);
  EXPECT_TRUE(req.ExcludeSelf);

  EXPECT_EQ(thumbOf("rizodiv_click", {{"ok", true}}), root() + "/" + id + "/2-rizodiv_click.jpg");
  // A failed capture draws no number.
  op_->failThumb = true;
  EXPECT_EQ(thumbOf("rizodiv_click", {{"ok", true}}), "");
  op_->failThumb = false;
  EXPECT_EQ(thumbOf("rizodiv_key", {{"ok", true}}), root() + "/" + id + "/3-rizodiv_key.jpg");

  // A new session after a stop starts again at 1 in a folder of its own.
  controller_->teardown("user_stop", true);
  grant();
  controller_->teardown("reset", false);
  ASSERT_EQ(shot(7)["ok"], true);
  EXPECT_NE(controller_->sessionID(), id);
  EXPECT_EQ(logs().back().Thumb,
            root() + "/" + controller_->sessionID() + "/1-rizodiv_screenshot.jpg");
  // A whole-display picture of the composite keeps the display's shape.
  auto all = agentCmd("rizodiv_screenshot");
  all["target"] = "all";
  ASSERT_EQ(controller_->handle(all)["ok"], true);
  EXPECT_FALSE(op_->captures.back().Region);
  EXPECT_EQ(op_->captures.back().DisplayID, 7u);
  EXPECT_EQ(op_->captures.back().TargetH, 256);
}

TEST_F(ThumbTest, NoPictureUnlessEveryConditionHolds) {
  const struct {
    std::string name;
    std::string action;
    nlohmann::json reply;
    std::function<void()> arrange;
  } cases[] = {
      {"ok false", "rizodiv_click", {{"ok", false}}, [] {}},
      {"no ok", "rizodiv_click", {{"error", "x"}}, [] {}},
      {"ok as text", "rizodiv_click", {{"ok", "true"}}, [] {}},
      {"action without a verb", "rizodiv_stop", {{"ok", true}}, [] {}},
      {"setting off", "rizodiv_click", {{"ok", true}},
       [this] {
         std::lock_guard lock(app_->mu);
         app_->rizodivLogThumbs = false;
       }},
      {"paused", "rizodiv_click", {{"ok", true}},
       [this] { controller_->pause("user_pause", base::Duration::zero()); }},
      {"displays changed", "rizodiv_click", {{"ok", true}}, [this] { controller_->displaysChanged(); }},
      {"display unplugged", "rizodiv_click", {{"ok", true}}, [this] { op_->displays.pop_back(); }},
  };
  for (const auto& c : cases) {
    SetUp();  // a fresh program and session for each case
    ASSERT_EQ(shot(9)["ok"], true);
    c.arrange();
    EXPECT_EQ(thumbOf(c.action, c.reply), "") << c.name;
  }
}

TEST_F(ThumbTest, PruneTickRunsEveryTenMinutesOfASession) {
  ASSERT_EQ(shot(9)["ok"], true);
  const std::string old = root() + "/" + controller_->sessionID() + "/old-rizodiv_click.jpg";
  ASSERT_TRUE(base::writePrivateFile(old, "x"));
  utimbuf times{0, 0};  // long before the test clock's now
  ASSERT_EQ(::utime(old.c_str(), &times), 0);
  clock_.advance(599s);
  controller_->pruneTick();
  EXPECT_TRUE(std::filesystem::exists(old));
  clock_.advance(1s);
  controller_->pruneTick();
  EXPECT_FALSE(std::filesystem::exists(old));
  // The interval starts again from that prune.
  ASSERT_TRUE(base::writePrivateFile(old, "x"));
  ASSERT_EQ(::utime(old.c_str(), &times), 0);
  clock_.advance(599s);
  controller_->pruneTick();
  EXPECT_TRUE(std::filesystem::exists(old));
}

TEST_F(ThumbTest, TheSupervisionTickPrunes) {
  ASSERT_EQ(shot(9)["ok"], true);
  const std::string old = root() + "/" + controller_->sessionID() + "/old-rizodiv_click.jpg";
  ASSERT_TRUE(base::writePrivateFile(old, "x"));
  utimbuf times{0, 0};
  ASSERT_EQ(::utime(old.c_str(), &times), 0);
  clock_.advance(600s);
  app_->overrides->grant("rizodiv_control", clock_.now() + 10min, 600);
  controller_->superviseTick();
  EXPECT_EQ(controller_->state(), "active");
  EXPECT_FALSE(std::filesystem::exists(old));
}

// The stage with window operations: a window list the test sets, and the
// focus and open requests it receives.
class windowStage final : public stageOperator, public windowOperator {
 public:
  std::vector<Window> windows;
  std::vector<Window> afterOpen;  // the list once something was opened
  std::vector<uint32_t> focused;
  std::vector<OpenRequest> opened;
  bool failList = false;
  OpStatus focusErr;
  OpStatus openErr;

  OpResult<Frame> CaptureWindow(const WindowCaptureRequest& req) override {
    windowCaptures.push_back(req);
    rgbaImage img{req.TargetW, req.TargetH,
                  std::vector<uint8_t>(static_cast<size_t>(req.TargetW) * req.TargetH * 4, 90)};
    return {Frame{*encodePNG(img), req.TargetW, req.TargetH, 1, "png"}, std::nullopt};
  }
  std::vector<WindowCaptureRequest> windowCaptures;
  OpStatus FocusWindow(uint32_t id) override {
    focused.push_back(id);
    return focusErr;
  }
  OpStatus Open(const OpenRequest& req) override {
    opened.push_back(req);
    if (!openErr) windows = afterOpen;
    return openErr;
  }
  OpResult<std::vector<Window>> Windows() override {
    if (failList) return OpResult<std::vector<Window>>::fail(errUnexpected());
    return {windows, std::nullopt};
  }
};

Window stageWindow(uint32_t id, std::string app, std::string title, uint32_t display,
                   bool focused = false) {
  Window w;
  w.ID = id;
  w.PID = 100 + id;
  w.App = std::move(app);
  w.Title = std::move(title);
  w.Bounds = display == 9 ? Rect{1300, 20, 400, 300} : Rect{20, 20, 400, 300};
  w.DisplayID = display;
  w.Focused = focused;
  return w;
}

class WindowVerbTest : public ControllerTest {
 protected:
  void SetUp() override {
    ControllerTest::SetUp();
    stage_ = std::make_shared<windowStage>();
    controller_ = std::make_shared<rizodivController>(app_.get(), stage_, clock_);
    controller_->superviseEvery = 0s;
    // The waits for a new window pass at once; the polls still count.
    controller_->sleep = [this](const base::ContextPtr& ctx, base::Duration) {
      ++sleeps_;
      return !ctx->done();
    };
    std::lock_guard lock(app_->mu);
    app_->rizodiv = controller_;
  }
  nlohmann::json agent(const std::string& action, nlohmann::json args) {
    nlohmann::json cmd = agentCmd(action);
    if (args.is_object()) cmd.update(args);
    return controller_->handle(cmd);
  }
  std::shared_ptr<windowStage> stage_;
  int sleeps_ = 0;
};

TEST_F(WindowVerbTest, ListingKeepsFortyAndHidesTitlesFromAnAgentWithoutTheGrant) {
  for (uint32_t i = 1; i <= 55; ++i) stage_->windows.push_back(stageWindow(i, "app", "t", 7));
  auto reply = agent("rizodiv_windows", {});
  ASSERT_EQ(reply["ok"], true) << reply.dump();
  ASSERT_EQ(reply["windows"].size(), 40u);
  EXPECT_EQ(reply["windows"][0],
            (nlohmann::json{{"id", "1"}, {"app", "app"}, {"display_id", 7}, {"x", 20.0},
                            {"y", 20.0}, {"w", 400.0}, {"h", 300.0}, {"focused", false},
                            {"minimized", false}}));
  EXPECT_TRUE(reply["displays"].is_array());
  grant();
  reply = agent("rizodiv_windows", {});
  EXPECT_EQ(reply["windows"][39]["title"], "t");
  EXPECT_EQ(reply["windows"][39]["pid"], 140);
  stage_->failList = true;
  EXPECT_EQ(agent("rizodiv_windows", {}),
            (nlohmann::json{{"error", "Could not read the window list"}, {"code", "capture_failed"}}));
}

TEST_F(WindowVerbTest, FocusTargets) {
  grant();
  stage_->windows = {stageWindow(4242, "notepad", "Quarterly REPORT.docx", 7),
                     stageWindow(5, "Notepad", "Shopping", 9, true),
                     stageWindow(6, "term", "shell", 9)};
  const std::string notFound = "No window matched — list windows again and pick one that is open";
  const std::string badID = "window_id must be the id string from rizodiv_windows";
  const struct {
    nlohmann::json args;
    std::optional<uint32_t> focused;  // none: refused with `code`
    std::string code = {};
    std::string error = {};
  } cases[] = {
      {{{"window_id", "4242"}}, 4242},
      {{{"window_id", 4242}}, 4242},
      {{{"window_id", 4242.0}}, 4242},
      {{{"window_id", 4242.5}}, {}, "invalid_args", badID},
      {{{"window_id", "-1"}}, {}, "invalid_args", badID},
      {{{"window_id", " 4242"}}, {}, "invalid_args", badID},
      {{{"window_id", 4294967296.0}}, {}, "invalid_args", badID},
      {{{"window_id", "  "}, {"app", "term"}}, 6},
      {{{"window_id", "4242"}, {"display_id", 9}}, {}, "window_not_found", notFound},
      {{{"window_id", "77"}}, {}, "window_not_found", notFound},
      {{{"app", "NOTEPAD"}, {"display_id", 7}}, 4242},
      {{{"title_contains", "  Report "}}, 4242},
      {{{"title_contains", "nothing"}}, {}, "window_not_found", notFound},
      {{{"app", 12}, {"title_contains", "shell"}}, 6},
      {{{"display_id", 9}}, 5},
      {{{"display_id", "1"}}, {}, "invalid_args", "display_id 1 is not a display"},
      {{{"display_id", -1}}, {}, "invalid_args", "display_id -1 is not a display"},
      {{{"display_id", 8}}, {}, "display_not_found", "Displays changed — take a new screenshot"},
      {nlohmann::json::object(), {}, "invalid_args",
       "rizodiv_focus needs window_id, app, title_contains or display_id"},
  };
  for (const auto& c : cases) {
    stage_->focused.clear();
    auto reply = agent("rizodiv_focus", c.args);
    if (c.focused) {
      ASSERT_EQ(reply["ok"], true) << c.args.dump() << " " << reply.dump();
      EXPECT_EQ(reply["window"]["id"], std::to_string(*c.focused)) << c.args.dump();
      EXPECT_EQ(reply["window"]["focused"], true);
      EXPECT_EQ(stage_->focused, std::vector<uint32_t>{*c.focused}) << c.args.dump();
    } else {
      EXPECT_EQ(reply, (nlohmann::json{{"error", c.error}, {"code", c.code}})) << c.args.dump();
      EXPECT_TRUE(stage_->focused.empty()) << c.args.dump();
    }
  }
  // Focusing a display moves the pointer to its middle first.
  EXPECT_EQ(stage_->input.back(), "move 1920,400");

  auto ambiguous = agent("rizodiv_focus", {{"app", "NOTEPAD"}});
  EXPECT_EQ(ambiguous["code"], "ambiguous_window");
  ASSERT_EQ(ambiguous["windows"].size(), 2u);
  EXPECT_EQ(ambiguous["windows"][1]["title"], "Shopping");

  stage_->windows.push_back(stageWindow(8, "x", "y", 7));
  stage_->windows.erase(stage_->windows.begin());
  auto empty = agent("rizodiv_focus", {{"display_id", 7}});
  EXPECT_EQ(empty["window"]["id"], "8");
  stage_->windows.pop_back();
  EXPECT_EQ(agent("rizodiv_focus", {{"display_id", 7}}),
            (nlohmann::json{{"ok", true}, {"window", nullptr}}));

  stage_->focusErr = errWindowClosed();
  EXPECT_EQ(agent("rizodiv_focus", {{"window_id", "6"}})["error"], notFound);
  stage_->focusErr = errUnexpected();
  EXPECT_EQ(agent("rizodiv_focus", {{"window_id", "6"}}),
            (nlohmann::json{{"error", "Could not bring the window forward"},
                            {"code", "capture_failed"}}));
}

TEST_F(WindowVerbTest, OpenRefusesTheProgramsOwnPage) {
  grant();
  for (const std::string url : {"http://rizodiv.localhost/", "http://Sub.Rizodiv.Localhost:8080/x"}) {
    EXPECT_EQ(agent("rizodiv_open", {{"url", url}}),
              (nlohmann::json{{"error", "Agents cannot see or control the Nimbrook interface."},
                              {"code", "nimbrook_interface_protected"}}))
        << url;
  }
  EXPECT_TRUE(stage_->opened.empty());
}

TEST_F(WindowVerbTest, OpenChecksWhatItOpensAndReportsTheNewWindow) {
  const std::string a = home + "/A", b = home + "/B";
  std::filesystem::create_directories(a + "/photos");
  std::filesystem::create_directories(a + "/Tool.app");
  std::filesystem::create_directories(b);
  shareFolders({a, b});
  grant();
  stage_->windows = {stageWindow(1, "editor", "old", 7, true)};
  stage_->afterOpen = {stageWindow(1, "editor", "old", 7), stageWindow(2, "viewer", "new", 7),
                       stageWindow(3, "viewer", "newer", 7, true)};
  const std::string docs = "rizodiv_open opens documents, images, audio, video and folders. It "
                           "does not launch programs or scripts; run those with the shell.";
  const struct {
    nlohmann::json args;
    std::optional<OpenRequest> opened;  // none: refused with `error`
    std::string error = {};
  } cases[] = {
      {{{"path", "notes.txt"}}, OpenRequest{a + "/notes.txt", "", ""}},
      {{{"path", "REPORT.PDF"}, {"url", "https://example.org"}}, OpenRequest{a + "/REPORT.PDF", "", ""}},
      {{{"path", "photos"}}, OpenRequest{a + "/photos", "", ""}},
      {{{"path", b + "/../B/./x.csv"}}, OpenRequest{b + "/x.csv", "", ""}},
      {{{"path", "~/A/x.md"}}, OpenRequest{a + "/x.md", "", ""}},
      {{{"path", "~/elsewhere.txt"}}, {}, "Access denied: outside allowed folders"},
      {{{"path", "../escape.txt"}}, {}, "Access denied: outside allowed folders"},
      {{{"path", "Tool.app"}}, {},
       "rizodiv_open does not launch programs or bundles; it opens documents and folders."},
      {{{"path", "run.sh"}}, {}, docs},
      {{{"path", "README"}}, {}, docs},
      {{{"url", "  HTTPS://example.org/a?b  "}}, OpenRequest{"", "HTTPS://example.org/a?b", ""}},
      {{{"url", "ftp://example.org"}}, {}, "url must be http or https"},
      {{{"url", "http://"}}, {}, "url must be http or https"},
      {{{"url", "example.org"}}, {}, "url must be http or https"},
      {{{"app", "terminal"}}, OpenRequest{"", "", "terminal"}},
      {{{"app", "Terminal"}}, {}, "app must be files, terminal or browser"},
      {{{"app", " "}}, {}, "rizodiv_open needs path, url or app"},
      {nlohmann::json::object(), {}, "rizodiv_open needs path, url or app"},
  };
  for (const auto& c : cases) {
    stage_->opened.clear();
    stage_->windows = {stageWindow(1, "editor", "old", 7, true)};
    auto reply = agent("rizodiv_open", c.args);
    if (c.opened) {
      ASSERT_EQ(reply["ok"], true) << c.args.dump() << " " << reply.dump();
      ASSERT_EQ(stage_->opened.size(), 1u);
      EXPECT_EQ(stage_->opened[0].Path, c.opened->Path) << c.args.dump();
      EXPECT_EQ(stage_->opened[0].URL, c.opened->URL) << c.args.dump();
      EXPECT_EQ(stage_->opened[0].App, c.opened->App) << c.args.dump();
      // The focused one of the windows that were not there before.
      EXPECT_EQ(reply["window"]["id"], "3");
      EXPECT_FALSE(reply.contains("placement"));
    } else {
      EXPECT_EQ(reply, (nlohmann::json{{"error", c.error}, {"code", "invalid_args"}}))
          << c.args.dump();
      EXPECT_TRUE(stage_->opened.empty()) << c.args.dump();
    }
  }

  // Nothing new within ten polls: the focused window of the last listing.
  stage_->windows = stage_->afterOpen = {stageWindow(1, "editor", "old", 7, true)};
  sleeps_ = 0;
  auto reply = agent("rizodiv_open", {{"path", "nowhere.pdf"}, {"display_id", 9}});
  EXPECT_EQ(reply, (nlohmann::json{{"ok", true},
                                   {"window", windowEntry(stageWindow(1, "editor", "old", 7, true))},
                                   {"placement", "best_effort"}}));
  EXPECT_EQ(sleeps_, 10);
  EXPECT_EQ(stage_->input.back(), "move 1920,400");
  stage_->openErr = errUnexpected();
  EXPECT_EQ(agent("rizodiv_open", {{"path", "nowhere.pdf"}}),
            (nlohmann::json{{"error", "Could not open that on this computer"},
                            {"code", "capture_failed"}}));
  shareFolders({});
  EXPECT_EQ(agent("rizodiv_open", {{"path", a + "/notes.txt"}})["error"],
            "Access denied: outside allowed folders");
}

TEST_F(WindowVerbTest, OneWindowIsCapturedWithItsEntry) {
  stage_->windows = {stageWindow(6, "term", "shell", 9, true)};
  grant();
  auto shot = agent("rizodiv_screenshot", {{"target", "window"}, {"window_id", "6"}});
  ASSERT_EQ(shot["ok"], true) << shot.dump();
  EXPECT_EQ(shot["target"], "window");
  EXPECT_EQ(shot["display_id"], 9);
  EXPECT_EQ(shot["window"]["id"], "6");
  EXPECT_EQ(shot["viewport"], (nlohmann::json{{"x", 1300.0}, {"y", 20.0}, {"w", 400.0},
                                              {"h", 300.0}}));
  ASSERT_EQ(stage_->windowCaptures.size(), 1u);
  EXPECT_EQ(stage_->windowCaptures[0].TargetW, 400);
  EXPECT_FALSE(stage_->windowCaptures[0].SourceRect);
  auto m = controller_->currentMapping();
  ASSERT_TRUE(m.value);
  EXPECT_EQ(m.value->WindowID, 6u);
  EXPECT_EQ(agent("rizodiv_screenshot", {{"target", "window"}, {"window_id", "7"}}),
            (nlohmann::json{{"error", "window closed"}, {"code", "window_not_found"}}));
}

TEST_F(WindowVerbTest, TheWindowAPickerChoosesIsFocused) {
  stage_->windows = {stageWindow(1, "editor", "a", 7), stageWindow(2, "chromium", "b", 7)};
  std::vector<uint32_t> seen;
  auto chromium = [&](const std::vector<Window>& listed) -> std::optional<uint32_t> {
    for (const Window& w : listed) seen.push_back(w.ID);
    for (const Window& w : listed) {
      if (w.App == "chromium") return w.ID;
    }
    return std::nullopt;
  };
  EXPECT_FALSE(controller_->focusPickedWindow(chromium));
  EXPECT_EQ(seen, (std::vector<uint32_t>{1, 2}));
  EXPECT_EQ(stage_->focused, std::vector<uint32_t>{2});
  auto none = [](const std::vector<Window>&) -> std::optional<uint32_t> { return std::nullopt; };
  EXPECT_EQ(controller_->focusPickedWindow(none)->Code, "window_not_found");
  EXPECT_EQ(stage_->focused, std::vector<uint32_t>{2});
}

}  // namespace
}  // namespace rizodiv::screen
