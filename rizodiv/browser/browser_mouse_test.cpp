// Mouse input in the agent's tabs against Debian's Chromium, headless: the page
// records every pointer event it receives, and a second DevTools connection reads
// that record while a gesture is still running. Plus the drag planner, the drag
// arguments, the page-to-screen mapping and the probe recogniser on their own.
#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <thread>

#include "base/hash.h"
#include "rizodiv/browser/browser_controller.h"
#include "rizodiv/browser/browser_test_support.h"

namespace rizodiv::browser {
namespace {

// Every pointer event as "type,x,y,button,buttons,detail,modifier bits", and drops
// as "drop,<text carried>".
constexpr char kPointerPage[] = R"html(<title>pointer</title>
<body style="margin:0;height:1500px">
<div id="src" draggable="true" style="position:absolute;left:40px;top:300px;width:80px;height:80px">drag me</div>
<div id="dst" style="position:absolute;left:400px;top:300px;width:120px;height:120px">drop here</div>
<script>
window.log = [];
window.pageSecret = 'page';
for (const t of ['mousemove', 'mousedown', 'mouseup', 'click', 'dblclick', 'contextmenu']) {
  addEventListener(t, e => log.push([t, e.clientX, e.clientY, e.button, e.buttons, e.detail,
      (e.altKey ? 1 : 0) | (e.ctrlKey ? 2 : 0) | (e.metaKey ? 4 : 0) | (e.shiftKey ? 8 : 0)].join(',')));
}
addEventListener('contextmenu', e => e.preventDefault());
src.addEventListener('dragstart', e => e.dataTransfer.setData('text/plain', 'carried'));
dst.addEventListener('dragover', e => e.preventDefault());
dst.addEventListener('drop', e => { e.preventDefault(); log.push('drop,' + e.dataTransfer.getData('text/plain')); });
</script>)html";

// A session of its own attached to one page, reading it the way the page itself
// sees things; it never closes the page.
class PageSide {
 public:
  PageSide(const TabPtr& root, const std::string& targetId) : root_(root) {
    EXPECT_TRUE(root) << "no browser session";
    if (!root) return;
    auto page = attachWorkerContext(root, targetId, 5s);
    EXPECT_TRUE(page.has_value()) << (page ? "" : page.error().message());
    if (page) page_ = *page;
  }
  ~PageSide() {
    if (page_) page_->cancel();
  }
  nlohmann::json eval(const std::string& expression) {
    if (!page_) return nullptr;
    auto ctx = base::withTimeout(page_->ctx, 10s, base::Clock::real());
    auto value = evaluateInPage(*page_, *ctx.context, expression);
    EXPECT_TRUE(value.has_value()) << (value ? "" : value.error().message());
    return value ? *value : nlohmann::json();
  }
  // Closes a page behind the program's back, as a person closing the tab does.
  void closeTarget(const std::string& targetId) {
    auto closed = root_->client->call("Target.closeTarget", {{"targetId", targetId}}, {}, 5s);
    EXPECT_TRUE(closed.has_value()) << (closed ? "" : closed.error().message());
  }
  // The events recorded since the last call.
  std::vector<std::string> take() {
    auto got = eval("log.splice(0, log.length)");
    return got.is_array() ? got.get<std::vector<std::string>>() : std::vector<std::string>{};
  }

 private:
  TabPtr root_;
  TabPtr page_;
};

std::vector<std::string> ofType(const std::vector<std::string>& events, const std::string& type) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    if (e.starts_with(type + ",")) out.push_back(e);
  }
  return out;
}

class BrowserMouseTest : public AgentBrowserTest {
 protected:
  void SetUp() override {
    AgentBrowserTest::SetUp();
    if (IsSkipped()) return;
    auto nav = run({{"action", "local_browser_navigate"}, {"url", dataPage(kPointerPage)}});
    ASSERT_EQ(nav["ok"], true) << nav.dump();
    tab_ = targetIDOf(controller().currentTab());
    url_ = nav["url"];
    page_.emplace(controller().rootTab(), tab_);
  }
  nlohmann::json mouse(nlohmann::json cmd) {
    cmd["action"] = "local_browser_mouse";
    return run(cmd);
  }

  std::string tab_, url_;
  std::optional<PageSide> page_;
};

TEST_F(BrowserMouseTest, ClicksPressesMovesAndReleasesAsThePageSeesThem) {
  // No point and no button: a left click at the viewport's corner.
  EXPECT_EQ(mouse(nlohmann::json::object()),
            (nlohmann::json{{"ok", true},
                            {"event", "click"},
                            {"x", 0.0},
                            {"y", 0.0},
                            {"button", "left"},
                            {"count", 1},
                            {"tab_id", tab_}}));
  EXPECT_EQ(page_->take(), (std::vector<std::string>{"mousemove,0,0,0,0,0,0", "mousedown,0,0,0,1,1,0",
                                                     "mouseup,0,0,0,0,1,0", "click,0,0,0,0,1,0"}));

  // A double click; a non-number coordinate counts as 0.
  auto twice = mouse({{"x", 30}, {"y", "ten"}, {"count", 2}, {"modifiers", "cmd+shift"}});
  EXPECT_EQ(twice["count"], 2);
  EXPECT_EQ(twice["y"], 0.0);
  EXPECT_EQ(page_->take(),
            (std::vector<std::string>{"mousemove,30,0,0,0,0,12", "mousedown,30,0,0,1,1,12",
                                      "mouseup,30,0,0,0,1,12", "click,30,0,0,0,1,12",
                                      "mousedown,30,0,0,1,2,12", "mouseup,30,0,0,0,2,12",
                                      "click,30,0,0,0,2,12", "dblclick,30,0,0,0,2,12"}));

  // A right button held across commands: moves carry it, and clicks wait for it.
  EXPECT_EQ(mouse({{"event", "down"}, {"button", "right"}, {"modifiers", "shift"}, {"x", 50},
                   {"y", 60}})["ok"],
            true);
  EXPECT_TRUE(controller().buttonHeld(tab_));
  auto moved = mouse({{"event", "move"}, {"x", 70}, {"y", 80}, {"modifiers", "alt"}});
  EXPECT_EQ(moved["button"], "right");
  const nlohmann::json held = {{"ok", false},
                               {"error", "button_held"},
                               {"code", "button_held"},
                               {"detail", "Release the held mouse button first."}};
  EXPECT_EQ(mouse({{"event", "click"}}), held);
  EXPECT_EQ(mouse({{"event", "down"}}), held);
  EXPECT_EQ(mouse({{"event", "drag"}, {"x", 1}, {"y", 1}, {"to_x", 2}, {"to_y", 2}}), held);
  auto up = mouse({{"event", "up"}, {"x", 90}, {"y", 95}});
  EXPECT_EQ(up["button"], "right");
  EXPECT_FALSE(controller().buttonHeld(tab_));
  EXPECT_EQ(page_->take(), (std::vector<std::string>{
                               "mousemove,50,60,0,0,0,8", "mousedown,50,60,2,2,1,8",
                               "contextmenu,50,60,2,2,0,8", "mousemove,70,80,0,2,0,8",
                               "mouseup,90,95,2,0,1,8"}));

  // "up" with its own modifiers; then "up" and "move" with nothing held.
  ASSERT_EQ(mouse({{"event", "down"}, {"modifiers", "shift"}})["ok"], true);
  EXPECT_EQ(mouse({{"event", "up"}, {"modifiers", "ctrl"}, {"x", 5}})["ok"], true);
  EXPECT_EQ(mouse({{"event", "up"}, {"button", "middle"}, {"x", 6}, {"y", 7}})["button"], "middle");
  EXPECT_EQ(mouse({{"event", "move"}, {"x", 8}, {"y", 9}, {"count", 7}})["count"], 1);
  EXPECT_EQ(page_->take(),
            (std::vector<std::string>{"mousemove,0,0,0,0,0,8", "mousedown,0,0,0,1,1,8",
                                      "mouseup,5,0,0,0,1,2", "click,5,0,0,0,1,2",
                                      "mouseup,6,7,1,0,0,0", "mousemove,8,9,0,0,0,0"}));
}

TEST_F(BrowserMouseTest, RefusesBadArgumentsWithNothingSent) {
  auto bad = [](const std::string& detail) {
    return nlohmann::json{
        {"ok", false}, {"error", "bad_request"}, {"code", "bad_request"}, {"detail", detail}};
  };
  const nlohmann::json changed = {
      {"ok", false},
      {"error", "drag_target_changed"},
      {"code", "drag_target_changed"},
      {"detail", "The browser drag target changed. Read the drop point again."}};
  const nlohmann::json drag = {{"event", "drag"}, {"x", 1}, {"y", 2}, {"to_x", 3}, {"to_y", 4}};
  auto with = [&](nlohmann::json extra) {
    nlohmann::json cmd = drag;
    mergeInto(cmd, extra);
    return cmd;
  };
  const std::vector<std::pair<nlohmann::json, nlohmann::json>> cases = {
      {{{"event", 5}}, bad("mouse event must be a string")},
      {{{"event", "Click"}}, bad("unknown mouse event: Click")},
      {{{"event", "hover"}}, bad("unknown mouse event: hover")},
      {{{"event", "double"}}, bad("unknown mouse event: double")},
      {{{"button", true}}, bad("mouse button must be a string")},
      {{{"button", "back"}}, bad("unknown mouse button: back")},
      {{{"count", 2.5}}, bad("click count must be an integer from 1 to 3")},
      {{{"count", 0}}, bad("click count must be an integer from 1 to 3")},
      {{{"count", 4}}, bad("click count must be an integer from 1 to 3")},
      {{{"count", "2"}}, bad("click count must be an integer from 1 to 3")},
      {{{"modifiers", "hyper"}}, bad("\"hyper\" is not a modifier — use cmd, shift, alt or ctrl")},
      {{{"event", "drag"}, {"x", 1}, {"y", 2}, {"to_x", 3}},
       bad("drag requires numeric x, y, to_x and to_y")},
      {with({{"to_y", "4"}}), bad("drag requires numeric x, y, to_x and to_y")},
      {with({{"waypoints", "1,2"}}), bad("waypoints must be up to 16 [x, y] pairs")},
      {with({{"waypoints", nlohmann::json(std::vector<std::vector<int>>(17, {1, 2}))}}),
       bad("waypoints must be up to 16 [x, y] pairs")},
      {with({{"waypoints", {{1, 2, 3}}}}), bad("waypoints must be [x, y] pairs")},
      {with({{"waypoints", {{1, "2"}}}}), bad("waypoints require numeric coordinates")},
      {with({{"drag_target", nlohmann::json::object()}}), changed},
      {with({{"drag_target", nullptr}}), changed},
      {with({{"drag_target", {{"tab_id", tab_}, {"url", ""}}}}), changed},
  };
  for (const auto& [cmd, want] : cases) {
    EXPECT_EQ(mouse(cmd), want) << cmd.dump();
  }
  // A bound drag whose page has changed since (a fragment, another tab): refused
  // before any button goes down.
  EXPECT_EQ(mouse(with({{"drag_target", {{"tab_id", tab_}, {"url", url_ + "#section"}}}})),
            changed);
  EXPECT_EQ(mouse(with({{"drag_target", {{"tab_id", "another"}, {"url", url_}}}})), changed);
  for (const auto& e : page_->take()) EXPECT_FALSE(e.starts_with("mousedown")) << e;
  // Bound to the page as it is, the drag runs.
  auto bound = mouse(with({{"drag_target", {{"tab_id", tab_}, {"url", url_}}},
                           {"hold_before_ms", 0},
                           {"duration_ms", 0},
                           {"dwell_ms", 0}}));
  EXPECT_EQ(bound["ok"], true) << bound.dump();
}

TEST_F(BrowserMouseTest, DragsAlongAPacedPathAndPlaysTheHtml5Drop) {
  // Nothing draggable under the start: a pressed pointer moving at a steady pace.
  const auto started = std::chrono::steady_clock::now();
  auto plain = mouse({{"event", "drag"}, {"x", 200}, {"y", 100}, {"to_x", 500}, {"to_y", 100}});
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(plain, (nlohmann::json{{"ok", true},
                                   {"dragged", true},
                                   {"from", {{"x", 200.0}, {"y", 100.0}}},
                                   {"to", {{"x", 500.0}, {"y", 100.0}}},
                                   {"steps", 14},
                                   {"html5", false},
                                   {"tab_id", tab_}}));
  EXPECT_GE(took, 540ms);  // hold, duration and dwell are waited out
  auto events = page_->take();
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.front(), "mousemove,200,100,0,0,0,0");
  EXPECT_EQ(events[1], "mousedown,200,100,0,1,1,0");
  EXPECT_EQ(events[2], "mousemove,205,100,0,1,0,0");
  // The page may merge moves that arrive within one frame; the last one counts.
  auto moves = ofType(events, "mousemove");
  EXPECT_GE(moves.size(), 3u);
  EXPECT_EQ(moves.back(), "mousemove,500,100,0,1,0,0");
  EXPECT_EQ(ofType(events, "mouseup"), (std::vector<std::string>{"mouseup,500,100,0,0,1,0"}));

  // The page starts an HTML5 drag: it is intercepted and played to the drop.
  auto html5 = mouse({{"event", "drag"}, {"x", 80}, {"y", 340}, {"to_x", 460}, {"to_y", 360},
                      {"waypoints", {{200, 200}}}, {"duration_ms", 200}});
  EXPECT_EQ(html5["ok"], true) << html5.dump();
  EXPECT_EQ(html5["html5"], true);
  events = page_->take();
  EXPECT_EQ(ofType(events, "drop"), (std::vector<std::string>{"drop,carried"}));
  // Nothing is left pressed: a move afterwards carries no button.
  ASSERT_EQ(mouse({{"event", "move"}, {"x", 10}, {"y", 10}})["ok"], true);
  EXPECT_EQ(page_->take(), (std::vector<std::string>{"mousemove,10,10,0,0,0,0"}));

  // The right button: mouse events only, and no HTML5 drag begins.
  auto right = mouse({{"event", "drag"}, {"button", "right"}, {"x", 80}, {"y", 340},
                      {"to_x", 460}, {"to_y", 360}, {"duration_ms", 0}, {"dwell_ms", 0}});
  EXPECT_EQ(right["html5"], false) << right.dump();
  events = page_->take();
  EXPECT_EQ(ofType(events, "drop"), std::vector<std::string>{});
  EXPECT_EQ(ofType(events, "mouseup").size(), 1u);
  for (const auto& e : ofType(events, "mousemove")) {
    if (e != events.front()) {
      EXPECT_EQ(e.substr(e.size() - 6), ",2,0,0") << e;
    }
  }
}

TEST_F(BrowserMouseTest, AGestureCancelledHalfWayLeavesNoButtonDown) {
  // Nothing in flight: a cancel changes nothing, and the next click runs.
  CancelBrowserGestures(*app_, "grant_revoked");
  EXPECT_EQ(mouse({{"x", 3}, {"y", 3}})["ok"], true);
  (void)page_->take();

  nlohmann::json reply;
  std::thread dragging([&] {
    reply = mouse({{"event", "drag"}, {"x", 200}, {"y", 100}, {"to_x", 700}, {"to_y", 100},
                   {"hold_before_ms", 0}, {"duration_ms", 5000}, {"dwell_ms", 0},
                   {"timeout_s", 60}});
  });
  // Cancelled once the page has seen the button go down and the pointer move.
  std::vector<std::string> seen;
  for (int i = 0; i < 400 && ofType(seen, "mousemove").size() < 3; i++) {
    for (auto& e : page_->take()) seen.push_back(e);
    std::this_thread::sleep_for(25ms);
  }
  const auto cancelled = std::chrono::steady_clock::now();
  CancelBrowserGestures(*app_, "app_quit");
  dragging.join();
  EXPECT_LT(std::chrono::steady_clock::now() - cancelled, 3s);
  for (auto& e : page_->take()) seen.push_back(e);

  EXPECT_EQ(reply["code"], "drag_interrupted") << reply.dump();
  EXPECT_EQ(reply["interrupted"], true);
  EXPECT_EQ(reply["tab_id"], tab_);
  EXPECT_TRUE(reply["detail"].get<std::string>().ends_with("\napp_quit")) << reply.dump();
  ASSERT_EQ(ofType(seen, "mousedown").size(), 1u);
  ASSERT_EQ(ofType(seen, "mouseup").size(), 1u);
  // The release is the last pointer event: no move pressed after it.
  auto up = std::find(seen.begin(), seen.end(), ofType(seen, "mouseup").front());
  EXPECT_TRUE(std::none_of(up, seen.end(),
                           [](const std::string& e) { return e.starts_with("mousemove"); }));
  // While closes are under way no gesture begins; after the last one, clicks run.
  auto firstClose = controller().drainBrowserGesture();
  auto secondClose = controller().drainBrowserGesture();
  const nlohmann::json closing = {
      {"ok", false}, {"error", "cancelled"}, {"code", "cancelled"}, {"detail", "browser closing"}};
  EXPECT_EQ(mouse({{"x", 4}, {"y", 4}}), closing);
  firstClose();
  EXPECT_EQ(mouse({{"event", "down"}}), closing);
  secondClose();
  EXPECT_EQ(mouse({{"x", 4}, {"y", 4}})["ok"], true);
  EXPECT_FALSE(controller().buttonHeld(tab_));

  // Well short of the target: the drag stopped where it was.
  EXPECT_FALSE(ofType(seen, "mouseup").front().starts_with("mouseup,700,")) << seen.back();
}

TEST_F(BrowserMouseTest, ADragEndsAtOnceWhenItsTabGoesAway) {
  const nlohmann::json scout = agent("scout", "c1");
  // Drags in a tab of the scout's that is closed behind the program's back once the
  // page has seen the button go down and the pointer move.
  auto dragThenClose = [&](bool nameTab) {
    auto opened = run({{"action", "local_browser_tabs"}, {"tabs_action", "new"},
                       {"requester", scout}, {"url", dataPage(kPointerPage)}});
    EXPECT_EQ(opened["ok"], true) << opened.dump();
    const std::string id = opened.value("tab_id", "");
    PageSide other(controller().rootTab(), id);
    nlohmann::json cmd = {{"event", "drag"}, {"x", 200}, {"y", 100}, {"to_x", 700},
                          {"to_y", 100}, {"hold_before_ms", 0}, {"duration_ms", 8000},
                          {"dwell_ms", 0}, {"timeout_s", 60}, {"requester", scout}};
    if (nameTab) cmd["tab_id"] = id;
    nlohmann::json reply;
    std::thread dragging([&] { reply = mouse(cmd); });
    std::vector<std::string> seen;
    for (int i = 0; i < 400 && ofType(seen, "mousemove").size() < 3; i++) {
      for (auto& e : other.take()) seen.push_back(e);
      std::this_thread::sleep_for(25ms);
    }
    EXPECT_EQ(ofType(seen, "mousedown").size(), 1u);
    other.closeTarget(id);
    dragging.join();
    return std::make_pair(id, reply);
  };

  auto [named, closedReply] = dragThenClose(true);
  EXPECT_EQ(closedReply, (nlohmann::json{{"ok", false},
                                         {"error", "tab_closed"},
                                         {"code", "tab_closed"},
                                         {"detail", "That tab is closed. List your tabs and "
                                                    "capture the current page again."},
                                         {"tab_id", named},
                                         {"interrupted", true}}));

  // Aimed rather than named: the detail tells why, and shows that the clean-up sent
  // nothing (no release, no interception change) to the gone tab.
  auto [aimed, reply] = dragThenClose(false);
  EXPECT_EQ(reply["code"], "drag_interrupted") << reply.dump();
  EXPECT_EQ(reply["tab_id"], aimed);
  const std::string detail = reply.value("detail", "");
  EXPECT_TRUE(detail.ends_with("\ngesture tab detached")) << detail;
  EXPECT_EQ(detail.find("release drag button"), std::string::npos) << detail;
  EXPECT_EQ(detail.find("interception off"), std::string::npos) << detail;

  // The fixture's tab is unaffected.
  EXPECT_EQ(mouse({{"x", 1}, {"y", 1}})["ok"], true);
}

TEST_F(BrowserMouseTest, AHeldButtonComesUpByItselfOrWhenItsTabCloses) {
  controller().testHoldLimit = 1s;
  ASSERT_EQ(mouse({{"event", "down"}, {"x", 11}, {"y", 12}})["ok"], true);
  ASSERT_EQ(mouse({{"event", "move"}, {"x", 21}, {"y", 22}})["ok"], true);
  std::vector<std::string> seen;
  for (int i = 0; i < 400 && ofType(seen, "mouseup").empty(); i++) {
    for (auto& e : page_->take()) seen.push_back(e);
    std::this_thread::sleep_for(25ms);
  }
  // Released where the last move left it.
  EXPECT_EQ(ofType(seen, "mouseup"), (std::vector<std::string>{"mouseup,21,22,0,0,1,0"}));
  for (int i = 0; i < 200 && controller().buttonHeld(tab_); i++) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(controller().buttonHeld(tab_));
  EXPECT_EQ(mouse({{"event", "up"}})["ok"], true);  // nothing held any more

  // Closing the tab through the tab commands lets go of its button at once, also
  // for the browser's first page, which stays open.
  controller().testHoldLimit = 1h;
  const nlohmann::json scout = agent("scout", "c1");
  auto opened = run({{"action", "local_browser_navigate"}, {"requester", scout},
                     {"url", dataPage("<title>first</title>")}});
  ASSERT_EQ(opened["ok"], true) << opened.dump();
  const std::string first = opened["tab_id"];
  ASSERT_EQ(mouse({{"event", "down"}, {"requester", scout}})["ok"], true);
  ASSERT_TRUE(controller().buttonHeld(first));
  ASSERT_EQ(run({{"action", "local_browser_tabs"}, {"tabs_action", "close"}, {"tab_id", first},
                 {"requester", scout}})["ok"],
            true);
  EXPECT_FALSE(controller().buttonHeld(first));
}

TEST_F(BrowserMouseTest, ProbesThePointInAWorldOfItsOwn) {
  const std::string script =
      "(() => { const PX=120,PY=45.5; const el = document.elementFromPoint(120,45.5); "
      "return JSON.stringify({tag: el ? el.tagName : null, page: typeof pageSecret}); })()";
  const std::string normal =
      "(() => { const PX=@,PY=@; const el = document.elementFromPoint(@,@); "
      "return JSON.stringify({tag: el ? el.tagName : null, page: typeof pageSecret}); })()";
  controller().testProbeDigest = base::hexLower(base::sha256(normal));
  const nlohmann::json scout = agent("scout", "c1");
  auto nav = run({{"action", "local_browser_navigate"}, {"requester", scout},
                  {"url", dataPage(kPointerPage)}});
  ASSERT_EQ(nav["ok"], true);
  auto at = [&](const std::string& x, const std::string& y) {
    std::string s = script;
    for (const std::string& from : {std::string("120"), std::string("45.5")}) {
      const std::string& to = from == "120" ? x : y;
      for (size_t i = s.find(from); i != std::string::npos; i = s.find(from, i + to.size())) {
        s.replace(i, from.size(), to);
      }
    }
    return s;
  };
  auto probe = [&](nlohmann::json cmd) {
    cmd["action"] = "local_browser_mouse_target";
    if (!cmd.contains("requester")) cmd["requester"] = scout;
    return run(cmd);
  };
  // The page's own variables are out of the probe's sight.
  EXPECT_EQ(probe({{"expression", at("430", "330")}}),
            (nlohmann::json{{"value", R"({"tag":"DIV","page":"undefined"})"},
                            {"tab_id", nav["tab_id"]}}));
  EXPECT_EQ(probe({{"expression", at("430", "330")}, {"tab_id", nav["tab_id"]}})["tab_id"],
            nav["tab_id"]);

  const nlohmann::json unrecognised = {{"ok", false},
                                       {"error", "bad_request"},
                                       {"code", "bad_request"},
                                       {"detail", "Unrecognized browser probe expression."}};
  EXPECT_EQ(probe({{"expression", at("430", "330") + " "}}), unrecognised);
  EXPECT_EQ(probe({{"expression", at("430", "330")}, {"requester", {{"kind", "user"}}}})["detail"],
            "A browser probe requires an agent requester.");
  EXPECT_EQ(probe({{"expression", at("1", "1")}, {"tab_id", "gone"}})["code"], "tab_closed");
  EXPECT_EQ(probe({{"expression", at("1", "1")}, {"requester", agent("other", "c9")}})["code"],
            "no_tab");
  EXPECT_EQ(probe({{"expression", at("1", "1")}, {"tab_id", nav["tab_id"]},
                   {"requester", agent("other", "c9")}})["code"],
            "no_such_tab");

  // A script that answers an object instead of JSON text.
  const std::string objectScript =
      "(() => { const PX=1,PY=2; return {el: document.elementFromPoint(1,2)}; })()";
  controller().testProbeDigest = base::hexLower(
      base::sha256("(() => { const PX=@,PY=@; return {el: document.elementFromPoint(@,@)}; })()"));
  EXPECT_EQ(probe({{"expression", objectScript}}),
            (nlohmann::json{{"ok", false},
                            {"error", "browser_disconnected"},
                            {"code", "browser_disconnected"},
                            {"detail", "browser drop target could not be read"}}));

  app_->overrides->revoke("browser_control");
  EXPECT_EQ(probe({{"expression", objectScript}})["detail"], "Browser control grant is required.");
}

TEST(BrowserProbeExpressionTest, AcceptsOnlyTheProbeWithItsCoordinatesChanged) {
  const auto script = [](const std::string& px, const std::string& py, const std::string& cx,
                         const std::string& cy) {
    return "(()=>{const PX=" + px + ",PY=" + py + ";return JSON.stringify(document.elementFromPoint(" +
           cx + "," + cy + "))})()";
  };
  const std::string digest = base::hexLower(base::sha256(script("@", "@", "@", "@")));
  struct row {
    std::string expression;
    bool accepted;
  };
  const std::vector<row> rows = {
      {script("120", "45.5", "120", "45.5"), true},
      {script("-3", "1e3", "-3", "1e3"), true},
      {script("2.5E-1", "0", "2.5E-1", "0"), true},
      {script("120", "45.5", "121", "45.5"), false},
      {script("1e400", "1", "1e400", "1"), false},
      {script("120", "45.5", "120", "45.5") + ";", false},
      {"const PX=1,PY=2;", false},
      {"no declaration at all", false},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(validBrowserProbeExpression(r.expression, digest), r.accepted) << r.expression;
  }
  EXPECT_FALSE(validBrowserProbeExpression(script("1", "2", "1", "2"), ""));
  // Over 8192 bytes is refused unread, even when its digest would match.
  std::string padded = script("1", "2", "1", "2") + std::string(8193, ' ');
  std::string paddedNormal = script("@", "@", "@", "@") + std::string(8193, ' ');
  EXPECT_FALSE(validBrowserProbeExpression(padded, base::hexLower(base::sha256(paddedNormal))));
}

TEST(BrowserDragPlanTest, PlansPathsOfTwelveToOneHundredTwentyEvenSteps) {
  using screen::Point;
  struct row {
    Point from;
    std::vector<Point> points;
    size_t size;
    Point second;  // the point after the nudge
  };
  const std::vector<row> rows = {
      {{100, 100}, {{400, 100}}, 14, {105 + 295.0 / 13, 100}},
      {{0, 0}, {{3, 4}}, 12, {3, 4}},
      {{0, 0}, {{1000, 0}}, 43, {5 + 995.0 / 42, 0}},
      {{0, 0}, {{5000, 0}}, 120, {5 + 4995.0 / 119, 0}},
      {{7, 7}, {{7, 7}}, 12, {7, 7}},
      // A first waypoint on the start is dropped.
      {{0, 0}, {{0, 0}, {0, 100}}, 12, {0, 5 + 95.0 / 11}},
  };
  for (const auto& r : rows) {
    auto path = browserDragSteps(r.points, r.from.X, r.from.Y);
    ASSERT_EQ(path.size(), r.size) << r.points.back().X;
    EXPECT_NEAR(path[1].X, r.second.X, 1e-9);
    EXPECT_NEAR(path[1].Y, r.second.Y, 1e-9);
    EXPECT_EQ(path.back(), r.points.back());
  }
  // Each segment ends on its waypoint; a repeated waypoint keeps its one step.
  auto path = browserDragSteps({{0, 100}, {0, 100}, {100, 100}}, 0, 0);
  EXPECT_EQ(std::count(path.begin(), path.end(), Point{0, 100}), 2);
  EXPECT_EQ(path.back(), (Point{100, 100}));
  for (size_t i = 1; i < path.size(); i++) {
    EXPECT_LE(std::hypot(path[i].X - path[i - 1].X, path[i].Y - path[i - 1].Y), 24.0 + 1e-9);
  }
}

TEST(BrowserDragPlanTest, ReadsTheTimesClampedAndTheirDefaults) {
  struct row {
    nlohmann::json value;
    double ms;
  };
  const std::vector<row> rows = {{5000, 2000}, {-10, 0}, {"abc", 120}, {nullptr, 120}, {12.5, 12.5}};
  const auto ms = [](base::Duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  for (const auto& r : rows) {
    nlohmann::json cmd = {{"x", 0}, {"y", 0}, {"to_x", 1}, {"to_y", 1}, {"hold_before_ms", r.value},
                          {"dwell_ms", r.value}, {"duration_ms", r.value}};
    auto drag = parseBrowserDrag(cmd);
    ASSERT_TRUE(drag.has_value());
    EXPECT_EQ(ms(drag->hold), r.ms);
    EXPECT_EQ(ms(drag->dwell), r.ms);
  }
  auto longest = parseBrowserDrag({{"x", 0}, {"y", 0}, {"to_x", 1}, {"to_y", 1},
                                   {"duration_ms", 9000}});
  EXPECT_EQ(ms(longest->duration), 5000);
  EXPECT_FALSE(parseBrowserDrag({{"x", 0}, {"y", 0}, {"to_x", 1}, {"to_y", std::numeric_limits<double>::infinity()}}).has_value());
}

TEST(BrowserPointerPointTest, MapsPagePointsThroughTheWindowFrame) {
  struct row {
    browserWindowMetrics m;
    std::optional<screen::Point> want;
  };
  const std::vector<row> rows = {
      {{100, 50, 1600, 1000, 800, 450}, screen::Point{120, 190}},
      {{0, 0, 800, 600, 800, 700}, screen::Point{10, 20}},  // no frame above a taller viewport
      {{0, 0, 160, 600, 800, 450}, std::nullopt},           // scale 0.2
      {{0, 0, 4800, 600, 800, 450}, std::nullopt},          // scale 6
      {{0, 0, 200, 600, 800, 450}, screen::Point{2.5, 487.5 + 5}},  // scale 0.25 still counts
      {{}, std::nullopt},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(browserPointerPoint(r.m, 10, 20), r.want) << r.m.OuterW;
  }
}

}  // namespace
}  // namespace rizodiv::browser
