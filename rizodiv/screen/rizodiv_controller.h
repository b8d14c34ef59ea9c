// The desktop controller: the one object behind desktop control. It holds the
// session (at most one, owned by one agent), answers every "rizodiv_" command
// through its policy table, and tells the page and the lanes what happens.
//
// Lock order: commandMu_, then pressCommitMu_, then mu_. mu_ guards fields only
// and is never held across a call into the operator, a hook or the App.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "rizodiv/permissions/requester.h"
#include "rizodiv/screen/errors.h"
#include "rizodiv/screen/mapping.h"
#include "rizodiv/screen/operator.h"
#include "rizodiv/screen/screen_services.h"

namespace rizodiv {
class App;
}

namespace rizodiv::screen {

struct shotArgs;
struct keyChord;
class rizodivStreamer;

// The pointer's way through a drag: the small first move that starts it, then
// the evenly timed points that end on the target.
struct dragPlan {
  std::vector<Point> path;
  Point nudge;
};
// Plans a drag from `start` through `points` (the last one the target): 12 to
// 120 points shared among the straight pieces by their length.
dragPlan planDragPath(const std::vector<Point>& points, Point start);
// A drag duration argument in whole milliseconds, clamped to 0..`max`.
int64_t dragMS(const nlohmann::json& args, const std::string& key, int64_t def, int64_t max);

// One row of the policy table: what an action needs and how it is charged.
struct rizodivAction {
  bool needsCapture = false;
  bool needsInput = false;
  bool needsSecure = false;
  bool grantExempt = false;
  bool sessionExempt = false;
  std::string bucket;
  bool shotDefault = false;
  std::string verb;
  bool quiet = false;
  bool lockFree = false;
};

// The policy row of `action`; none for an action outside the table.
const rizodivAction* rizodivActionFor(const std::string& action);

// "rizodiv_status" as an agent whose screen control is off sees it: nothing of
// the screen, the session reduced to its state.
nlohmann::json redactStatusForScreenOff(nlohmann::json status);
// As an agent without the desktop grant sees it: the displays, nothing more.
nlohmann::json redactStatusWithoutGrant(nlohmann::json status);

// A rate budget of one action class.
struct tokenBucket {
  double rate = 0;
  double burst = 0;
  double tokens = 0;
  base::TimePoint last{};
  // (allowed, how long until a token is there).
  std::pair<bool, base::Duration> take(base::TimePoint now);
};

// The hourly byte budgets of desktop replies and stream frames.
class rizodivLimiter {
 public:
  explicit rizodivLimiter(base::Clock& clock) : clock_(clock) {}
  // Charges `n` reply bytes; the refusal text when the hour's budget is spent.
  std::optional<std::string> allowShot(int64_t n);
  std::optional<std::string> allowFrame(int64_t n);

  base::Duration window = std::chrono::hours(1);
  int64_t shotLimit = 419430400;
  int64_t frameLimit = 629145600;

 private:
  struct byteEvent {
    base::TimePoint at;
    int64_t n;
  };
  std::optional<std::string> allow(std::deque<byteEvent>& list, int64_t limit,
                                   const std::string& name, int64_t n);

  base::Clock& clock_;
  std::mutex mu_;
  std::deque<byteEvent> shots_;
  std::deque<byteEvent> frames_;
};

inline constexpr base::Duration kStopCoolOff = std::chrono::seconds(60);

class rizodivController : public std::enable_shared_from_this<rizodivController> {
 public:
  rizodivController(App* app, std::shared_ptr<Operator> op, base::Clock& clock);
  ~rizodivController();

  // Hooks, set before the controller is shared and not changed after.
  std::function<void(const nlohmann::json&)> events;  // desktop events to the lanes
  std::function<void(const std::string&, const nlohmann::json&)> uiEvent;
  std::function<void(const std::string&, const std::string&)> notify;
  // Waits `d` on the controller's clock; false when `ctx` ends first.
  std::function<bool(const base::ContextPtr&, base::Duration)> sleep;

  Operator& op() { return *op_; }

  // Whether desktop control works on this computer.
  bool supported() const;
  // Why desktop control does not work here; empty when it does.
  std::string UnsupportedReason() const;
  // The "rizodiv_unsupported" refusal worded for UnsupportedReason().
  rizodivError unsupportedError() const;
  // Why both permissions are off on a working display, when a locked screen is
  // not the whole answer (kPermissionsLockStateUnreadable); empty otherwise.
  std::string permissionsReason() const;

  // Session transitions.
  void startSession(const std::string& label);
  void pause(const std::string& reason, base::Duration autoResume);
  void resume(const std::string& by);
  // Ends the session for `reason`. `keepStopped`: a live session moves to
  // "stopped"; otherwise the controller returns to "none" whatever its state.
  // True when the state changed and the change was announced.
  bool teardown(const std::string& reason, bool keepStopped);

  std::string state() const;
  // The agent slug that owns the session; empty when none does.
  std::string owner() const;
  // The App's UI language; "en" when it is empty or there is no App.
  std::string lang() const;
  // The session block the page shows; the revision is read, not raised.
  nlohmann::json sessionState() const;

  // The "rizodiv" block of the device hello.
  nlohmann::json helloBlock() const;
  // The reply of "rizodiv_status".
  nlohmann::json status() const;
  nlohmann::json displaysBlock() const;
  nlohmann::json cursorBlock() const;
  // The displays changed: earlier screenshots no longer map onto the desktop.
  void displaysChanged();
  // Follows the back-end's display changes, when it reports them, until the
  // program quits. Called again before captures and sessions, it starts a
  // watch that could not start before (no display yet) and does nothing else.
  void watchDisplays();
  // A display watch runs (it starts beside the program's start, not within it).
  bool watchingDisplays() const;
  uint64_t displayGeneration() const;
  // The mapping of the last screenshot; refused before any screenshot and after
  // the displays changed.
  OpResult<captureMapping> currentMapping() const;
  // Keeps the mapping of a screenshot taken in generation `gen`, and what it
  // showed; refused when the displays changed meanwhile.
  std::optional<rizodivError> commitMapping(const captureMapping& m, const std::string& target,
                                            uint64_t gen);

  // The reply of an input action that was done: what was done, the front
  // application, the display in use, and a screenshot taken after the settle
  // time (or the pointer when no screenshot follows). Never fails: a shot that
  // cannot be taken is reported inside the reply.
  nlohmann::json actionResult(const base::ContextPtr& ctx, const nlohmann::json& args,
                              nlohmann::json performed, const rizodivAction& row);
  // The display a mapping was taken on, while the back-end still lists it.
  std::optional<Display> displayByMapping(const captureMapping& m) const;
  nlohmann::json frontmostBlock() const;
  // What an action whose context ended part-way answers.
  rizodivError cancelError() const;

  // The thumbnail an action that ran leaves beside its activity entry; its full
  // path, or empty when none was kept.
  std::string actionThumb(const std::string& action, const nlohmann::json& reply,
                          const rizodivAction& row);
  // Prunes the thumbnails at most once every 10 minutes of a session.
  void pruneTick();
  std::string sessionID() const;

  // Answers one "rizodiv_" command; every outcome is a reply map.
  nlohmann::json handle(const nlohmann::json& cmd);
  // Charges one action of `cls` (and the overall budget).
  std::optional<rizodivError> charge(const std::string& cls);
  rizodivLimiter& limiter() { return limiter_; }

  // The service acknowledged the screen stream up to `seq`.
  void onAck(uint64_t seq);
  uint64_t ackedSequence() const;
  // Stops a running screen stream for `reason` ("server" when the service asks).
  void streamStop(const std::string& reason);
  // The screen stream, made at first use and kept for the controller's life.
  std::shared_ptr<rizodivStreamer> streamer();

  // Supervision of a live session: one tick a second (`superviseEvery`; zero
  // starts no loops) and the person's own key presses.
  base::Duration superviseEvery = std::chrono::seconds(1);
  void superviseTick();
  // One input of the person; three Escapes within 1.5 s stop the session.
  void onHumanInput(const HumanInput& in);
  void classify(const std::string& kind, int keyCode, double x, double y);
  bool escapeStreak();
  void watchdogTick();
  // Desktop actions running now; never below zero.
  void inFlightAdd(int delta);
  // Focuses the window `pick` chooses among the listed ones (the program's own are
  // never listed), through the back-end's window operations. Fails when the
  // back-end has none, the list fails, or `pick` chooses nothing.
  OpStatus focusPickedWindow(
      const std::function<std::optional<uint32_t>(const std::vector<Window>&)>& pick);

  // Buttons and modifiers that actions report as held down.
  void holdButton(int delta);
  void holdMods(int delta);

 private:
  friend class rizodivStream;
  nlohmann::json sessionBlockLocked() const;
  nlohmann::json dispatch(const std::string& action, const nlohmann::json& cmd,
                          base::TimePoint pressAt);
  // When a pointer press of `cmd` may happen: its arrival plus the agent's
  // pointer glide (at most 400 ms); the zero time, at once, without a glide.
  base::TimePoint pointerPressTime(const nlohmann::json& cmd) const;
  nlohmann::json doScreenshot(const nlohmann::json& cmd);
  // Pointer and keyboard actions; what they press is released on every way out.
  nlohmann::json doPointer(const std::string& action, const nlohmann::json& args,
                           base::TimePoint pressAt, const rizodivAction& row);
  nlohmann::json doType(const nlohmann::json& args, const rizodivAction& row);
  nlohmann::json doKey(const nlohmann::json& args, const rizodivAction& row);
  // One event of somebody watching the screen stream; answers only "ok".
  nlohmann::json doLiveInput(const nlohmann::json& cmd);
  // The session context while it is active; otherwise one that has ended.
  base::ContextPtr actionContext() const;
  // `positioned`: pressed only with the pointer exactly on `at`, where the
  // back-end can tell.
  OpStatus pressPointerButton(const base::ContextPtr& ctx, MouseButton b, int click,
                              const Modifiers& mods, Point at, bool positioned = false);
  OpStatus releasePointerButton(MouseButton b, int click, const Modifiers& mods, OpStatus earlier,
                                Point at);
  // After a release failed: the back-end lets go of everything, and the answer
  // (`earlier`, else the release's failure) says the delivery was partial.
  OpStatus releaseFailed(OpStatus earlier, const rizodivError& releaseErr);
  OpStatus waitDrag(const base::ContextPtr& ctx, base::Duration d);
  OpStatus waitPress(const base::ContextPtr& ctx, base::TimePoint pressAt);
  OpStatus dragPath(const base::ContextPtr& ctx, MouseButton b, const Modifiers& mods, Point start,
                    const dragPlan& plan, base::Duration holdBefore, base::Duration duration,
                    base::Duration dwell, base::TimePoint pressAt);
  OpStatus postChord(const base::ContextPtr& ctx, const std::vector<KeyCode>& modKeys, int repeat,
                     base::Duration hold, const keyChord& chord);
  OpResult<nlohmann::json> captureBlock(const shotArgs& a);
  // The window commands and the capture of one window.
  nlohmann::json doWindows(const nlohmann::json& cmd);
  nlohmann::json doFocus(const nlohmann::json& cmd);
  nlohmann::json doOpen(const nlohmann::json& cmd);
  // The back-end's window list; `hasBackEnd` tells whether it has one at all.
  OpResult<std::vector<Window>> windowsOf(bool& hasBackEnd);
  // "display_id": none when absent, else a listed display.
  OpResult<std::optional<Display>> displayArg(const nlohmann::json& cmd);
  std::optional<rizodivError> pointAtDisplay(const Display& d);
  OpResult<std::string> resolveOpenPath(const std::string& given);
  OpResult<OpenRequest> parseOpenArgs(const nlohmann::json& cmd);
  // The entry of the window that appeared after an open, or null.
  nlohmann::json awaitNewWindow(const base::ContextPtr& ctx, const std::vector<Window>& before);
  OpResult<nlohmann::json> captureWindowBlock(const std::vector<Display>& displays,
                                              const shotArgs& a, uint64_t gen);
  OpResult<nlohmann::json> captureAllBlock(const std::vector<Display>& displays,
                                           const shotArgs& a);
  nlohmann::json shotFacts(const Frame& frame, const std::string& format, const captureMapping& m,
                           const Rect& viewport, const std::string& label);
  nlohmann::json imageCursor(const captureMapping& m) const;
  std::optional<rizodivError> preconditions(const std::string& action, const nlohmann::json& cmd,
                                            const rizodivAction& row);
  std::optional<rizodivError> ensureGrant(const std::string& label, bool live,
                                          const nlohmann::json& cmd);
  void trackRequester(const nlohmann::json& cmd, const std::string& label);
  void publishActivity(const std::string& action, const std::string& stage,
                       const nlohmann::json& cmd);
  void logAction(const std::string& action, const nlohmann::json& args,
                 const nlohmann::json& reply, const std::string& thumb, const rizodivAction& row);
  bool thumbsEnabled() const;
  int64_t nextThumbSeq();
  std::optional<Frame> captureThumbFrame();
  std::string saveThumb(int64_t n, const std::string& action, const Frame& frame);
  void emit(nlohmann::json event);
  void emitState();
  void showHUDFor(const std::string& state, const std::string& label, base::Duration countdown);
  HUDLabels hudLabels(const std::string& label, base::Duration countdown) const;
  void notifyUser(const std::string& key, const nlohmann::json& values = nullptr);
  bool grantActive() const;
  bool personViewing() const;
  bool externalDriverLapsed();
  bool laneLost();
  void runLoops(const base::ContextPtr& stop);
  void stampHeldLocked();

  App* const app_;
  const std::shared_ptr<Operator> op_;
  base::Clock& clock_;
  rizodivLimiter limiter_;

  std::mutex commandMu_;
  std::mutex pressCommitMu_;
  mutable std::mutex mu_;  // guards every field below
  std::string owner_;
  std::string lastOwner_;
  std::string state_ = "none";
  std::string agent_;
  std::string pausedReason_;
  permissions::grantRequester requester_;
  std::set<std::string> externalDrivers_;
  std::string activitySource_;
  std::string activityAction_;
  std::string activityStage_;
  int64_t activityAt_ = 0;
  uint64_t stateRevision_ = 0;
  uint64_t gen_ = 1;
  // The last screenshot's mapping; cleared when another agent claims the computer.
  captureMapping mapping_;
  std::string mappingTarget_;
  base::ContextPtr sessCtx_;
  base::CancelFn sessCancel_;
  std::optional<base::TimerHandle> cancelAuto_;
  StopFn stopWatch_;
  StopFn stopHotkey_;
  base::TimePoint stoppedAt_{};
  std::map<std::string, tokenBucket> buckets_;
  uint64_t acked_ = 0;
  std::shared_ptr<rizodivStreamer> stream_;
  // The stream the person started from this computer; it counts while it runs.
  std::string personStream_;
  // The session's thumbnail folder name, the last thumbnail number, and when
  // the session last pruned.
  std::string sessionID_;
  int64_t thumbSeq_ = 0;
  base::TimePoint lastPrune_{};
  StopFn stopDisplayWatch_;
  bool displayWatchEnded_ = false;
  std::mutex displayWatchStartMu_;
  // Ends the live session's supervision loops.
  base::CancelFn loopStop_;
  struct humanQueue;
  static std::shared_ptr<humanQueue> newHumanQueue();
  std::shared_ptr<humanQueue> humanCh_;
  std::deque<base::TimePoint> escapes_;
  int inFlight_ = 0;
  int heldButtons_ = 0;
  int heldMods_ = 0;
  base::TimePoint heldSince_{};
};

// The "unknown_action" reply of `action`.
nlohmann::json unknownAction(const std::string& action);
// Whether `cmd` comes from an agent without an active desktop-control grant.
bool agentWithoutGrant(App* app, const nlohmann::json& cmd);

// A window as every window reply shows it.
nlohmann::json windowEntry(const Window& w);
// A key that is there with a value (a text only when it holds more than blanks).
std::optional<nlohmann::json> presentArg(const nlohmann::json& cmd, const std::string& key);
// A whole number 0..4294967295, or a text of decimal digits that fits 32 bits.
std::optional<uint32_t> parseWindowID(const nlohmann::json& v);
// "~" and "~/..." under the home folder; none when the home folder is unknown.
std::optional<std::string> expandHome(const std::string& path);
// Why `path` may not be opened: shielded, a bundle folder, or not a document.
std::optional<rizodivError> openPathRefusal(App* app, const std::string& path);

std::shared_ptr<rizodivController> newRizodivController(App* app, std::shared_ptr<Operator> op);
// The operator of this build: the X11 back-end of the running session.
// `ownProcesses` names the processes beside this one whose windows are the
// program's own (the window host's browser); it may be empty.
std::shared_ptr<Operator> newOperator(std::function<std::vector<uint32_t>()> ownProcesses = {});

}  // namespace rizodiv::screen
