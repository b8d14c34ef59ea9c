// Website sessions end to end in Debian's Chromium: fixture sites over TLS on
// loopback, the card's sealing played by Node's WebCrypto, and the whole entry
// of the agent browser. Also the settle loop on a manual clock and the entry's
// refusals that need no browser.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/testing/temp_dir.h"
#include "rizodiv/app.h"
#include "rizodiv/browser/browser_controller.h"
#include "rizodiv/browser/browser_services.h"
#include "rizodiv/browser/website/website_commands.h"
#include "rizodiv/browser/website/website_state.h"
#include "rizodiv/browser/website/website_world.h"
#include "rizodiv/permissions/override_state.h"
#include "rizodiv/webhost/chromium_launch.h"
#include "testing/app_fixture.h"
#include "testing/log_capture.h"
#include "testing/python_peer.h"
#include "testing/website_browser_fixture.h"
#include "testing/website_card.h"
#include "testing/website_sites.h"

namespace rizodiv::browser::website {
namespace {

using namespace std::chrono_literals;

constexpr char kSecret[] = "Tr0ub4dor&3-horse";

constexpr char kLoginPage[] = R"(<!doctype html><title>Sign in</title>
<form id="login" action="/login.html" onsubmit="event.preventDefault();
  document.body.innerHTML = '<p>Signed in as ' + this.user.value + ' with ' + this.pass.value + '</p>';">
<label>User <input name="user"></label>
<label>Password <input name="pass" type="password"></label>
<button type="submit">Sign in</button>
</form>)";

using Sites = testing_peers::WebsiteSites;

const Json* byLabel(const Json& list, const std::string& label) {
  for (const auto& item : list) {
    if (item.value("label", "") == label) return &item;
  }
  return nullptr;
}

class WebsiteSessionTest : public testing_peers::WebsiteBrowserFixture<testing_peers::AppFixture> {
 protected:
  Json run(Json cmd) {
    Json reply = executeBrowserInContext(*app_, base::background(), cmd);
    replies_ += reply.dump() + "\n";
    return reply;
  }
  Json open(const std::string& url, const std::string& session = "s1") {
    return run({{"action", "website_open"}, {"session_id", session}, {"url", url}});
  }
  int64_t soon() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               (clock_.now() + 200s).time_since_epoch())
        .count();
  }
  // The prepare command for user, password and the sign-in button of the login page.
  Json loginStep(const Json& obs, const std::string& interaction) {
    const Json* user = byLabel(obs["fields"], "User");
    const Json* pass = byLabel(obs["fields"], "Password");
    const Json* button = byLabel(obs["actions"], "Sign in");
    EXPECT_TRUE(user && pass && button) << obs.dump();
    if (!user || !pass || !button) return Json::object();
    return {{"action", "website_prepare"},       {"session_id", "s1"},
            {"document_id", obs["document_id"]}, {"revision", obs["revision"]},
            {"interaction_id", interaction},     {"expires_at", soon()},
            {"form_id", (*user)["form_id"]},     {"field_ids", {(*user)["id"], (*pass)["id"]}},
            {"action_id", (*button)["id"]},      {"submit", true}};
  }
  Json prepareLogin(const Json& obs, const std::string& interaction) {
    return run(loginStep(obs, interaction));
  }
  Json seal(const Json& prepared, const Json& obs, const std::string& interaction,
            const Json& password, const std::string& aad = "") {
    const Json* user = byLabel(obs["fields"], "User");
    const Json* pass = byLabel(obs["fields"], "Password");
    const Json* button = byLabel(obs["actions"], "Sign in");
    Json record = {{"prepare_id", prepared["prepare_id"]},
                   {"interaction_id", interaction},
                   {"action_id", (*button)["id"]},
                   {"values",
                    {{(*user)["id"].get<std::string>(), "ada"},
                     {(*pass)["id"].get<std::string>(), password}}}};
    return testing_peers::sealWithCard(
        Json::array({{{"jwk", prepared["public_key"]},
                      {"aad", aad.empty() ? prepared["prepare_id"].get<std::string>() : aad},
                      {"plaintext", record.dump()}}}))[0];
  }
  Json execute(const Json& prepared, const std::string& interaction, const Json& envelope) {
    return run({{"action", "website_execute"},
                {"prepare_id", prepared["prepare_id"]},
                {"interaction_id", interaction},
                {"envelope", envelope}});
  }
  std::string marker() { return websiteMarkerPath(controller().testProfileDir); }

  std::string replies_;
};

TEST_F(WebsiteSessionTest, SignsInWithSealedValuesThatNoReplyLogOrFileHolds) {
  testing_peers::LogCapture log;
  Sites sites;
  sites.put("login.html", kLoginPage);

  auto opened = open(sites.url("login.html"));
  ASSERT_EQ(opened["ok"], true) << opened.dump();
  const Json obs = opened["observation"];
  EXPECT_EQ(obs["origin"], sites.url("").substr(0, sites.url("").size() - 1));
  // The headless website browser, 1280 x 800.
  EXPECT_EQ(controller().sessionPath(), "website");
  EXPECT_TRUE(controller().sessionHeadless());
  {
    TabPtr tab = controller().currentTab();
    auto ctx = base::withTimeout(tab->ctx, 10s, base::Clock::real());
    auto size =
        cdpCall(*tab, *ctx.context, "Runtime.evaluate",
                {{"expression", "outerWidth + 'x' + outerHeight"}, {"returnByValue", true}});
    ASSERT_TRUE(size);
    EXPECT_EQ((*size)["result"]["value"], "1280x800");
  }

  auto prepared = prepareLogin(obs, "i-1");
  ASSERT_EQ(prepared["ok"], true) << prepared.dump();
  EXPECT_EQ(prepared["expires_at"], soon());
  EXPECT_EQ(prepared["public_key"]["kty"], "RSA");

  // Refusals that claim nothing: another interaction id, and a reused one.
  EXPECT_EQ(execute(prepared, "i-other", Json::object())["code"], "invalid_preparation");
  EXPECT_EQ(prepareLogin(obs, "i-1")["code"], "interaction_exists");

  auto receipt = execute(prepared, "i-1", seal(prepared, obs, "i-1", kSecret));
  ASSERT_EQ(receipt["ok"], true) << receipt.dump();
  EXPECT_EQ(receipt["status"], "submitted");
  EXPECT_EQ(receipt["interaction_id"], "i-1");
  // The tab is protected, and a second execute answers the same receipt.
  EXPECT_TRUE(websiteProtected(marker()));
  EXPECT_EQ(execute(prepared, "i-1", seal(prepared, obs, "i-1", "other")), receipt);

  auto after = run({{"action", "website_observe"}, {"session_id", "s1"}, {"settle", true}});
  ASSERT_EQ(after["ok"], true) << after.dump();
  EXPECT_NE(
      after["observation"]["text"].get<std::string>().find("Signed in as ada with [redacted]"),
      std::string::npos)
      << after.dump();

  // Ordinary commands stay away from the protected page.
  auto plain = run({{"action", "local_browser_read_page"}});
  EXPECT_EQ(plain["code"], "website_protected");
  EXPECT_EQ(plain["detail"], "Website interaction is protected; use semantic website commands.");

  auto closed = run({{"action", "website_close"}, {"session_id", "s1"}});
  EXPECT_EQ(closed, (Json{{"ok", true}, {"protected", false}}));
  EXPECT_FALSE(websiteProtected(marker()));
  EXPECT_TRUE(controller().website->Secrets.empty());
  EXPECT_TRUE(controller().website->SessionID.empty());
  EXPECT_FALSE(controller().open());

  EXPECT_EQ(replies_.find(kSecret), std::string::npos) << replies_;
  EXPECT_EQ(log.text().find(kSecret), std::string::npos);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(home)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    EXPECT_EQ(bytes.find(kSecret), std::string::npos) << entry.path();
  }
}

TEST_F(WebsiteSessionTest, RefusesForeignStaleAndExpiredEnvelopesAndTypesNothing) {
  Sites sites;
  sites.put("login.html", kLoginPage);
  auto opened = open(sites.url("login.html"));
  ASSERT_EQ(opened["ok"], true) << opened.dump();
  const Json obs = opened["observation"];
  auto first = prepareLogin(obs, "i-1");
  auto second = prepareLogin(obs, "i-2");
  ASSERT_EQ(first["ok"], true) << first.dump();
  ASSERT_EQ(second["ok"], true) << second.dump();

  // Sealed to the right key but for the other preparation.
  auto foreign = execute(first, "i-1", seal(first, obs, "i-1", kSecret, second["prepare_id"]));
  EXPECT_EQ(foreign["status"], "failed");
  EXPECT_EQ(foreign["code"], "invalid_envelope");
  // Replayed after its claim: the stored receipt, nothing opened.
  EXPECT_EQ(execute(first, "i-1", seal(first, obs, "i-1", kSecret)), foreign);

  // Expired.
  clock_.advance(250s);
  auto late = execute(second, "i-2", seal(second, obs, "i-2", kSecret));
  EXPECT_EQ(late["code"], "preparation_expired");
  clock_.set(base::Clock::real().now());

  // A page that loaded anew between prepare and execute.
  auto third = prepareLogin(obs, "i-3");
  ASSERT_EQ(third["ok"], true) << third.dump();
  auto reloaded = open(sites.url("login.html"));
  ASSERT_EQ(reloaded["ok"], true);
  auto stale = execute(third, "i-3", seal(third, obs, "i-3", kSecret));
  EXPECT_EQ(stale["code"], "navigation_cancelled") << "the open voided it";

  auto fresh = reloaded["observation"];
  auto fourth = prepareLogin(fresh, "i-4");
  ASSERT_EQ(fourth["ok"], true) << fourth.dump();
  ASSERT_EQ(run({{"action", "website_observe"}, {"session_id", "s1"}})["ok"], true);
  TabPtr tab = controller().currentTab();
  auto ctx = base::withTimeout(tab->ctx, 10s, base::Clock::real());
  ASSERT_TRUE(
      cdpCall(*tab, *ctx.context, "Runtime.evaluate", {{"expression", "location.reload()"}}));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(execute(fourth, "i-4", seal(fourth, fresh, "i-4", kSecret))["code"], "stale_document");

  auto now = run({{"action", "website_observe"}, {"session_id", "s1"}});
  const Json obsNow = now["observation"];
  const struct {
    const char* key;
    Json value;
    const char* code;
  } refusals[] = {
      {"revision", "other", "stale_observation"},
      {"document_id", nullptr, "stale_observation"},
      {"interaction_id", "", "invalid_interaction"},
      {"interaction_id", std::string(201, 'i'), "invalid_interaction"},
      {"interaction_id", "i-1", "interaction_exists"},
      {"expires_at", soon() + 101'000, "invalid_expiry"},
      {"expires_at", "in a while", "invalid_expiry"},
      {"field_ids", Json::array({"no-such-field"}), "invalid_fields"},
      {"field_ids", "f", "invalid_fields"},
  };
  for (const auto& r : refusals) {
    Json cmd = loginStep(obsNow, "i-5");
    cmd[r.key] = r.value;
    EXPECT_EQ(run(cmd), (Json{{"ok", false}, {"code", r.code}, {"error", r.code}})) << r.key;
  }

  // A number for the password is refused before anything is typed.
  auto numeric = prepareLogin(obsNow, "i-6");
  ASSERT_EQ(numeric["ok"], true) << numeric.dump();
  EXPECT_EQ(execute(numeric, "i-6", seal(numeric, obsNow, "i-6", 1234))["code"], "invalid_values");

  // A cancelled step answers its cancellation.
  auto cancelled = prepareLogin(obsNow, "i-7");
  ASSERT_EQ(cancelled["ok"], true) << cancelled.dump();
  EXPECT_EQ(run({{"action", "website_cancel"}, {"session_id", "s1"}, {"interaction_id", "i-7"}}),
            (Json{{"ok", true}, {"protected", false}}));
  auto late7 = execute(cancelled, "i-7", seal(cancelled, obsNow, "i-7", kSecret));
  EXPECT_EQ(late7["status"], "failed");
  EXPECT_EQ(late7["code"], "interaction_cancelled");

  EXPECT_FALSE(websiteProtected(marker()));
  now = run({{"action", "website_observe"}, {"session_id", "s1"}});
  EXPECT_EQ((*byLabel(now["observation"]["fields"], "User"))["value"], "");
  EXPECT_TRUE(controller().website->Secrets.empty());
}

TEST_F(WebsiteSessionTest, AnswersDialogsWhileAPageLoads) {
  testing_peers::LogCapture log;
  Sites sites;
  sites.put("dialogs.html", R"(<!doctype html><title>t</title><script>
    const c = confirm('sure?');
    const p = prompt('name?', 'x');
    document.title = 'confirm=' + c + ' prompt=' + p;
  </script><p>after dialogs</p>)");
  auto opened = open(sites.url("dialogs.html"));
  ASSERT_EQ(opened["ok"], true) << opened.dump();
  EXPECT_EQ(opened["observation"]["title"], "confirm=false prompt=null");
  EXPECT_TRUE(log.contains("website: answered a confirm dialog while opening 127.0.0.1"))
      << log.text();
  EXPECT_TRUE(log.contains("website: answered a prompt dialog while opening 127.0.0.1"));

  // The page being left asks before it goes (it has seen a click, so it may ask).
  sites.put("leave.html", R"(<!doctype html><title>leave</title><body style="height:500px">
    <script>addEventListener('beforeunload', (e) => { e.preventDefault(); e.returnValue = 'x'; });
    </script>)");
  ASSERT_EQ(open(sites.url("leave.html"))["ok"], true);
  TabPtr tab = controller().currentTab();
  auto ctx = base::withTimeout(tab->ctx, 10s, base::Clock::real());
  for (const char* type : {"mousePressed", "mouseReleased"}) {
    ASSERT_TRUE(
        cdpCall(*tab, *ctx.context, "Input.dispatchMouseEvent",
                {{"type", type}, {"x", 50}, {"y", 50}, {"button", "left"}, {"clickCount", 1}}));
  }
  auto left = open(sites.url("dialogs.html"));
  ASSERT_EQ(left["ok"], true) << left.dump();
  EXPECT_TRUE(log.contains("website: answered a beforeunload dialog while opening 127.0.0.1"));

  // After the command, nobody answers for the page.
  sites.put("later.html", R"(<!doctype html><title>later</title><script>
    setTimeout(() => { document.title = 'asked'; alert('late'); document.title = 'closed'; }, 300);
  </script>)");
  ASSERT_EQ(open(sites.url("later.html"))["ok"], true);
  log.clear();
  std::this_thread::sleep_for(1500ms);
  EXPECT_FALSE(log.contains("website: answered")) << log.text();
}

TEST_F(WebsiteSessionTest, SettlesAQuietPageAndReportsOneThatKeepsChanging) {
  Sites sites;
  sites.put("quiet.html", "<!doctype html><title>q</title><p>still</p>");
  sites.put("busy.html", R"(<!doctype html><title>b</title><button id="b">Go 0</button><script>
    let n = 0; setInterval(() => { n++; document.getElementById('b').textContent = 'Go ' + 'x'.repeat(n % 7 + 1); }, 300);
  </script>)");
  auto quiet = open(sites.url("quiet.html"));
  ASSERT_EQ(quiet["ok"], true) << quiet.dump();
  EXPECT_EQ(quiet["observation"]["limitations"], Json::array());
  auto busy = open(sites.url("busy.html"));
  ASSERT_EQ(busy["ok"], true) << busy.dump();
  EXPECT_NE(std::find(busy["observation"]["limitations"].begin(),
                      busy["observation"]["limitations"].end(), "page_still_changing"),
            busy["observation"]["limitations"].end())
      << busy["observation"].dump();
}

TEST_F(WebsiteSessionTest, KeepsOffAgentTabsAndBringsParkedOnesBack) {
  Sites sites;
  sites.put("agent.html", "<title>agent page</title>");
  sites.put("site.html", "<title>site</title><p>site</p>");
  const Json agent = {{"kind", "agent"}, {"agent_slug", "ada"}, {"conversation_id", "c1"}};
  auto nav = run({{"action", "local_browser_navigate"},
                  {"url", sites.url("agent.html")},
                  {"requester", agent}});
  ASSERT_EQ(nav["ok"], true) << nav.dump();
  const auto agentTabs = controller().tabsOf("ada");
  ASSERT_EQ(agentTabs.size(), 1u);

  auto opened = open(sites.url("site.html"));
  ASSERT_EQ(opened["ok"], true) << opened.dump();
  EXPECT_NE(targetIDOf(controller().currentTab()), agentTabs[0]) << "a tab of its own";

  ASSERT_EQ(run({{"action", "website_close"}, {"session_id", "s1"}}), (Json{{"ok", true}}));
  EXPECT_FALSE(controller().open());
  EXPECT_EQ(controller().parkedCount(), 1u);

  auto back = run({{"action", "local_browser_status"}, {"requester", agent}});
  EXPECT_EQ(controller().parkedCount(), 1u) << "status does not reopen";
  back = run({{"action", "local_browser_read_page"}, {"requester", agent}});
  ASSERT_EQ(back["ok"], true) << back.dump();
  EXPECT_EQ(controller().parkedCount(), 0u);
  EXPECT_EQ(controller().tabsOf("ada").size(), 1u);
  EXPECT_EQ(back["url"], sites.url("agent.html"));
}

TEST_F(WebsiteSessionTest, ReleasesAProtectedSessionWhoseMarkerCannotBeRead) {
  Sites sites;
  sites.put("site.html", "<title>site</title>");
  std::filesystem::create_directories(controller().testProfileDir);
  std::ofstream(marker()) << "{}";
  auto refused = run({{"action", "website_close"}, {"session_id", "s1"}});
  EXPECT_EQ(refused["code"], "protection_clear_failed");
  EXPECT_TRUE(websiteProtected(marker()));

  std::ofstream(marker(), std::ios::trunc) << "{half a rec";
  auto released = run({{"action", "website_close"}, {"session_id", "s1"}});
  EXPECT_EQ(released, (Json{{"ok", true}, {"protected", false}}));
  EXPECT_FALSE(websiteProtected(marker()));
  auto opened = open(sites.url("site.html"));
  EXPECT_EQ(opened["ok"], true) << opened.dump();
}

TEST_F(WebsiteSessionTest, RunsTheRunnerInItsOwnWorldAndKeepsTheInterfaceOut) {
  Sites sites;
  sites.put("page.html", "<title>p</title><script>window.__nimbrookWebsiteV1 = 'page';</script>");
  auto first = open(sites.url("page.html"));
  ASSERT_EQ(first["ok"], true) << first.dump();

  TabPtr tab = controller().currentTab();
  auto ctx = base::withTimeout(tab->ctx, 20s, base::Clock::real());
  auto world = websiteWorld(controller(), *tab, *ctx.context);
  ASSERT_TRUE(world);
  EXPECT_EQ(world->targetID, tab->targetId);
  const struct {
    const char* expression;
    const char* error;
  } bad[] = {
      {"[1]", "website_invalid_result"},
      {"'text'", "website_invalid_result"},
      {"7", "website_invalid_result"},
      {"(() => { throw new Error('no'); })()", "website_execution_failed"},
      {"Promise.reject(new Error('no'))", "website_execution_failed"},
  };
  for (const auto& b : bad) {
    auto got = websiteEvaluate(*tab, *ctx.context, world->id, b.expression);
    ASSERT_FALSE(got) << b.expression;
    EXPECT_EQ(got.error().code(), b.error) << b.expression;
  }
  {
    auto shortCtx = base::withTimeout(tab->ctx, 300ms, base::Clock::real());
    auto stuck = websiteEvaluate(*tab, *shortCtx.context, world->id, "new Promise(() => {})");
    ASSERT_FALSE(stuck);
    EXPECT_EQ(stuck.error().code(), "website_execution_failed");
  }
  // The page's own global of that name is not the runner's.
  std::string encoded;
  auto added =
      websiteCall(*tab, *ctx.context, world->id, "addSecrets", Json::array({"abc"}), &encoded);
  ASSERT_TRUE(added);
  EXPECT_EQ(*added, (Json{{"ok", true}}));
  EXPECT_EQ(encoded, std::string(7, '\0'));

  // A new document gets a fresh runner.
  auto second = open(sites.url("page.html"));
  ASSERT_EQ(second["ok"], true);
  EXPECT_NE(second["observation"]["document_id"], first["observation"]["document_id"]);

  // The program's own interface is never observed.
  {
    std::lock_guard lock(app_->mu);
    app_->protectedLocalOrigin = sites.url("");
  }
  EXPECT_EQ(run({{"action", "website_observe"}, {"session_id", "s1"}}),
            (Json{{"ok", false},
                  {"code", "nimbrook_interface_protected"},
                  {"error", "nimbrook_interface_protected"}}));
  EXPECT_EQ(open(sites.url("page.html"))["code"], "nimbrook_interface_protected");
}

class WebsiteEntryTest : public testing_peers::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    app_->overrides->grant("browser_control", clock_.now() + 1h, 3600);
    app_->browser = std::make_shared<browserController>();
    app_->browser->app = app_.get();
    app_->browser->testProfileDir = home + "/test-profile";
    app_->browser->testHeadless = true;
  }
  Json run(Json cmd) { return executeBrowserInContext(*app_, base::background(), cmd); }
};

TEST_F(WebsiteEntryTest, RefusesBadCommandsBeforeAnyBrowserStarts) {
  const std::string longID(201, 's');
  struct Case {
    Json cmd;
    std::string code;
  } cases[] = {
      {{{"action", "website_execute"}, {"text", "x"}}, "plaintext_not_allowed"},
      {{{"action", "website_open"}, {"session_id", "s"}, {"values", {}}}, "plaintext_not_allowed"},
      {{{"action", "website_fly"}, {"session_id", "s"}}, "unknown_action"},
      {{{"action", "website_observe"}}, "invalid_session"},
      {{{"action", "website_observe"}, {"session_id", ""}}, "invalid_session"},
      {{{"action", "website_observe"}, {"session_id", longID}}, "invalid_session"},
      {{{"action", "website_open"}, {"session_id", "s"}, {"url", "https://u:p@a.test/"}},
       "invalid_url"},
      {{{"action", "website_open"}, {"session_id", "s"}, {"url", "https://@a.test/"}},
       "invalid_url"},
      {{{"action", "website_open"}, {"session_id", "s"}, {"url", "ftp://a.test/"}}, "invalid_url"},
      {{{"action", "website_open"}, {"session_id", "s"}, {"url", "https:///x"}}, "invalid_url"},
      {{{"action", "website_open"}, {"session_id", "s"}, {"url", "http://example.com:abc/"}},
       "invalid_url"},
      {{{"action", "website_open"}, {"session_id", "s"}, {"url", "http://exa mple.com/"}},
       "invalid_url"},
      {{{"action", "website_open"}, {"session_id", "s"}, {"url", "http://example.com%zz/"}},
       "invalid_url"},
      {{{"action", "website_navigate"}, {"session_id", "s"}, {"url", "http://[::1/"}},
       "invalid_url"},
      {{{"action", "website_observe"}, {"session_id", "s"}}, "browser_unavailable"},
      {{{"action", "website_execute"}, {"prepare_id", "p"}}, "invalid_preparation"},
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.cmd)["code"], c.code) << c.cmd.dump();
  EXPECT_EQ(run({{"action", "website_close"}, {"session_id", "any"}}), (Json{{"ok", true}}));
  EXPECT_FALSE(app_->browser->open());
}

TEST(WebsiteOpenHostTest, IsTheHostNameOfAWellFormedWebAddress) {
  struct Case {
    Json url;
    std::optional<std::string> host;
  } cases[] = {
      {"https://a.test/x?y#z", "a.test"},
      {"HTTP://A.test:8080/", "A.test"},
      {"http://[::1]:8080/", "::1"},
      {"http://127.0.0.1/", "127.0.0.1"},
      {"http://example.com:abc/", std::nullopt},
      {"http://example.com:/", std::nullopt},
      {"http://exa mple.com/", std::nullopt},
      {"http://example.com%zz/", std::nullopt},
      {"http://[::1/", std::nullopt},
      {"https://u@a.test/", std::nullopt},
      {"mailto:a@a.test", std::nullopt},
      {"//a.test/", std::nullopt},
      {Json(5), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(websiteOpenHost(c.url), c.host) << c.url;
}

TEST_F(WebsiteEntryTest, ClosingASessionMakesRoomForTheNextOnesSteps) {
  auto& st = *(app_->browser->website = std::make_shared<websiteState>());
  st.SessionID = "s1";
  for (size_t i = 0; i < kPreparationCap; i++) {
    auto p = std::make_shared<websitePreparation>();
    p->ID = "p" + std::to_string(i);
    p->InteractionID = "i" + std::to_string(i);
    p->Claimed = i % 2 == 0;
    st.Preparations[p->ID] = p;
  }
  EXPECT_EQ(run({{"action", "website_observe"}, {"session_id", "s2"}})["code"], "session_mismatch");
  EXPECT_EQ(run({{"action", "website_close"}, {"session_id", "s2"}})["code"], "session_mismatch");
  EXPECT_EQ(run({{"action", "website_close"}, {"session_id", "s1"}}), (Json{{"ok", true}}));
  EXPECT_TRUE(st.Preparations.empty());
  EXPECT_TRUE(st.SessionID.empty());
}

// The settle loop on a manual clock; each sample takes 100 ms.
class SettleTest : public testing::Test {
 protected:
  struct Outcome {
    base::Result<Json> result = base::fail("not run");
    base::TimePoint ended{};
    int samples = 0;
  };
  Outcome settle(std::function<settleSample(int)> make, base::Duration contextLeft = 20s) {
    Outcome out;
    auto ctx = base::withTimeout(base::background(), contextLeft, clock_);
    std::atomic<bool> done{false};
    std::thread worker([&] {
      out.result = websiteSettle(*ctx.context, clock_, settleSettings{}, [&](const base::Context&) {
        clock_.advance(100ms);
        return make(out.samples++);
      });
      out.ended = clock_.now();
      done = true;
    });
    while (!done) {
      // The context's own deadline timer is always pending; a wait adds a second.
      if (clock_.waitForTimers(2, 20ms)) clock_.advance(10ms);
    }
    worker.join();
    // Its deadline timer would stay pending on the clock and count as the next
    // call's waiting worker, which would then advance the clock under a running
    // sample.
    ctx.cancel();
    return out;
  }
  static settleSample good(const std::string& revision, bool ready = true) {
    return {Json{{"document_id", "d"}, {"revision", revision}, {"url", "u"}}, ready, {}};
  }
  base::ManualClock clock_{base::TimePoint{} + 1000h};
  base::TimePoint start_ = clock_.now();
};

TEST_F(SettleTest, EndsOnlyAfterTheQuietPeriod) {
  auto out = settle([](int) { return good("r"); });
  ASSERT_TRUE(out.result);
  EXPECT_FALSE(out.result->contains("limitations"));
  // First sample ends at 100 ms; the page counts as settled at the first sample
  // that ends 750 ms after it.
  EXPECT_GE(out.ended - start_, 850ms);
  EXPECT_LT(out.ended - start_, 1200ms);
}

TEST_F(SettleTest, GivesUpWithTheLatestObservationMarkedStillChanging) {
  auto changing = settle([](int n) { return good(std::to_string(n)); });
  ASSERT_TRUE(changing.result);
  EXPECT_EQ((*changing.result)["limitations"], Json::array({"page_still_changing"}));
  EXPECT_GE(changing.ended - start_, 5s);
  EXPECT_LT(changing.ended - start_, 5500ms);

  auto neverReady = settle([](int) {
    auto s = good("r", false);
    (*s.observation)["limitations"] = Json::array({"page_still_changing"});
    return s;
  });
  ASSERT_TRUE(neverReady.result);
  EXPECT_EQ((*neverReady.result)["limitations"], Json::array({"page_still_changing"}));
}

TEST_F(SettleTest, StopsTwoSecondsBeforeTheCommandDeadline) {
  auto out = settle([](int n) { return good(std::to_string(n)); }, 3s);
  ASSERT_TRUE(out.result);
  EXPECT_LT(out.ended - start_, 1200ms);
  auto single = settle([](int n) { return good(std::to_string(n)); }, 2s);
  EXPECT_EQ(single.samples, 1);
}

TEST_F(SettleTest, AFailedSampleRestartsTheQuietPeriodAndOnlyFailuresFail) {
  auto out = settle([](int n) {
    if (n == 3) return settleSample{std::nullopt, false, base::Error("x", "observation_failed")};
    return good("r");
  });
  ASSERT_TRUE(out.result);
  // Samples end at 100, 300, 500 ms; the failure at 700; quiet again from 900.
  EXPECT_GE(out.ended - start_, 1650ms);

  auto failing = settle([](int) {
    return settleSample{std::nullopt, false, base::Error("x", "observation_failed")};
  });
  ASSERT_FALSE(failing.result);
  EXPECT_EQ(failing.result.error().code(), "observation_failed");

  auto guarded = settle([](int n) {
    if (n == 2) return settleSample{std::nullopt, false, kWorldInterfaceProtected};
    return good("r");
  });
  ASSERT_FALSE(guarded.result);
  EXPECT_TRUE(guarded.result.error().is(kWorldInterfaceProtected));
}

}  // namespace
}  // namespace rizodiv::browser::website
