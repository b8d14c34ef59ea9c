// The person's viewer of a website session in Debian's Chromium: pictures, the
// lease that keeps the agent off the page, input, and the window's local view
// approved by the fake service, which also plays the service's viewer over the
// device socket.
#include <gtest/gtest.h>

#include <cmath>
#include <future>

#include "base/base64.h"
#include "rizodiv/account/cloud_web.h"
#include "rizodiv/account/website_policy.h"
#include "rizodiv/app.h"
#include "rizodiv/browser/browser_controller.h"
#include "rizodiv/browser/browser_services.h"
#include "rizodiv/browser/website/website_state.h"
#include "rizodiv/browser/website/website_viewer.h"
#include "rizodiv/account/fingerprint.h"
#include "rizodiv/cloud_lane.h"
#include "rizodiv/permissions/override_state.h"
#include "rizodiv/screen/image_codec.h"
#include "rizodiv/webhost/chromium_launch.h"
#include "testing/cloud_fixture.h"
#include "testing/website_browser_fixture.h"
#include "testing/website_sites.h"

namespace rizodiv::browser::website {
namespace {

using namespace std::chrono_literals;

constexpr char kSession[] = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
constexpr char kTypedSecret[] = "c0rrect-h0rse";

// A name field, a password field whose value the page echoes, and a link.
constexpr char kFormPage[] = R"html(<!doctype html><title>Form</title>
<style>body{margin:0} input{position:absolute;left:10px;width:200px;height:30px}</style>
<input id="name" style="top:10px">
<input id="pass" type="password" style="top:60px"
  oninput="document.getElementById('echo').textContent = 'Echo: ' + this.value">
<a id="next" href="next.html" style="position:absolute;left:10px;top:110px">next</a>
<p id="echo" style="position:absolute;top:150px">Echo:</p>
<div style="height:3000px"></div>)html";

constexpr char kOneFieldLogin[] = R"html(<!doctype html><title>Sign in</title>
<form onsubmit="event.preventDefault()">
<label>User <input name="user"></label>
<button type="submit">Sign in</button>
</form>)html";

class WebsiteViewerTest : public testing_peers::WebsiteBrowserFixture<testing_peers::CloudFixture> {
 protected:
  void SetUp() override {
    WebsiteBrowserFixture::SetUp();
    if (IsSkipped()) return;
    sites_.put("form.html", kFormPage);
    sites_.put("next.html", "<!doctype html><title>Next</title><p>Next page</p>");
    sites_.put("login.html", kOneFieldLogin);
  }
  websiteState& state() { return *controller().website; }

  Json run(const Json& cmd) { return executeBrowserInContext(*app_, base::background(), cmd); }
  Json open(const std::string& page, const std::string& session = kSession) {
    return run({{"action", "website_open"}, {"session_id", session}, {"url", sites_.url(page)}});
  }
  // A viewer operation of the person on kSession; `extra` adds or replaces keys.
  Json viewer(const std::string& operation, const Json& extra = Json::object()) {
    Json cmd = {{"action", "website_viewer"},
                {"session_id", kSession},
                {"operation", operation},
                {"requester", {{"kind", "user"}}}};
    for (const auto& [k, v] : extra.items()) cmd[k] = v;
    return run(cmd);
  }
  // The current whole second plus `ahead`, as "lease_until" takes it.
  double leaseUntil(double ahead) const { return static_cast<double>(unixNow()) + ahead; }
  Json lease(const std::string& id, double ahead = 30) {
    return {{"lease", id}, {"lease_until", leaseUntil(ahead)}};
  }
  Json with(Json a, const Json& b) {
    for (const auto& [k, v] : b.items()) a[k] = v;
    return a;
  }
  // A value of the page, read past the viewer.
  Json pageValue(const std::string& expression) {
    TabPtr tab = controller().currentTab();
    if (!tab) return Json();
    auto ctx = base::withTimeout(tab->ctx, 10s, base::Clock::real());
    auto got = cdpCall(*tab, *ctx.context, "Runtime.evaluate",
                       {{"expression", expression}, {"returnByValue", true}});
    return got ? (*got)["result"].value("value", Json()) : Json();
  }
  // The frame's picture, decoded.
  screen::rgbaImage picture(const Json& frame) {
    auto bytes = base::base64Decode(frame.value("data", ""));
    EXPECT_TRUE(bytes) << "not base64";
    if (!bytes) return {};
    EXPECT_TRUE(bytes->starts_with("\xFF\xD8")) << "not a JPEG";
    auto image = screen::decodeImage(*bytes);
    EXPECT_TRUE(image) << image.error().message();
    return image ? *image : screen::rgbaImage{};
  }

  // Apart from the fake service's 127.0.0.1, which is the program's own interface.
  testing_peers::WebsiteSites sites_{"127.0.0.2"};
};

TEST_F(WebsiteViewerTest, PicturesFollowTheViewportSizeAndScale) {
  ASSERT_EQ(open("form.html")["ok"], true);

  auto plain = viewer("frame");
  ASSERT_EQ(plain["ok"], true) << plain.dump().substr(0, 300);
  EXPECT_EQ(plain["url"], sites_.url("form.html"));
  EXPECT_EQ(plain["pointer"], Json::array());
  auto image = picture(plain);
  EXPECT_EQ(image.w, plain["width"].get<double>());
  EXPECT_EQ(image.h, plain["height"].get<double>());
  EXPECT_GT(image.w, 0);

  struct Case {
    const char* name;
    Json ask;
    int width, height;  // the reply's viewport
    int imageW, imageH;
  };
  const std::vector<Case> cases = {
      {"a size the viewer wants", {{"width", 800.4}, {"height", 599.5}}, 800, 600, 800, 600},
      {"scale 3 is capped at 2", {{"width", 800}, {"height", 600}, {"scale", 3}}, 800, 600, 1600,
       1200},
      {"scale 1.5", {{"scale", 1.5}}, 800, 600, 1200, 900},
      {"scale below 1 is 1", {{"scale", 0.5}}, 800, 600, 800, 600},
      {"a scale that is no number is 1", {{"scale", "2"}}, 800, 600, 800, 600},
      // Out of range sizes keep the last override and are no error.
      {"width 159", {{"width", 159}, {"height", 500}}, 800, 600, 800, 600},
      {"height 2161", {{"width", 1000}, {"height", 2161}}, 800, 600, 800, 600},
      {"the smallest size", {{"width", 160}, {"height", 120}}, 160, 120, 160, 120},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto frame = viewer("frame", c.ask);
    ASSERT_EQ(frame["ok"], true) << frame.dump().substr(0, 300);
    EXPECT_EQ(frame["width"], c.width);
    EXPECT_EQ(frame["height"], c.height);
    auto img = picture(frame);
    EXPECT_EQ(img.w, c.imageW);
    EXPECT_EQ(img.h, c.imageH);
  }
  EXPECT_EQ(pageValue("innerWidth + 'x' + innerHeight"), "160x120");
}

TEST_F(WebsiteViewerTest, LeaseKeepsTheAgentOffWhileThePersonTypes) {
  ASSERT_EQ(open("form.html")["ok"], true);
  const Json mine = lease("lease-a");

  ASSERT_EQ(viewer("claim", mine), Json({{"ok", true}}));
  EXPECT_TRUE(viewerHeld(controller()));

  // The agent waits: website commands and plain tab actions alike.
  for (const Json& agent : {Json{{"action", "website_observe"}, {"session_id", kSession}},
                            Json{{"action", "local_browser_read_page"}},
                            Json{{"action", "local_browser_inject_js"}, {"script", "1"}}}) {
    SCOPED_TRACE(agent.dump());
    if (agent["action"] == "local_browser_inject_js") {
      app_->overrides->grant("browser_js", clock_.now() + 1h, 3600);
    }
    EXPECT_EQ(run(agent)["code"], "website_viewer_busy");
  }
  // A second viewer neither takes the lease nor types.
  EXPECT_EQ(viewer("claim", lease("lease-b"))["code"], "protected_interaction");
  EXPECT_EQ(viewer("input", with(lease("lease-b"), {{"kind", "reload"}}))["code"],
            "website_viewer_busy");
  EXPECT_EQ(viewer("input", {{"kind", "reload"}})["code"], "website_viewer_busy");
  EXPECT_EQ(viewer("release", lease("lease-b"))["code"], "website_viewer_lease_expired");
  // Watching needs no lease.
  EXPECT_EQ(viewer("frame")["ok"], true);

  auto input = [&](const Json& fields) { return viewer("input", with(mine, fields)); };
  ASSERT_EQ(input({{"kind", "click"}, {"x", 50}, {"y", 25}})["ok"], true);
  ASSERT_EQ(input({{"kind", "type"}, {"text", "Ada"}})["ok"], true);
  ASSERT_EQ(input({{"kind", "key"}, {"key", "Backspace"}})["ok"], true);
  EXPECT_EQ(pageValue("document.getElementById('name').value"), "Ad");
  ASSERT_EQ(input({{"kind", "key"}, {"key", "SelectAll"}})["ok"], true);
  ASSERT_EQ(input({{"kind", "type"}, {"text", "Grace"}})["ok"], true);
  EXPECT_EQ(pageValue("document.getElementById('name').value"), "Grace");
  EXPECT_TRUE(state().Secrets.empty());
  EXPECT_FALSE(websiteProtected(websiteMarkerPath(controller().testProfileDir)));

  // Typed into the password field, the text becomes a secret of the session.
  ASSERT_EQ(input({{"kind", "click"}, {"x", 50}, {"y", 75}})["ok"], true);
  ASSERT_EQ(input({{"kind", "type"}, {"text", kTypedSecret}})["ok"], true);
  EXPECT_EQ(state().Secrets, std::vector<std::string>{kTypedSecret});
  EXPECT_TRUE(websiteProtected(websiteMarkerPath(controller().testProfileDir)));
  EXPECT_FALSE(state().Observation);

  ASSERT_EQ(viewer("release", mine), Json({{"ok", true}}));
  EXPECT_FALSE(viewerHeld(controller()));
  auto seen = run({{"action", "website_observe"}, {"session_id", kSession}});
  ASSERT_EQ(seen["ok"], true) << seen.dump();
  EXPECT_EQ(seen.dump().find(kTypedSecret), std::string::npos) << seen.dump();
  EXPECT_NE(seen.dump().find("Echo: [redacted]"), std::string::npos) << seen.dump();
  // The page stays protected from plain commands.
  EXPECT_EQ(run({{"action", "local_browser_read_page"}})["code"], "website_protected");
}

TEST_F(WebsiteViewerTest, LeaseEndsAtItsTimeAndIsNeverLongerThan35Seconds) {
  ASSERT_EQ(open("form.html")["ok"], true);
  // 0.25 s into the current second: the limit counts from the whole second.
  clock_.set(base::TimePoint(std::chrono::seconds(unixNow())) + 250ms);

  EXPECT_EQ(viewer("claim", lease("a", 35.5))["code"], "website_viewer_lease_expired");
  EXPECT_EQ(viewer("claim", lease("a", 0))["code"], "website_viewer_lease_expired");
  EXPECT_EQ(viewer("claim", {{"lease", "a"}})["code"], "website_viewer_lease_expired");
  EXPECT_EQ(viewer("claim", {{"lease", ""}, {"lease_until", leaseUntil(10)}})["code"],
            "website_viewer_lease_expired");
  EXPECT_EQ(viewer("claim", {{"lease", "a"}, {"lease_until", "soon"}})["code"],
            "website_viewer_lease_expired");
  EXPECT_FALSE(viewerHeld(controller()));

  ASSERT_EQ(viewer("claim", lease("a", 35))["ok"], true);
  EXPECT_EQ(state().ViewerUntil, base::TimePoint(std::chrono::seconds(unixNow() + 35)));
  // A release or frame naming the lease with a spent "lease_until" is refused and
  // changes nothing; the same frame naming no lease is served.
  EXPECT_EQ(viewer("release", lease("a", 0))["code"], "website_viewer_lease_expired");
  EXPECT_EQ(viewer("frame", lease("a", -5))["code"], "website_viewer_lease_expired");
  EXPECT_EQ(viewer("frame")["ok"], true);
  EXPECT_TRUE(viewerHeld(controller()));
  // Any operation naming the held lease renews it, an input then refused for its
  // kind included.
  EXPECT_EQ(viewer("input", with(lease("a", 25), {{"kind", "drag"}}))["code"], "unknown_action");
  EXPECT_EQ(state().ViewerUntil, base::TimePoint(std::chrono::seconds(unixNow() + 25)));
  // Renewal moves the end, with milliseconds kept.
  ASSERT_EQ(viewer("frame", lease("a", 20.1234))["ok"], true);
  EXPECT_EQ(state().ViewerUntil, base::TimePoint(std::chrono::milliseconds(
                                     static_cast<int64_t>((leaseUntil(20.1234)) * 1000))));

  clock_.advance(21s);
  EXPECT_FALSE(viewerHeld(controller()));
  // The agent is back, and another person may claim.
  EXPECT_EQ(run({{"action", "website_observe"}, {"session_id", kSession}})["ok"], true);
  EXPECT_EQ(viewer("claim", lease("b"))["ok"], true);
  EXPECT_EQ(state().ViewerLease, "b");
  // The spent lease cannot be released any more.
  EXPECT_EQ(viewer("release", lease("a"))["code"], "website_viewer_lease_expired");
}

TEST_F(WebsiteViewerTest, BadRequestsAreRefusedAndLeaveThePageAlone) {
  ASSERT_EQ(open("form.html")["ok"], true);
  ASSERT_EQ(viewer("claim", lease("a"))["ok"], true);
  ASSERT_EQ(viewer("input", with(lease("a"), {{"kind", "click"}, {"x", 50}, {"y", 25}}))["ok"],
            true);
  ASSERT_EQ(viewer("input", with(lease("a"), {{"kind", "type"}, {"text", "kept"}}))["ok"], true);

  struct Case {
    const char* name;
    Json cmd;
    const char* code;
  };
  const std::string longText(16001, 'x');
  const std::vector<Case> cases = {
      {"an agent", {{"requester", {{"kind", "agent"}}}, {"operation", "frame"}}, "website_read_only"},
      {"another session", {{"session_id", "other"}, {"operation", "frame"}}, "session_mismatch"},
      {"a session id that is no text", {{"session_id", 7}, {"operation", "frame"}},
       "session_mismatch"},
      {"no operation", {{"operation", nullptr}}, "unknown_action"},
      {"an unknown operation", {{"operation", "scroll"}}, "unknown_action"},
      {"no input kind", {{"operation", "input"}}, "unknown_action"},
      {"an unknown input kind", {{"operation", "input"}, {"kind", "drag"}}, "unknown_action"},
      {"an unknown key", {{"operation", "input"}, {"kind", "key"}, {"key", "F5"}}, "invalid_fields"},
      {"no key", {{"operation", "input"}, {"kind", "key"}}, "invalid_fields"},
      {"empty text", {{"operation", "input"}, {"kind", "type"}, {"text", ""}}, "invalid_fields"},
      {"text too long", {{"operation", "input"}, {"kind", "type"}, {"text", longText}},
       "invalid_fields"},
      {"text that is a number", {{"operation", "input"}, {"kind", "type"}, {"text", 5}},
       "invalid_fields"},
      {"a negative x", {{"operation", "input"}, {"kind", "click"}, {"x", -1}, {"y", 5}},
       "invalid_fields"},
      {"y past 20000", {{"operation", "input"}, {"kind", "click"}, {"x", 5}, {"y", 20000.5}},
       "invalid_fields"},
      {"x as text", {{"operation", "input"}, {"kind", "click"}, {"x", "5"}, {"y", 5}},
       "invalid_fields"},
      {"a scroll without delta",
       {{"operation", "input"}, {"kind", "scroll"}, {"x", 5}, {"y", 5}},
       "invalid_fields"},
      {"a wheel delta past 4000",
       {{"operation", "input"}, {"kind", "scroll"}, {"x", 5}, {"y", 5}, {"delta_y", -4001}},
       "invalid_fields"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = viewer("frame", with(lease("a"), c.cmd));
    EXPECT_EQ(reply, (Json{{"ok", false}, {"code", c.code}, {"error", c.code}}));
  }
  // The page, the lease and the session are as they were.
  EXPECT_EQ(pageValue("document.getElementById('name').value"), "kept");
  EXPECT_EQ(pageValue("scrollY"), 0);
  EXPECT_EQ(state().ViewerLease, "a");
  EXPECT_EQ(state().SessionID, kSession);
  EXPECT_EQ(viewer("frame")["ok"], true);
}

TEST_F(WebsiteViewerTest, ScrollsNavigatesAndGoesBackAndForth) {
  ASSERT_EQ(open("form.html")["ok"], true);
  auto input = [&](const Json& fields) { return viewer("input", fields); };
  auto at = [&](const std::string& where) {
    return testing_peers::eventually([&] { return pageValue("location.href") == where; }, 10s);
  };
  // Without a lease held, input runs without one and grants none.
  ASSERT_EQ(input({{"kind", "scroll"}, {"x", 300}, {"y", 300}, {"delta_y", 400}})["ok"], true);
  EXPECT_TRUE(testing_peers::eventually([&] { return pageValue("scrollY") > 0; }, 10s));
  EXPECT_FALSE(viewerHeld(controller()));
  ASSERT_EQ(input({{"kind", "scroll"}, {"x", 300}, {"y", 300}, {"delta_y", -4000}})["ok"], true);
  EXPECT_TRUE(testing_peers::eventually([&] { return pageValue("scrollY") == 0; }, 10s));

  ASSERT_EQ(input({{"kind", "click"}, {"x", 20}, {"y", 118}})["ok"], true);
  ASSERT_TRUE(at(sites_.url("next.html")));
  // On the last entry "forward" sends nothing.
  ASSERT_EQ(input({{"kind", "forward"}})["ok"], true);
  ASSERT_EQ(input({{"kind", "back"}})["ok"], true);
  EXPECT_TRUE(at(sites_.url("form.html")));
  ASSERT_EQ(input({{"kind", "forward"}})["ok"], true);
  EXPECT_TRUE(at(sites_.url("next.html")));
  // Back to the tab's first entry, and once more: nothing happens.
  ASSERT_EQ(input({{"kind", "back"}})["ok"], true);
  ASSERT_TRUE(at(sites_.url("form.html")));
  ASSERT_EQ(input({{"kind", "back"}})["ok"], true);
  ASSERT_TRUE(at("about:blank"));
  ASSERT_EQ(input({{"kind", "back"}})["ok"], true);
  EXPECT_EQ(pageValue("location.href"), "about:blank");
  ASSERT_EQ(input({{"kind", "forward"}})["ok"], true);
  ASSERT_TRUE(at(sites_.url("form.html")));

  ASSERT_EQ(pageValue("window.marked = 1"), 1);
  ASSERT_EQ(input({{"kind", "reload"}})["ok"], true);
  EXPECT_TRUE(testing_peers::eventually(
      [&] { return pageValue("typeof window.marked") == "undefined"; }, 10s));
  auto frame = viewer("frame");
  ASSERT_EQ(frame["ok"], true);
  EXPECT_EQ(frame["url"], sites_.url("form.html"));
}

TEST_F(WebsiteViewerTest, ClosingEndsTheSessionUnlessAStepIsPrepared) {
  ASSERT_EQ(open("login.html")["ok"], true);
  auto obs = run({{"action", "website_observe"}, {"session_id", kSession}})["observation"];
  const Json user = obs["fields"][0];
  const Json button = obs["actions"][0];
  auto prepared = run({{"action", "website_prepare"},
                       {"session_id", kSession},
                       {"document_id", obs["document_id"]},
                       {"revision", obs["revision"]},
                       {"interaction_id", "i-1"},
                       {"expires_at", (unixNow() + 200) * 1000},
                       {"form_id", user["form_id"]},
                       {"field_ids", {user["id"]}},
                       {"action_id", button["id"]}});
  ASSERT_EQ(prepared["ok"], true) << prepared.dump();
  // A live prepared step keeps the person from claiming and from closing.
  EXPECT_EQ(viewer("claim", lease("a"))["code"], "protected_interaction");
  EXPECT_EQ(viewer("close")["code"], "protected_interaction");

  // Once it has expired the session closes, and the viewer sees no session.
  clock_.advance(201s);
  app_->overrides->grant("browser_control", clock_.now() + 1h, 3600);
  ASSERT_EQ(viewer("close"), Json({{"ok", true}}));
  EXPECT_TRUE(state().SessionID.empty());
  // The ended session's steps leave the table, so they never count against the
  // next session's room.
  EXPECT_TRUE(state().Preparations.empty());
  EXPECT_FALSE(controller().open());
  EXPECT_EQ(viewer("frame")["code"], "session_mismatch");
}

TEST_F(WebsiteViewerTest, ASessionClosedUnderTheViewer) {
  ASSERT_EQ(open("form.html")["ok"], true);
  ASSERT_EQ(viewer("frame")["ok"], true);
  // The browser goes away under the viewer: no tab, and the session stays bound.
  controller().Close();
  EXPECT_EQ(viewer("frame")["code"], "browser_unavailable");
  EXPECT_EQ(viewer("close")["code"], "browser_unavailable");
  EXPECT_EQ(state().SessionID, kSession);

  // The agent closes its session while the person only watches.
  ASSERT_EQ(open("form.html")["ok"], true);
  ASSERT_EQ(viewer("frame")["ok"], true);
  ASSERT_EQ(run({{"action", "website_close"}, {"session_id", kSession}})["ok"], true);
  EXPECT_EQ(viewer("frame")["code"], "session_mismatch");
  EXPECT_EQ(viewer("claim", lease("a"))["code"], "session_mismatch");
}

// --- the window's local view, approved by the fake service ---

class LocalWebsiteViewTest : public WebsiteViewerTest {
 protected:
  void SetUp() override {
    WebsiteViewerTest::SetUp();
    if (IsSkipped()) return;
    signIn(deviceToken());
    auto web = std::make_shared<account::cloudWebSession>();
    web->token = deviceToken("u1", unixNow() + 3600, "web-1");
    web->user = {{"id", "u1"}};
    auto policy = std::make_shared<account::WebsitePolicyView>();
    policy->allowed = true;
    policy->approvalStatus = "approved";
    policy->role = "full_access";
    policy->deviceID = "device-1";
    std::lock_guard lock(app_->mu);
    app_->cloudWeb = web;
    app_->websitePolicy = policy;
  }
  std::string path() const {
    return std::string("/api/website-sessions/") + kSession + "/local-access";
  }
  // The service's answer to the next local-access calls.
  void answer(const Json& response) { cloud_.route("POST", path(), Json::array({response})); }
  static Json ok(const Json& fields) {
    Json body = {{"local", true}};
    for (const auto& [k, v] : fields.items()) body[k] = v;
    return {{"status", 200}, {"json", body}};
  }
  std::vector<Json> asked() {
    std::vector<Json> bodies;
    for (const auto& call : httpCalls(path())) bodies.push_back(call["json"]);
    return bodies;
  }
  Json view(const std::string& operation, const std::string& lease = "",
            const Json& input = Json::object(), double scale = 1,
            const std::string& origin = "") {
    {
      // The policy stays freshly checked however far the test moves the clock.
      std::lock_guard lock(app_->mu);
      app_->websitePolicyChecked = clock_.now();
    }
    return LocalWebsiteView(*app_, origin.empty() ? cloud_.server() : origin, kSession, operation,
                            lease, input, scale);
  }
  static Json code(const std::string& c) { return {{"ok", false}, {"code", c}, {"error", c}}; }
};

TEST_F(LocalWebsiteViewTest, FramesReuseOneApprovalForTenSeconds) {
  ASSERT_EQ(open("form.html")["ok"], true);
  answer(ok({{"controlling", false}}));

  auto first = view("frame", "", {{"width", 640}, {"height", 480}}, 2);
  ASSERT_EQ(first["ok"], true) << first.dump().substr(0, 300);
  EXPECT_EQ(first["width"], 640);
  EXPECT_EQ(first["controlling"], false);
  EXPECT_EQ(picture(first).w, 1280);
  clock_.advance(9s);
  ASSERT_EQ(view("frame")["ok"], true);
  ASSERT_EQ(asked().size(), 1u);
  EXPECT_EQ(asked()[0], (Json{{"fingerprint", account::deviceFingerprint()}, {"operation", "frame"}}));
  clock_.advance(2s);
  ASSERT_EQ(view("frame")["ok"], true);
  EXPECT_EQ(asked().size(), 2u);
  // Every request carried the web session's token.
  for (const auto& call : httpCalls(path())) {
    EXPECT_EQ(call["headers"]["authorization"], "Bearer " + app_->cloudWeb->token);
  }
}

TEST_F(LocalWebsiteViewTest, ClaimTypeAndReleaseThroughTheService) {
  ASSERT_EQ(open("form.html")["ok"], true);
  const Json granted = {{"controlling", true},
                        {"input_batch", true},
                        {"lease", "svc-lease"},
                        {"lease_until", unixNow() + 30}};
  answer(ok(granted));

  auto claimed = view("claim", "ignored-by-claim");
  ASSERT_EQ(claimed, (Json{{"ok", true}, {"controlling", true}, {"lease", "svc-lease"}}));
  EXPECT_EQ(state().ViewerLease, "svc-lease");
  EXPECT_EQ(asked().back(), (Json{{"fingerprint", account::deviceFingerprint()},
                                  {"operation", "claim"},
                                  {"lease", "ignored-by-claim"}}));
  // The agent is kept off while the person's lease runs.
  EXPECT_EQ(run({{"action", "website_observe"}, {"session_id", kSession}})["code"],
            "website_viewer_busy");

  // A burst of input rides on the claim's approval.
  ASSERT_EQ(view("input", "svc-lease", {{"kind", "click"}, {"x", 50}, {"y", 25}})["ok"], true);
  ASSERT_EQ(view("input", "svc-lease", {{"kind", "type"}, {"text", "local"}})["ok"], true);
  EXPECT_EQ(asked().size(), 1u);
  EXPECT_EQ(pageValue("document.getElementById('name').value"), "local");

  ASSERT_EQ(view("release", "svc-lease")["ok"], true);
  EXPECT_FALSE(viewerHeld(controller()));
  ASSERT_EQ(asked().size(), 2u);
  // After the release the next frame asks again.
  ASSERT_EQ(view("frame")["ok"], true);
  EXPECT_EQ(asked().size(), 3u);
}

TEST_F(LocalWebsiteViewTest, InputWithoutABatchGrantAsksEveryTime) {
  ASSERT_EQ(open("form.html")["ok"], true);
  answer(ok({{"controlling", true}, {"input_batch", false}, {"lease_until", unixNow() + 30}}));
  ASSERT_EQ(view("claim", "l")["ok"], false);  // no "lease" in the answer: refused by the viewer
  answer(ok({{"controlling", true}, {"input_batch", false}}));
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(view("input", "", {{"kind", "reload"}})["ok"], true);
  }
  auto bodies = asked();
  ASSERT_EQ(bodies.size(), 3u);
  EXPECT_EQ(bodies[2]["input_kind"], "reload");
  EXPECT_FALSE(bodies[2].contains("lease"));

  // Input naming a lease the service does not report as controlling.
  answer(ok({{"controlling", false}}));
  EXPECT_EQ(view("input", "gone", {{"kind", "reload"}}), code("website_viewer_lease_expired"));
}

TEST_F(LocalWebsiteViewTest, AViewerRefusedClaimIsHandedBack) {
  ASSERT_EQ(open("form.html")["ok"], true);
  // Someone else holds the lease.
  ASSERT_EQ(viewer("claim", lease("other"))["ok"], true);
  answer(ok({{"controlling", true},
              {"input_batch", true},
              {"lease", "svc-2"},
              {"lease_until", unixNow() + 30}}));
  EXPECT_EQ(view("claim"), code("protected_interaction"));
  auto bodies = asked();
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_EQ(bodies[1], (Json{{"fingerprint", account::deviceFingerprint()},
                             {"operation", "abandon"},
                             {"lease", "svc-2"}}));
  EXPECT_EQ(state().ViewerLease, "other");
}

TEST_F(LocalWebsiteViewTest, RefusalsOfTheServiceAndOfTheGate) {
  ASSERT_EQ(open("form.html")["ok"], true);
  struct Case {
    const char* name;
    Json response;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"busy", {{"status", 409}, {"json", {{"detail", "website_viewer_busy"}}}},
       "website_viewer_busy"},
      {"runner changed", {{"status", 409}, {"json", {{"detail", {{"error", "runner_changed"}}}}}},
       "runner_changed"},
      {"expired", {{"status", 403}, {"json", {{"detail", "website_viewer_lease_expired"}}}},
       "website_viewer_lease_expired"},
      {"another refusal", {{"status", 403}, {"json", {{"detail", "not_yours"}}}},
       "website_local_view_unavailable"},
      {"a server error", {{"status", 500}, {"body", "oops"}}, "website_local_view_unavailable"},
      {"not local", ok({{"local", false}}), "website_local_view_unavailable"},
      {"not json", {{"status", 200}, {"body", "{"}}, "website_local_view_unavailable"},
      {"a list",
       {{"status", 200}, {"json", Json::array({{{"local", true}}})}},
       "website_local_view_unavailable"},
      {"a text", {{"status", 200}, {"json", "local"}}, "website_local_view_unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    answer(c.response);
    EXPECT_EQ(view("frame"), code(c.code));
  }
  // A refused frame leaves nothing cached: the next one asks again.
  answer(ok({}));
  const size_t before = asked().size();
  ASSERT_EQ(view("frame")["ok"], true);
  EXPECT_EQ(asked().size(), before + 1);

  // Refused before the service is asked.
  const std::string localPortal = "http://127.0.0.1:7777";
  EXPECT_EQ(view("frame", "", Json::object(), 1, localPortal), code(kCodeLocalViewUnavailable));
  EXPECT_EQ(view("frame", "", Json::object(), 1, "https://elsewhere.test"),
            code(kCodeLocalViewUnavailable));
  EXPECT_EQ(view("scroll"), code(kCodeLocalViewUnavailable));
  for (const std::string& id : {std::string(kSession).substr(1), std::string(kSession) + "0"}) {
    EXPECT_EQ(LocalWebsiteView(*app_, cloud_.server(), id, "frame", "", Json::object(), 1),
              code(kCodeLocalViewUnavailable));
  }
  {
    std::lock_guard lock(app_->mu);
    app_->cloudWeb.reset();
  }
  EXPECT_EQ(view("frame"), code(kCodeLocalViewUnavailable));
  EXPECT_EQ(asked().size(), before + 1);
}

TEST_F(LocalWebsiteViewTest, ASignInChangeDuringTheCallDropsTheAnswer) {
  ASSERT_EQ(open("form.html")["ok"], true);
  answer({{"status", 200}, {"json", {{"local", true}}}, {"delay_ms", 3000}});
  auto pending = std::async(std::launch::async, [&] { return view("frame"); });
  ASSERT_TRUE(testing_peers::eventually([&] { return asked().size() == 1; }));
  {
    std::lock_guard lock(app_->mu);
    ++app_->cloudWebLoginGeneration;
  }
  EXPECT_EQ(pending.get(), code(kCodeLocalViewUnavailable));
}

// --- the service's own viewer over the device socket ---

TEST_F(WebsiteViewerTest, TheServiceWatchesAndTakesOverOverTheDeviceSocket) {
  ASSERT_EQ(open("form.html")["ok"], true);
  signIn(deviceToken());
  startTunnel(*app_);
  ASSERT_TRUE(waitHello());
  ASSERT_TRUE(waitStatus("connected"));

  int next = 0;
  auto command = [&](const Json& fields) {
    const std::string id = "v" + std::to_string(++next);
    Json message = {{"type", "fs.command"},
                    {"id", id},
                    {"action", "website_viewer"},
                    {"session_id", kSession},
                    {"requester", {{"kind", "user"}}}};
    for (const auto& [k, v] : fields.items()) message[k] = v;
    EXPECT_TRUE(cloud_.send(message));
    auto reply = cloud_.waitFor(
        [&](const Json& e) {
          return e.value("kind", "") == "message" && e["json"].is_object() &&
                 e["json"].value("type", "") == "fs.result" && e["json"].value("id", "") == id;
        },
        60s);
    return reply ? (*reply)["json"] : Json();
  };

  auto frame = command({{"operation", "frame"}, {"width", 1024}, {"height", 700}});
  ASSERT_EQ(frame["ok"], true) << frame.dump().substr(0, 300);
  auto image = picture(frame);
  EXPECT_EQ(image.w, 1024);
  EXPECT_EQ(image.h, 700);

  const Json held = {{"lease", "svc"}, {"lease_until", leaseUntil(30)}};
  ASSERT_EQ(command(with({{"operation", "claim"}}, held))["ok"], true);
  ASSERT_EQ(command(with({{"operation", "input"}, {"kind", "click"}, {"x", 50}, {"y", 25}}, held))
                ["ok"],
            true);
  ASSERT_EQ(command(with({{"operation", "input"}, {"kind", "type"}, {"text", "remote"}}, held))
                ["ok"],
            true);
  EXPECT_EQ(pageValue("document.getElementById('name').value"), "remote");
  // The agent's own commands over the same socket wait for the person.
  auto agent = command({{"action", "website_observe"}, {"requester", {{"kind", "agent"}}}});
  EXPECT_EQ(agent["code"], "website_viewer_busy");
  // An agent may not drive the viewer.
  EXPECT_EQ(command({{"operation", "frame"}, {"requester", {{"kind", "agent"}}}})["code"],
            "website_read_only");
  ASSERT_EQ(command(with({{"operation", "release"}}, held))["ok"], true);
  EXPECT_EQ(command({{"action", "website_observe"}, {"requester", {{"kind", "agent"}}}})["ok"],
            true);
}

}  // namespace
}  // namespace rizodiv::browser::website
