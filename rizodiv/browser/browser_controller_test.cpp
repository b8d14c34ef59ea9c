// The agent browser against Debian's Chromium, headless: commands through the
// whole entry, pages from a loopback server and data addresses, tabs held per
// agent, a browser that dies, a profile held by another program, another user
// looking for a way in, and a program restart the browser outlives.
#include "rizodiv/browser/browser_controller.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "base/base64.h"
#include "base/embedded.h"
#include "base/http_client.h"
#include "base/process.h"
#include "base/testing/file_contents.h"
#include "base/testing/proc_alive.h"
#include "base/testing/refused_mounts.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "rizodiv/app.h"
#include "rizodiv/browser/browser_gate.h"
#include "rizodiv/browser/browser_keeper.h"
#include "rizodiv/browser/browser_services.h"
#include "rizodiv/browser/browser_test_support.h"
#include "rizodiv/browser/static_server.h"
#include "rizodiv/browser/website/website_state.h"
#include "rizodiv/permissions/override_state.h"
#include "rizodiv/webhost/chromium_launch.h"
#include "rizodiv/webhost/testing/root_browser.h"
#include "testing/app_fixture.h"
#include "testing/python_peer.h"
#include "testing/webhost/xvfb_display.h"

namespace rizodiv::browser {
namespace {

using namespace std::chrono_literals;

// A static file server on a free loopback port.
class PageServer {
 public:
  PageServer() {
    auto port = freePort();
    EXPECT_TRUE(port.has_value());
    port_ = *port;
    base::SpawnOptions options;
    options.argv = {"/usr/bin/python3", "-m",          "http.server", "--bind",
                    "127.0.0.1",        "--directory", dir_.path(),   std::to_string(port_)};
    options.killOnParentDeath = true;
    auto child = base::Process::spawn(options);
    EXPECT_TRUE(child.has_value());
    process_.emplace(std::move(*child));
    for (auto until = std::chrono::steady_clock::now() + 30s;
         std::chrono::steady_clock::now() < until;) {
      base::HttpRequest request;
      request.url = url("/");
      request.timeout = 2s;
      if (auto r = base::httpDo(request); r && r->status == 200) return;
      std::this_thread::sleep_for(50ms);
    }
    ADD_FAILURE() << "the page server did not start";
  }
  void put(const std::string& name, const std::string& body) {
    std::ofstream(dir_.join(name)) << body;
  }
  std::string url(const std::string& path) const {
    return fmt::format("http://127.0.0.1:{}{}", port_, path);
  }
  int port() const { return port_; }

 private:
  base::TempDir dir_;
  int port_ = 0;
  std::optional<base::Process> process_;
};

int64_t pngWidth(const std::string& b64) {
  auto bytes = base::base64Decode(b64);
  if (!bytes || bytes->size() < 24 || bytes->compare(1, 3, "PNG") != 0) return -1;
  auto u = [&](size_t i) { return static_cast<unsigned char>((*bytes)[i]); };
  return (int64_t{u(16)} << 24) | (u(17) << 16) | (u(18) << 8) | u(19);
}

TEST_F(AgentBrowserTest, NavigatesReadsAndCapturesARealPage) {
  PageServer server;
  server.put("frame.html", "<body>inner frame text</body>");
  server.put("page.html", R"(<!doctype html><title>Form page</title>
<body style="margin:0"><p>Hello reader</p>
<iframe src="frame.html"></iframe>
<input name="who" value="Ada">
<input type="password" aria-label="secret" value="hunter2">
<input type="hidden" name="h" value="x">
<textarea id="notes">n</textarea>
<select name="pick"><option value="a">A</option><option value="b" disabled>B</option></select>
<input type="checkbox" name="c" checked disabled>
<div style="height:3000px"></div>
<script>addEventListener('load', () => document.title = 'Form page');</script>
</body>)");

  auto nav = run({{"action", "local_browser_navigate"}, {"url", server.url("/page.html")}});
  ASSERT_EQ(nav["ok"], true) << nav.dump();
  EXPECT_EQ(nav["url"], server.url("/page.html"));
  EXPECT_EQ(nav["title"], "Form page");

  // The frame loads on its own time; the text holds both documents once it has.
  nlohmann::json read;
  for (int i = 0; i < 100; i++) {
    read = run({{"action", "local_browser_read_page"}});
    ASSERT_EQ(read["ok"], true) << read.dump();
    if (read["text"].get<std::string>().find("inner frame text") != std::string::npos) break;
    std::this_thread::sleep_for(100ms);
  }
  // The top document's text (its fields show their own), then the frame's.
  const std::string whole = read["text"];
  EXPECT_TRUE(whole.starts_with("Hello reader\n")) << whole;
  EXPECT_TRUE(whole.ends_with("\ninner frame text")) << whole;
  EXPECT_EQ(read["url"], server.url("/page.html"));
  EXPECT_FALSE(read["tab_id"].get<std::string>().empty());
  const nlohmann::json wantFields = nlohmann::json::parse(R"([
    {"selector":"[data-nimbrook-field=\"0\"]","type":"text","label":"who","value":"Ada","checked":false,"disabled":false},
    {"selector":"[data-nimbrook-field=\"1\"]","type":"password","label":"secret","value":"","checked":false,"disabled":false},
    {"selector":"[data-nimbrook-field=\"2\"]","type":"textarea","label":"notes","value":"n","checked":false,"disabled":false},
    {"selector":"[data-nimbrook-field=\"3\"]","type":"select","label":"pick","value":"a","checked":false,"disabled":false,
     "options":[{"value":"a","label":"A","disabled":false},{"value":"b","label":"B","disabled":true}]},
    {"selector":"[data-nimbrook-field=\"4\"]","type":"checkbox","label":"c","value":"on","checked":true,"disabled":true}
  ])");
  EXPECT_EQ(read["fields"], wantFields);

  const struct {
    nlohmann::json maxChars;
    std::string want;
  } cuts[] = {
      {nullptr, whole}, {5, "Hello"}, {5.9, "Hello"}, {0.5, ""},
      {0, whole},       {-3, whole},  {"5", whole},   {1e12, whole},
  };
  for (const auto& c : cuts) {
    nlohmann::json cmd = {{"action", "local_browser_read_page"}};
    if (!c.maxChars.is_null()) cmd["max_chars"] = c.maxChars;
    EXPECT_EQ(run(cmd)["text"], c.want) << c.maxChars.dump();
  }

  auto view = run({{"action", "local_browser_screenshot"}});
  ASSERT_EQ(view["ok"], true) << view.dump().substr(0, 300);
  EXPECT_EQ(view["format"], "png");
  EXPECT_FALSE(view.contains("actionable"));
  EXPECT_GT(pngWidth(view["image_b64"]), 100);
  EXPECT_EQ(base::base64Decode(view["image_b64"].get<std::string>())->size(), view["bytes"]);

  auto full = run({{"action", "local_browser_screenshot"}, {"full_page", true}});
  ASSERT_EQ(full["ok"], true) << full.dump().substr(0, 300);
  EXPECT_EQ(full["format"], "jpeg");
  EXPECT_EQ(full["actionable"], false);
  EXPECT_EQ(full["scroll_y"], 0);
  EXPECT_EQ(full["viewport"]["w"], pngWidth(view["image_b64"]));
  EXPECT_DOUBLE_EQ(full["css_scale"].get<double>(), 1.0);
  auto fullPng =
      run({{"action", "local_browser_screenshot"}, {"full_page", true}, {"quality", 100}});
  EXPECT_EQ(fullPng["format"], "png");
  EXPECT_GT(pngWidth(fullPng["image_b64"]), 0);
}

// A page of a shared folder, served on 127.0.0.1 like every other local web app,
// must not act as that host: another app's SameSite=Strict cookie (cookies ignore
// the port) is neither readable by it nor sent with its requests.
TEST_F(AgentBrowserTest, ServedFilesCannotUseAnotherLocalAppsCookies) {
  base::TempDir appDir;
  testing_peers::PythonPeer app("cookie_app.py", {"--dir", appDir.path()});
  const std::string appURL = fmt::format("http://127.0.0.1:{}", app.port());
  const std::string shared = home + "/shared";
  std::filesystem::create_directories(shared);
  shareFolders({shared});
  std::ofstream(shared + "/page.html") << R"(<!doctype html><title>start</title><script>
let seen;
try { seen = document.cookie; } catch (e) { seen = 'blocked'; }
fetch(')" << appURL << R"(/probe', {mode: 'no-cors', credentials: 'include'})
  .catch(() => {}).finally(() => { document.title = 'done ' + seen; });
</script>)";

  auto login = run({{"action", "local_browser_navigate"}, {"url", appURL + "/login"}});
  ASSERT_EQ(login["ok"], true) << login.dump();
  auto nav = run({{"action", "local_browser_navigate"}, {"url", "file://" + shared + "/page.html"}});
  ASSERT_EQ(nav["ok"], true) << nav.dump();
  std::string title;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < until && !title.starts_with("done");) {
    std::this_thread::sleep_for(100ms);
    title = run({{"action", "local_browser_status"}}).value("title", "");
  }
  EXPECT_EQ(title, "done blocked");
  std::ifstream in(appDir.join("requests"));
  std::string line, probe;
  while (std::getline(in, line)) {
    if (line.starts_with("/probe ")) probe = line;
  }
  EXPECT_EQ(probe, "/probe -");
  closeStaticServers();
}

TEST_F(AgentBrowserTest, KeepsTheInterfaceOutOfEveryTab) {
  PageServer page;
  PageServer portal;  // stands for the local portal
  portal.put("index.html", "<title>portal</title>secret portal");
  {
    std::lock_guard lock(app_->mu);
    app_->protectedLocalOrigin = portal.url("");
  }
  page.put("fetches.html", fmt::format(R"(<title>start</title><script>
fetch('{}').then(() => document.title = 'reached', () => document.title = 'blocked');
</script>)",
                                       portal.url("/index.html")));
  page.put("frames.html", fmt::format("<title>framing</title><iframe src='{}' "
                                      "onload=\"document.title='framed'\"></iframe>",
                                      portal.url("/index.html")));

  // A direct navigation never reaches the page.
  auto direct = run({{"action", "local_browser_navigate"}, {"url", portal.url("/index.html")}});
  EXPECT_EQ(direct, (nlohmann::json{{"ok", false},
                                    {"error", "url_not_allowed"},
                                    {"code", "url_not_allowed"},
                                    {"detail",
                                     "The agent's browser opens web pages, and files only inside "
                                     "the shared folders (and never a shielded one). Use "
                                     "read_file for anything else."}}));

  // A page's own request to the portal fails in the browser.
  auto nav = run({{"action", "local_browser_navigate"}, {"url", page.url("/fetches.html")}});
  ASSERT_EQ(nav["ok"], true) << nav.dump();
  std::string title;
  for (int i = 0; i < 100 && title != "blocked" && title != "reached"; i++) {
    std::this_thread::sleep_for(100ms);
    title = run({{"action", "local_browser_status"}})["title"];
  }
  EXPECT_EQ(title, "blocked");

  // A page framing a portal that was not protected when it loaded (the local runtime
  // started later) can be neither shown by status nor read from then on.
  {
    std::lock_guard lock(app_->mu);
    app_->protectedLocalOrigin.clear();
  }
  nav = run({{"action", "local_browser_navigate"}, {"url", page.url("/frames.html")}});
  ASSERT_EQ(nav["ok"], true) << nav.dump();
  for (int i = 0; i < 100 && run({{"action", "local_browser_status"}})["title"] != "framed"; i++) {
    std::this_thread::sleep_for(100ms);
  }
  {
    std::lock_guard lock(app_->mu);
    app_->protectedLocalOrigin = portal.url("");
  }
  const nlohmann::json refused = {{"error", "Agents cannot see or control the Nimbrook interface."},
                                  {"code", "nimbrook_interface_protected"}};
  auto withGrant = refused;
  withGrant["browser_control_granted"] = true;
  EXPECT_EQ(run({{"action", "local_browser_status"}}), withGrant);
  auto read = run({{"action", "local_browser_read_page"}});
  EXPECT_EQ(read["code"], "browser_disconnected");
  EXPECT_EQ(read["detail"], "Agents cannot see or control the Nimbrook interface.");
  // Navigating away is refused too: the page is checked before each step.
  EXPECT_EQ(run({{"action", "local_browser_navigate"}, {"url", "about:blank"}}), refused);
}

TEST_F(AgentBrowserTest, GivesEachAgentItsOwnTabs) {
  auto scoutA = agent("scout", "c1");
  auto nav = run({{"action", "local_browser_navigate"},
                  {"url", dataPage("<title>scout</title>scout page")},
                  {"requester", scoutA}});
  ASSERT_EQ(nav["ok"], true) << nav.dump();
  const std::string scoutTab = nav["tab_id"];
  auto other = run({{"action", "local_browser_navigate"},
                    {"url", dataPage("<title>other</title>other page")},
                    {"requester", agent("other", "c9")}});
  ASSERT_EQ(other["ok"], true) << other.dump();
  const std::string otherTab = other["tab_id"];
  EXPECT_NE(scoutTab, otherTab);

  // Each conversation acts in its own tab, whatever was current before.
  auto read = run({{"action", "local_browser_read_page"}, {"requester", scoutA}});
  EXPECT_EQ(read["text"], "scout page");
  EXPECT_EQ(read["tab_id"], scoutTab);

  // Another owner's tab and an unknown one get the same answer.
  const nlohmann::json noSuchTab = {
      {"ok", false},
      {"error", "no_such_tab"},
      {"code", "no_such_tab"},
      {"detail", "No open tab " + otherTab +
                     " of yours. Call user_browser_tabs(action=\"list\") to see your tabs."}};
  EXPECT_EQ(
      run({{"action", "local_browser_read_page"}, {"requester", scoutA}, {"tab_id", otherTab}}),
      noSuchTab);
  auto unknown =
      run({{"action", "local_browser_read_page"}, {"requester", scoutA}, {"tab_id", "T0"}});
  EXPECT_EQ(unknown["detail"],
            "No open tab T0 of yours. Call user_browser_tabs(action=\"list\") to see your tabs.");

  // A new conversation of an agent whose current tab is another owner's has no tab to read.
  EXPECT_EQ(
      run({{"action", "local_browser_read_page"}, {"requester", agent("other", "c10")}})["code"],
      "no_tab");

  // The person closes scout's tab in the browser: the next command notices and opens anew.
  closeBehindTheProgramsBack(scoutTab);
  auto again = run({{"action", "local_browser_navigate"},
                    {"url", dataPage("<title>back</title>back again")},
                    {"requester", scoutA}});
  ASSERT_EQ(again["ok"], true) << again.dump();
  EXPECT_NE(again["tab_id"], scoutTab);
  EXPECT_EQ(controller().tabsOf("scout"), std::vector<std::string>{again["tab_id"]});
  EXPECT_EQ(run({{"action", "local_browser_read_page"}, {"requester", scoutA}})["text"],
            "back again");
}

TEST_F(AgentBrowserTest, StopsAnOwnerAtTwentyTabs) {
  for (int i = 0; i < kTabLimit; i++) {
    auto nav = run({{"action", "local_browser_navigate"},
                    {"url", "about:blank"},
                    {"requester", agent("busy", fmt::format("c{}", i))}});
    ASSERT_EQ(nav["ok"], true) << i << nav.dump();
  }
  EXPECT_EQ(run({{"action", "local_browser_navigate"},
                 {"url", "about:blank"},
                 {"requester", agent("busy", "c-new")}}),
            tabLimitResult());
  EXPECT_EQ(controller().tabsOf("busy").size(), size_t{kTabLimit});
  // Another agent still gets a tab.
  EXPECT_EQ(run({{"action", "local_browser_navigate"},
                 {"url", "about:blank"},
                 {"requester", agent("calm", "c1")}})["ok"],
            true);
}

TEST_F(AgentBrowserTest, LaunchesAgainAfterTheBrowserDiesAndLeavesNothingBehind) {
  ASSERT_EQ(run({{"action", "local_browser_navigate"}, {"url", "about:blank"}})["ok"], true);
  const pid_t first = controller().browserPid();
  ASSERT_GT(first, 0);
  ::kill(first, SIGKILL);
  auto nav =
      run({{"action", "local_browser_navigate"}, {"url", dataPage("<title>t</title>fresh")}});
  ASSERT_EQ(nav["ok"], true) << nav.dump();
  const pid_t second = controller().browserPid();
  EXPECT_NE(second, first);

  // Without any browser grant the next command closes the browser first.
  app_->overrides->revoke("browser_control");
  auto status = run({{"action", "local_browser_status"}});
  EXPECT_EQ(status, (nlohmann::json{{"ok", true},
                                    {"active", false},
                                    {"chrome_busy", false},
                                    {"browser_control_granted", false}}));
  EXPECT_FALSE(base::testing::processAlive(second));
  EXPECT_EQ(profileHolders(profile_), std::vector<pid_t>{});
}

TEST_F(AgentBrowserTest, TypesKeysAndTextAndRunsScriptsOnlyWithTheirGrant) {
  const nlohmann::json scout = agent("scout", "c1");
  auto nav = run({{"action", "local_browser_navigate"},
                  {"requester", scout},
                  {"url", dataPage(R"(<title>keys</title><input id="f"><script>
window.seen = [];
document.addEventListener('keydown', e => seen.push(e.key + '/' + e.code + '/' + (e.shiftKey ? 'S' : '')));
document.getElementById('f').focus();
</script>)")}});
  ASSERT_EQ(nav["ok"], true) << nav.dump();
  const std::string tab = nav["tab_id"];

  // Scripts need their own grant, and control alone does not give it.
  EXPECT_EQ(run({{"action", "local_browser_inject_js"}, {"js", "1+1"}})["code"],
            "browser_js_not_granted");
  app_->overrides->grant("browser_js", clock_.now() + 1h, 3600);
  auto js = [&](const std::string& expression) {
    return run({{"action", "local_browser_inject_js"}, {"js", expression}});
  };
  EXPECT_EQ(js("1+1"), (nlohmann::json{{"ok", true}, {"result", "2"}}));
  EXPECT_EQ(js("document.title")["result"], "keys");
  EXPECT_EQ(js("var x = 1")["code"], "js_error");
  EXPECT_EQ(run({{"action", "local_browser_inject_js"}})["detail"], "inject_js requires 'js'");

  const struct {
    std::string name;
    nlohmann::json cmd;
    std::string value;  // the field's value afterwards
    std::string seen;   // the key-down events, "key/code/shift"
  } cases[] = {
      {"named key", {{"action", "local_browser_key"}, {"key", "Enter"}}, "", R"(["Enter/Enter/"])"},
      {"lower-case name types letters",
       {{"action", "local_browser_key"}, {"key", "tab"}},
       "tab",
       R"(["t/KeyT/","a/KeyA/","b/KeyB/"])"},
      {"capital with shift",
       {{"action", "local_browser_key"}, {"key", "A?"}},
       "A?",
       R"(["A/KeyA/S","?/Slash/S"])"},
      {"line feed presses enter",
       {{"action", "local_browser_key"}, {"key", "a\nb"}},
       "ab",
       R"(["a/KeyA/","Enter/Enter/","b/KeyB/"])"},
      {"arrow then typing",
       {{"action", "local_browser_key"}, {"key", "xŷz"}},
       "xzy",
       R"(["x/KeyX/","y/KeyY/","ArrowLeft/ArrowLeft/","z/KeyZ/"])"},
      {"outside the layout",
       {{"action", "local_browser_key"}, {"key", "é"}},
       "é",
       R"(["Unidentified//"])"},
      {"control character",
       {{"action", "local_browser_key"}, {"key", "\x01"}},
       "",
       R"(["Unidentified//"])"},
      {"invalid bytes",
       {{"action", "local_browser_key"}, {"key", std::string("\xff")}},
       "\uFFFD",
       R"(["Unidentified//"])"},
      {"text in one input", {{"action", "local_browser_type"}, {"text", "héllo"}}, "héllo", "[]"},
      {"no text", {{"action", "local_browser_type"}}, "", "[]"},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(js("(f.value = '', seen.length = 0, 'ready')")["result"], "ready");
    nlohmann::json cmd = c.cmd;
    cmd["requester"] = scout;
    auto reply = run(cmd);
    EXPECT_EQ(reply, (nlohmann::json{{"ok", true}, {"tab_id", tab}})) << c.name;
    EXPECT_EQ(js("f.value")["result"], c.value) << c.name;
    EXPECT_EQ(js("JSON.stringify(seen)")["result"], c.seen) << c.name;
  }

  // Refused before anything is typed.
  EXPECT_EQ(js("(f.value = '', 'ready')")["result"], "ready");
  for (const nlohmann::json& bad : {nlohmann::json(""), nlohmann::json(5)}) {
    EXPECT_EQ(run({{"action", "local_browser_key"}, {"key", bad}, {"requester", scout}}),
              (nlohmann::json{{"ok", false},
                              {"error", "bad_request"},
                              {"code", "bad_request"},
                              {"detail", "key requires 'key'"}}));
  }
  auto foreign = run({{"action", "local_browser_key"},
                      {"key", "q"},
                      {"tab_id", tab},
                      {"requester", agent("other", "c2")}});
  EXPECT_EQ(foreign["code"], "no_such_tab");
  auto gone = run({{"action", "local_browser_type"},
                   {"text", "q"},
                   {"tab_id", "T-none"},
                   {"requester", scout}});
  EXPECT_EQ(gone["code"], "tab_closed");
  EXPECT_EQ(gone["tab_id"], "T-none");
  EXPECT_EQ(js("f.value")["result"], "");
}

TEST_F(AgentBrowserTest, ScrollsAndChoosesOptions) {
  auto nav = run({{"action", "local_browser_navigate"},
                  {"url", dataPage(R"html(<title>scroll</title><body style="margin:0">
<div style="height:5000px">top</div><p id="far">far</p><div style="height:5000px"></div>
<select id="s" oninput="log.push('input:' + this.value)" onchange="log.push('change:' + this.value)">
<option value="z">first</option><option value="">none</option><option value="a" disabled>A1</option>
<option value="a">A2</option><option value="b" disabled>B</option></select>
<select id="off" disabled><option value="x">X</option></select><input id="plain">
<script>window.log = [];
addEventListener('wheel', e => log.push('wheel:' + e.clientX + ',' + e.clientY + ',' + e.deltaY));
</script>)html")}});
  ASSERT_EQ(nav["ok"], true) << nav.dump();
  app_->overrides->grant("browser_js", clock_.now() + 1h, 3600);
  auto js = [&](const std::string& expression) {
    return run({{"action", "local_browser_inject_js"}, {"js", expression}})["result"];
  };
  const nlohmann::json ok = {{"ok", true}};
  const auto scroll = [&](nlohmann::json cmd) {
    cmd["action"] = "local_browser_scroll";
    return run(cmd);
  };

  EXPECT_EQ(scroll({{"to", "bottom"}}), ok);
  EXPECT_GT(std::stoi(js("scrollY").get<std::string>()), 5000);
  EXPECT_EQ(scroll({{"to", "top"}, {"selector", "#far"}}), ok);
  EXPECT_EQ(js("scrollY"), "0");
  EXPECT_EQ(scroll({{"selector", "#far"}}), ok);
  EXPECT_EQ(js("Math.abs(far.getBoundingClientRect().top + 10 - innerHeight / 2) < 30"), "true");
  EXPECT_EQ(scroll({{"to", "middle"}}),
            (nlohmann::json{{"ok", false},
                            {"error", "bad_request"},
                            {"code", "bad_request"},
                            {"detail", "scroll to must be top or bottom"}}));
  EXPECT_EQ(scroll({{"selector", "#nothing"}}),
            (nlohmann::json{{"ok", false},
                            {"error", "not_found"},
                            {"code", "not_found"},
                            {"detail", "scroll selector did not match"}}));
  EXPECT_EQ(scroll({{"selector", "#["}})["code"], "browser_disconnected");
  ASSERT_EQ(js("(log.length = 0, 'ready')"), "ready");
  EXPECT_EQ(scroll({{"x", 0}, {"y", 120}, {"delta_y", 40}}), ok);
  EXPECT_EQ(scroll({{"delta_y", 40}}), ok);
  EXPECT_EQ(scroll(nlohmann::json::object()), ok);
  for (int i = 0; i < 100 && js("log.length") != "3"; i++) std::this_thread::sleep_for(50ms);
  EXPECT_EQ(js("JSON.stringify(log)"),
            R"(["wheel:0,120,40","wheel:400,300,40","wheel:400,300,0"])");

  const struct {
    nlohmann::json cmd;
    nlohmann::json want;
    std::string log;
  } selects[] = {
      {{{"selector", "#s"}, {"value", "a"}},
       {{"ok", true}, {"value", "a"}},
       R"(["input:a","change:a"])"},
      {{{"selector", "#s"}, {"value", ""}},
       {{"ok", true}, {"value", ""}},
       R"(["input:","change:"])"},
      {{{"selector", "#s"}, {"value", "b"}}, {{"ok", false}, {"code", "option_not_found"}}, "[]"},
      {{{"selector", "#off"}, {"value", "x"}}, {{"ok", false}, {"code", "not_editable"}}, "[]"},
      {{{"selector", "#plain"}, {"value", "x"}},
       {{"ok", false}, {"code", "select_not_found"}},
       "[]"},
      {{{"selector", "#none"}, {"value", "x"}},
       {{"ok", false}, {"code", "select_not_found"}},
       "[]"},
      {{{"selector", "#s"}},
       {{"ok", false},
        {"error", "bad_request"},
        {"code", "bad_request"},
        {"detail", "select requires selector and value"}},
       "[]"},
      {{{"selector", 5}, {"value", "a"}},
       {{"ok", false},
        {"error", "bad_request"},
        {"code", "bad_request"},
        {"detail", "select requires selector and value"}},
       "[]"},
  };
  for (const auto& c : selects) {
    ASSERT_EQ(js("(log.length = 0, 'ready')"), "ready");
    nlohmann::json cmd = c.cmd;
    cmd["action"] = "local_browser_select";
    EXPECT_EQ(run(cmd), c.want) << c.cmd.dump();
    EXPECT_EQ(js("JSON.stringify(log)"), c.log) << c.cmd.dump();
  }
  EXPECT_EQ(js("s.selectedIndex"), "1");  // the enabled "a" was chosen over the disabled one before
}

nlohmann::json grouped(const std::string& conversation,
                       const std::string& topic, const std::string& title) {
  nlohmann::json group = {{"conversation_id", conversation}};
  if (!topic.empty()) group["topic_id"] = topic;
  if (!title.empty()) group["title"] = title;
  return group;
}

// A session of its own with the tab helper's worker, talking to it the way a
// person's extension page would: what the browser really shows.
class BrowserSide {
 public:
  explicit BrowserSide(const TabPtr& root) {
    EXPECT_TRUE(root) << "no browser session";
    if (!root) return;
    for (int i = 0; i < 100 && !worker_; i++) {
      auto targets = root->client->call("Target.getTargets", nlohmann::json::object(), {}, 5s);
      for (const auto& info : targets ? (*targets)["targetInfos"] : nlohmann::json::array()) {
        if (info["type"] == "service_worker" &&
            info["url"].get<std::string>().ends_with("/sw.js")) {
          if (auto w = attachWorkerContext(root, info["targetId"], 5s)) worker_ = *w;
        }
      }
      if (!worker_) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(worker_) << "no tab helper worker";
  }
  ~BrowserSide() {
    if (worker_) worker_->cancel();
  }
  // Runs an async function body in the worker and answers its value.
  nlohmann::json run(const std::string& body) {
    if (!worker_) return nullptr;
    auto ctx = base::withTimeout(worker_->ctx, 10s, base::Clock::real());
    auto value = evaluateInPage(*worker_, *ctx.context, "(async () => {" + body + "})()", false,
                                true);
    EXPECT_TRUE(value.has_value()) << (value ? "" : value.error().message());
    return value ? *value : nlohmann::json();
  }
  // The tab behind a DevTools target: {"active", "groupId", "title", "color"}.
  nlohmann::json tab(const std::string& targetId) {
    return run(fmt::format(R"(
      const entry = (await chrome.debugger.getTargets()).find(t => t.id === {});
      const tab = await chrome.tabs.get(entry.tabId);
      const g = tab.groupId >= 0 ? await chrome.tabGroups.get(tab.groupId) : null;
      return {{active: tab.active, groupId: tab.groupId, title: g ? g.title : null,
              color: g ? g.color : null}};)",
                           nlohmann::json(targetId).dump()));
  }

 private:
  TabPtr worker_;
};

TEST_F(AgentBrowserTest, TabHelperFilesTabsIntoGroupsByTopicAndShowsThem) {
  // Written beside the profile, private, as embedded.
  const std::string folder = profile_ + "-tab-helper";
  auto first = run({{"action", "local_browser_navigate"},
                    {"url", dataPage("<title>a</title>a")},
                    {"requester", agent("scout", "c0")},
                    {"tab_group", grouped("c0", "abc", "Trip")}});
  ASSERT_EQ(first["ok"], true) << first.dump();
  EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
  for (const char* name : {"manifest.json", "sw.js"}) {
    std::ifstream in(folder + "/" + name);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, *base::embeddedFile(std::string("browser_helper/") + name)) << name;
    EXPECT_EQ(std::filesystem::status(folder + "/" + name).permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }

  // A second conversation of the same topic joins the group; another conversation
  // without a topic gets its own, coloured by its key.
  auto second = run({{"action", "local_browser_navigate"},
                     {"url", dataPage("<title>b</title>b")},
                     {"requester", agent("scout", "c2")},
                     {"tab_group", grouped("c2", "abc", "Trip")}});
  ASSERT_EQ(second["ok"], true) << second.dump();
  auto third = run({{"action", "local_browser_navigate"},
                    {"url", dataPage("<title>c</title>c")},
                    {"requester", agent("scout", "c1")},
                    {"tab_group", grouped("c1", "", "")}});
  ASSERT_EQ(third["ok"], true) << third.dump();

  BrowserSide browser(controller().rootTab());
  auto a = browser.tab(first["tab_id"]), b = browser.tab(second["tab_id"]),
       c = browser.tab(third["tab_id"]);
  EXPECT_GE(a["groupId"], 0) << a.dump();
  EXPECT_EQ(a["groupId"], b["groupId"]);
  EXPECT_EQ(a["title"], "Trip");
  EXPECT_EQ(a["color"], "orange");
  EXPECT_NE(c["groupId"], a["groupId"]);
  EXPECT_EQ(c["title"], "Nimbrook");  // a group without a title
  EXPECT_EQ(c["color"], "purple");    // the key "conversation:c1"
  // The acting tab is the selected one of its window.
  EXPECT_EQ(c["active"], true);
  EXPECT_EQ(browser.tab(first["tab_id"])["active"], false);
  ASSERT_EQ(run({{"action", "local_browser_read_page"},
                 {"requester", agent("scout", "c0")},
                 {"tab_group", grouped("c0", "abc", "Trip")}})["text"],
            "a");
  EXPECT_EQ(browser.tab(first["tab_id"])["active"], true);

  // The person dissolves the topic's group: the next tab of the topic gets a new
  // group with the title and colour again.
  browser.run("const tabs = await chrome.tabs.query({groupId: " + a["groupId"].dump() +
              "}); await chrome.tabs.ungroup(tabs.map(t => t.id)); return 0;");
  auto fourth = run({{"action", "local_browser_navigate"},
                     {"url", dataPage("<title>d</title>d")},
                     {"requester", agent("scout", "c3")},
                     {"tab_group", grouped("c3", "abc", "Trip")}});
  ASSERT_EQ(fourth["ok"], true) << fourth.dump();
  auto d = browser.tab(fourth["tab_id"]);
  EXPECT_GE(d["groupId"], 0);
  EXPECT_NE(d["groupId"], a["groupId"]);
  EXPECT_EQ(d["title"], "Trip");
  EXPECT_EQ(d["color"], "orange");

  // A group the person made with a conversation's title is joined as it is.
  const auto own = browser.run(R"(
    const tab = await chrome.tabs.create({url: 'about:blank', active: false});
    const id = await chrome.tabs.group({tabIds: [tab.id]});
    await chrome.tabGroups.update(id, {title: 'Errands', color: 'green'});
    return id;)");
  auto fifth = run({{"action", "local_browser_navigate"},
                    {"url", dataPage("<title>e</title>e")},
                    {"requester", agent("scout", "c4")},
                    {"tab_group", grouped("c4", "xyz", "Errands")}});
  ASSERT_EQ(fifth["ok"], true) << fifth.dump();
  auto e = browser.tab(fifth["tab_id"]);
  EXPECT_EQ(e["groupId"], own);
  EXPECT_EQ(e["title"], "Errands");
  EXPECT_EQ(e["color"], "green");

  // The worker's own answers: filing a tab already in its group keeps it where it
  // is; an unknown target is filed nowhere and shown as nothing; an open without a
  // group gives an ungrouped blank tab.
  const std::string group = fmt::format(R"({{"groupKey":"topic:abc","title":"Trip","groupId":{}}})",
                                        d["groupId"].dump());
  const std::string fourthId = nlohmann::json(fourth["tab_id"]).dump();
  auto where = [&] {
    return browser.run(
        "const e = (await chrome.debugger.getTargets()).find(t => t.id === " + fourthId +
        "); const t = await chrome.tabs.get(e.tabId); return [t.index, t.groupId];");
  };
  const auto before = where();
  EXPECT_EQ(browser.run("return await self.nimbrook.file(" + fourthId + ", " + group + ");"),
            (nlohmann::json{{"groupId", d["groupId"]}}));
  EXPECT_EQ(where(), before);
  EXPECT_EQ(browser.run("return await self.nimbrook.file('nope', " + group + ");"),
            (nlohmann::json{{"groupId", -1}}));
  EXPECT_EQ(browser.run("return await self.nimbrook.show('nope');"), nlohmann::json::object());
  auto loose = browser.run("return await self.nimbrook.open(null);");
  EXPECT_EQ(loose["groupId"], -1);
  ASSERT_TRUE(loose["targetId"].is_string());
  EXPECT_EQ(browser.tab(loose["targetId"])["groupId"], -1);

  // A conversation without a group gets a tab outside every group.
  auto plain = run({{"action", "local_browser_navigate"},
                    {"url", dataPage("<title>f</title>f")},
                    {"requester", agent("scout", "c5")}});
  ASSERT_EQ(plain["ok"], true) << plain.dump();
  EXPECT_EQ(browser.tab(plain["tab_id"])["groupId"], -1);
}

TEST_F(AgentBrowserTest, ListsOpensSelectsAndClosesTabs) {
  const auto scout = agent("scout", "c1");
  const std::string hintText =
      "These are YOUR tabs in the computer browser (limit 20). Navigating replaces the page in "
      "the active tab: to keep a page you will come back to, open the next one with "
      "user_browser_tabs(action=\"new\", url=...). After each step decide whether you still need "
      "each tab, and close the ones you don't with user_browser_tabs(action=\"close\", "
      "tab_id=...).";
  // Listing needs no grant and no browser.
  app_->overrides->revoke("browser_control");
  EXPECT_EQ(run({{"action", "local_browser_tabs"}, {"requester", scout}}),
            (nlohmann::json{{"ok", true},
                            {"tabs", nlohmann::json::array()},
                            {"tab_count", 0},
                            {"tab_limit", 20},
                            {"tabs_hint", hintText}}));
  EXPECT_FALSE(controller().open());
  app_->overrides->grant("browser_control", clock_.now() + 1h, 3600);

  const struct {
    nlohmann::json cmd;
    std::string code, detail;
  } refusals[] = {
      {{{"tabs_action", "move"}},
       "bad_request",
       "tabs action must be list, new, select or close, not move"},
      {{{"tabs_action", " CLOSE "}}, "tab_id_required",
       "Pass tab_id= the tab to close (see action=\"list\")."},
      {{{"tabs_action", "select"}, {"tab_id", "  "}}, "tab_id_required",
       "Pass tab_id= the tab to switch to (see action=\"list\")."},
  };
  for (const auto& r : refusals) {
    auto cmd = r.cmd;
    cmd["action"] = "local_browser_tabs";
    EXPECT_EQ(run(cmd), browserRefusal(r.code, r.detail)) << cmd.dump();
  }

  // "new" takes over the browser's blank first page.
  auto opened = run({{"action", "local_browser_tabs"}, {"tabs_action", " NEW "}, {"requester", scout}});
  ASSERT_EQ(opened["ok"], true) << opened.dump();
  const std::string rootTab = opened["tab_id"];
  EXPECT_EQ(opened["tab_count"], 1);
  EXPECT_EQ(opened["tabs"][0]["tab_id"], rootTab);
  EXPECT_EQ(opened["tabs"][0]["url"], "about:blank");
  EXPECT_FALSE(opened.contains("url"));

  auto nav = run({{"action", "local_browser_navigate"},
                  {"url", dataPage("<title>one</title>1")},
                  {"requester", scout}});
  ASSERT_EQ(nav["ok"], true) << nav.dump();
  EXPECT_EQ(nav["tab_id"], rootTab);

  // "new" with an address answers as navigate does, in a new tab.
  auto second = run({{"action", "local_browser_tabs"},
                     {"tabs_action", "new"},
                     {"url", dataPage("<title>two</title>2")},
                     {"requester", scout}});
  ASSERT_EQ(second["ok"], true) << second.dump();
  const std::string secondTab = second["tab_id"];
  EXPECT_NE(secondTab, rootTab);
  EXPECT_EQ(second["title"], "two");
  EXPECT_EQ(second["tab_count"], 2);

  // Another conversation of the same agent, and another agent.
  auto third = run({{"action", "local_browser_tabs"},
                    {"tabs_action", "new"},
                    {"url", dataPage("<title>three</title>3")},
                    {"requester", agent("scout", "c2")}});
  ASSERT_EQ(third["ok"], true) << third.dump();
  const std::string thirdTab = third["tab_id"];
  auto foreign = run({{"action", "local_browser_navigate"},
                      {"url", dataPage("<title>x</title>x")},
                      {"requester", agent("other", "o1")}});
  ASSERT_EQ(foreign["ok"], true) << foreign.dump();
  const std::string foreignTab = foreign["tab_id"];

  auto list = run({{"action", "local_browser_tabs"}, {"requester", scout}});
  ASSERT_EQ(list["tab_count"], 3) << list.dump();
  std::vector<std::string> order;
  for (const auto& row : list["tabs"]) order.push_back(row["tab_id"]);
  EXPECT_EQ(order, (std::vector<std::string>{rootTab, secondTab, thirdTab}));
  const auto& row = list["tabs"][0];
  EXPECT_EQ(row["surface"], "computer");
  EXPECT_EQ(row["title"], "one");
  EXPECT_EQ(row["active"], false);
  EXPECT_EQ(row["chat"], "this");
  EXPECT_EQ(row["history"], (nlohmann::json{"about:blank", dataPage("<title>one</title>1")}));
  EXPECT_EQ(list["tabs"][1]["active"], true);
  EXPECT_EQ(list["tabs"][2]["chat"], "other");
  EXPECT_EQ(row["restored"], false);
  EXPECT_TRUE(std::regex_match(row["opened_at"].get<std::string>(),
                               std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")));
  EXPECT_GE(row["idle_s"], 0);

  // Selecting another conversation's tab makes it this conversation's tab and
  // answers its status; another agent's tab is no tab of ours.
  auto selected = run({{"action", "local_browser_tabs"},
                       {"tabs_action", "select"},
                       {"tab_id", thirdTab},
                       {"requester", scout}});
  ASSERT_EQ(selected["ok"], true) << selected.dump();
  EXPECT_EQ(selected["tab_id"], thirdTab);
  EXPECT_EQ(selected["title"], "three");
  EXPECT_EQ(run({{"action", "local_browser_read_page"}, {"requester", scout}})["text"], "3");
  const auto noSuch = [](const std::string& id) {
    return browserRefusal("no_such_tab", "No open tab " + id +
                                             " of yours. Call user_browser_tabs(action=\"list\") "
                                             "to see your tabs.");
  };
  EXPECT_EQ(run({{"action", "local_browser_tabs"},
                 {"tabs_action", "select"},
                 {"tab_id", foreignTab},
                 {"requester", scout}}),
            noSuch(foreignTab));

  // The status of one tab, and of a conversation with no tab while another
  // agent's page is current: nothing of that page shows.
  auto one = run({{"action", "local_browser_status"}, {"tab_id", secondTab}, {"requester", scout}});
  EXPECT_EQ(one["ok"], true);
  EXPECT_EQ(one["active"], true);
  EXPECT_EQ(one["title"], "two");
  EXPECT_EQ(one["tab_id"], secondTab);
  EXPECT_EQ(one["tab_count"], 3);
  EXPECT_EQ(run({{"action", "local_browser_read_page"}, {"requester", agent("other", "o1")}})["text"],
            "x");
  auto idle = run({{"action", "local_browser_status"}, {"requester", agent("scout", "c9")}});
  EXPECT_EQ(idle["active"], false) << idle.dump();
  EXPECT_FALSE(idle.contains("url"));
  EXPECT_EQ(idle["tab_count"], 3);

  // Closing the current tab moves the current tab to the conversation's most
  // recently used other one.
  ASSERT_EQ(run({{"action", "local_browser_read_page"}, {"requester", scout}})["text"], "3");
  auto closed = run({{"action", "local_browser_tabs"},
                     {"tabs_action", "close"},
                     {"tab_id", thirdTab},
                     {"requester", scout}});
  ASSERT_EQ(closed["ok"], true) << closed.dump();
  EXPECT_EQ(closed["tab_count"], 2);
  EXPECT_EQ(controller().currentTabID(*readTabHint({{"requester", scout}})), secondTab);
  EXPECT_EQ(run({{"action", "local_browser_read_page"}, {"requester", scout}})["text"], "2");

  // Closing the first page turns it blank and retires it.
  closed = run({{"action", "local_browser_tabs"},
                {"tabs_action", "close"},
                {"tab_id", rootTab},
                {"requester", scout}});
  ASSERT_EQ(closed["tab_count"], 1) << closed.dump();
  // The page stays open and turns blank (the blank page commits a moment later).
  std::string rootURL = "gone";
  for (int i = 0; i < 100 && rootURL != "about:blank"; i++) {
    if (i > 0) std::this_thread::sleep_for(50ms);
    const auto pages = pagesOfTheBrowser();
    rootURL = pages.contains(rootTab) ? pages.at(rootTab) : "gone";
  }
  EXPECT_EQ(rootURL, "about:blank");
  Json retired = browserRefusal(
      "tab_closed", "That tab is closed. List your tabs and capture the current page again.");
  retired["tab_id"] = rootTab;
  for (const char* sub : {"close", "select"}) {
    EXPECT_EQ(run({{"action", "local_browser_tabs"},
                   {"tabs_action", sub},
                   {"tab_id", rootTab},
                   {"requester", scout}}),
              retired)
        << sub;
  }
  auto status = run({{"action", "local_browser_status"}, {"tab_id", rootTab}, {"requester", scout}});
  retired["browser_control_granted"] = true;
  EXPECT_EQ(status, retired);

  // A tab the person closed in the browser is no tab of ours any more.
  closeBehindTheProgramsBack(secondTab);
  EXPECT_EQ(run({{"action", "local_browser_status"}, {"tab_id", secondTab}, {"requester", scout}})["code"],
            "no_such_tab");
  EXPECT_EQ(run({{"action", "local_browser_tabs"},
                 {"tabs_action", "close"},
                 {"tab_id", secondTab},
                 {"requester", scout}}),
            noSuch(secondTab));
  EXPECT_EQ(run({{"action", "local_browser_tabs"}, {"requester", scout}})["tab_count"], 0);
}

TEST_F(AgentBrowserTest, NewTabOpensBesideAPageNobodyHolds) {
  // A command without an agent uses the first page without claiming it.
  ASSERT_EQ(run({{"action", "local_browser_navigate"}, {"url", dataPage("<title>p</title>p")}})["ok"],
            true);
  auto opened =
      run({{"action", "local_browser_tabs"}, {"tabs_action", "new"}, {"requester", agent("scout", "c1")}});
  ASSERT_EQ(opened["ok"], true) << opened.dump();
  EXPECT_EQ(opened["tabs"][0]["url"], "about:blank");
  EXPECT_EQ(run({{"action", "local_browser_read_page"}})["text"], "");  // the new tab is current
}

TEST_F(AgentBrowserTest, ParkedTabsShowInTheirOwnersSummaryAndTabsWaitForAWebsiteSession) {
  const nlohmann::json scout = agent("scout", "c1");
  ASSERT_EQ(run({{"action", "local_browser_navigate"}, {"requester", scout},
                 {"url", dataPage("<title>kept</title>kept")}})["ok"],
            true);
  // A website session takes the browser over: the scout's tab waits in the parked list.
  controller().closeParking();
  ASSERT_EQ(controller().parkedCount(), 1u);
  const std::string parkedHint =
      "A website sign-in session replaced the browser and closed your tabs; they reopen with "
      "your next browser action.";
  auto list = [&](const nlohmann::json& who) {
    return run({{"action", "local_browser_tabs"}, {"requester", who}});
  };
  auto waiting = list(scout);
  EXPECT_EQ(waiting["tabs_parked"], 1) << waiting.dump();
  EXPECT_EQ(waiting["tabs_parked_hint"], parkedHint);
  EXPECT_FALSE(waiting.contains("tabs_restored_hint"));
  EXPECT_FALSE(list(agent("other", "c2")).contains("tabs_parked"));

  // While the website session is bound, every tab command but the list is refused.
  controller().website = std::make_shared<website::websiteState>();
  controller().website->SessionID = "ws-1";
  const nlohmann::json held = {
      {"ok", false},
      {"error", "website_protected"},
      {"code", "website_protected"},
      {"detail", "A website session holds this browser; finish it with website_close first."}};
  for (const char* sub : {"new", "close", "select"}) {
    EXPECT_EQ(run({{"action", "local_browser_tabs"}, {"tabs_action", sub}, {"tab_id", "x"},
                   {"requester", scout}}),
              held)
        << sub;
  }
  EXPECT_EQ(list(scout)["tabs_parked"], 1);
  EXPECT_EQ(controller().parkedCount(), 1u);

  // Once it is over, the next command, here another agent's, reopens the tab; it
  // stays marked restored until the scout uses it.
  controller().website.reset();
  (void)run({{"action", "local_browser_read_page"}, {"requester", agent("other", "c2")}});
  EXPECT_EQ(controller().parkedCount(), 0u);
  auto restored = list(scout);
  EXPECT_FALSE(restored.contains("tabs_parked")) << restored.dump();
  EXPECT_EQ(restored["tab_count"], 1) << restored.dump();
  EXPECT_TRUE(restored.contains("tabs_restored_hint"));
}

// A tab command reopens parked tabs before it picks a tab, so the tab it opens is
// the one the agent's next command reads; a parked grouped tab that takes over the
// browser's blank first page is filed into its Chrome group.
TEST_F(AgentBrowserTest, ParkedTabsComeBackBeforeATabCommandAndIntoTheirGroup) {
  const nlohmann::json scout = agent("scout", "c1");
  const nlohmann::json group = grouped("c1", "trip", "Trip");
  ASSERT_EQ(run({{"action", "local_browser_navigate"}, {"requester", scout}, {"tab_group", group},
                 {"url", dataPage("<title>parked</title>parked page")}})["ok"],
            true);
  controller().closeParking();
  ASSERT_EQ(controller().parkedCount(), 1u);

  auto fresh = run({{"action", "local_browser_tabs"}, {"tabs_action", "new"}, {"requester", scout},
                    {"tab_group", group}, {"url", dataPage("<title>fresh</title>fresh page")}});
  ASSERT_EQ(fresh["ok"], true) << fresh.dump();
  EXPECT_EQ(controller().parkedCount(), 0u);
  auto read = run({{"action", "local_browser_read_page"}, {"requester", scout}, {"tab_group", group}});
  ASSERT_EQ(read["ok"], true) << read.dump();
  EXPECT_EQ(read["text"], "fresh page");
  EXPECT_EQ(read["tab_id"], fresh["tab_id"]);

  auto list = run({{"action", "local_browser_tabs"}, {"requester", scout}});
  ASSERT_EQ(list["tab_count"], 2) << list.dump();
  std::string restoredID;
  for (const auto& row : list["tabs"]) {
    if (row["restored"] == true) restoredID = row["tab_id"];
  }
  ASSERT_FALSE(restoredID.empty()) << list.dump();
  BrowserSide browser(controller().rootTab());
  auto restored = browser.tab(restoredID);
  EXPECT_GE(restored["groupId"], 0) << restored.dump();
  EXPECT_EQ(restored["title"], "Trip");
  EXPECT_EQ(restored["groupId"], browser.tab(fresh["tab_id"])["groupId"]);
}

// While a website session holds the browser nobody's command claims or moves its
// tab: another agent's navigate claims nothing, and an input naming an agent's tab
// leaves the website's tab current.
TEST_F(AgentBrowserTest, AWebsiteSessionKeepsItsTabFromEveryAgent) {
  const nlohmann::json scout = agent("scout", "c1"), other = agent("other", "c2");
  auto mine = run({{"action", "local_browser_navigate"}, {"requester", scout},
                   {"url", dataPage("<title>s</title><input autofocus>")}});
  ASSERT_EQ(mine["ok"], true) << mine.dump();
  const TabPtr websiteTab = controller().websiteOwnTab(controller().currentTab());
  ASSERT_NE(targetIDOf(websiteTab), mine["tab_id"]);
  controller().website = std::make_shared<website::websiteState>();
  controller().website->SessionID = "ws-1";

  auto nav = run({{"action", "local_browser_navigate"}, {"requester", other},
                  {"url", dataPage("<title>o</title>o")}});
  ASSERT_EQ(nav["ok"], true) << nav.dump();
  EXPECT_EQ(nav["tab_count"], 0) << nav.dump();
  EXPECT_EQ(targetIDOf(controller().currentTab()), targetIDOf(websiteTab));

  auto key = run({{"action", "local_browser_key"}, {"requester", scout}, {"key", "a"},
                  {"tab_id", mine["tab_id"]}});
  ASSERT_EQ(key["ok"], true) << key.dump();
  EXPECT_EQ(targetIDOf(controller().currentTab()), targetIDOf(websiteTab));
  controller().website.reset();
}

// A browser whose grants ended is closed even when the protection marker refuses
// the command.
TEST_F(AgentBrowserTest, ClosesTheBrowserOfEndedGrantsBeforeTheMarkerRefuses) {
  ASSERT_EQ(run({{"action", "local_browser_navigate"}, {"url", dataPage("<title>t</title>t")}})["ok"],
            true);
  ASSERT_NE(controller().currentTab(), nullptr);
  ASSERT_TRUE(website::websiteMarkProtected(website::websiteMarkerPath(profile_), "T1"));
  app_->overrides->revoke("browser_control");
  auto reply = run({{"action", "local_browser_navigate"}, {"url", "https://a.test/"}});
  EXPECT_EQ(reply["code"], "website_protected") << reply.dump();
  EXPECT_EQ(controller().currentTab(), nullptr) << "the browser was not closed";
}

// How many dark pixels (text) the rows `from` to `to` of an X window hold, read from
// an xwd capture of it; -1 when the capture is unreadable.
long darkPixelsInRows(const std::string& xwd, int from, int to) {
  const std::string d = base::fileContents(xwd);
  if (d.size() < 100) return -1;
  auto field = [&](int i) {
    const auto* p = reinterpret_cast<const unsigned char*>(d.data()) + 4 * i;
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
  };
  const uint32_t width = field(4), height = field(5), bitsPerPixel = field(11),
                 bytesPerLine = field(12), colours = field(19);
  const size_t start = field(0) + size_t{colours} * 12;
  if (bitsPerPixel != 32 || start + size_t{bytesPerLine} * height > d.size()) return -1;
  long dark = 0;
  for (int y = from; y < to && y < static_cast<int>(height); y++) {
    for (uint32_t x = 0; x < width; x++) {
      const auto* px = reinterpret_cast<const unsigned char*>(d.data()) + start +
                       size_t{bytesPerLine} * y + 4 * x;
      if (px[0] + px[1] + px[2] < 300) dark++;
    }
  }
  return dark;
}

// A browser with a window shows no warning about its switches (the sign-in address
// it is pointed away with, the sandbox switch as root): the band under its toolbar,
// where Chromium puts that warning, is the page's own white.
TEST_F(AgentBrowserTest, ItsWindowShowsNoWarningAboutItsSwitches) {
  for (const char* tool : {"/usr/bin/xdotool", "/usr/bin/xwd"}) {
    if (::access(tool, X_OK) != 0) GTEST_SKIP() << tool << " is not installed";
  }
  if (!testing_peers::XvfbDisplay::installed()) GTEST_SKIP() << "no Xvfb";
  auto display = testing_peers::XvfbDisplay::start(1280, 800);
  ASSERT_TRUE(display) << display.error().message();
  const char* before = std::getenv("DISPLAY");
  const std::string formerDisplay = before ? before : "";
  base::setEnvForTest("DISPLAY", display->name().c_str());
  controller().testHeadless = false;
  auto nav = run({{"action", "local_browser_navigate"},
                  {"url", dataPage("<title>plain</title><body style=\"background:#fff\">")}});
  ASSERT_EQ(nav["ok"], true) << nav.dump();

  std::string window;
  for (auto until = std::chrono::steady_clock::now() + 30s;
       window.empty() && std::chrono::steady_clock::now() < until;) {
    base::SpawnOptions search;
    search.argv = {"/usr/bin/xdotool", "search", "--onlyvisible", "--name", "^plain - "};
    search.env = std::vector<std::string>{"DISPLAY=" + display->name()};
    auto found = base::runCapture(search, "", 4096, 4096, 10000ms);
    if (found && !found->out.empty()) window = found->out.substr(0, found->out.find('\n'));
    if (window.empty()) std::this_thread::sleep_for(200ms);
  }
  ASSERT_FALSE(window.empty()) << "no agent browser window";
  // Chromium adds the warning a moment after the window shows.
  std::this_thread::sleep_for(4s);
  const std::string capture = home + "/window.xwd";
  base::SpawnOptions xwd;
  xwd.argv = {"/usr/bin/xwd", "-silent", "-id", window, "-display", display->name(), "-out",
              capture};
  auto shot = base::runCapture(xwd, "", 4096, 4096, 30000ms);
  ASSERT_TRUE(shot && shot->status.exited && shot->status.code == 0);
  // Below the tab strip and the toolbar (about 87 pixels), where the warning would be.
  EXPECT_EQ(darkPixelsInRows(capture, 95, 140), 0);

  controller().Close();
  if (formerDisplay.empty()) {
    base::setEnvForTest("DISPLAY", nullptr);
  } else {
    base::setEnvForTest("DISPLAY", formerDisplay.c_str());
  }
}

// A display variable inherited from a desktop that has ended names no desktop: the
// agent browser runs without a window and serves the agents, where a window on that
// display would end the browser at start.
TEST_F(AgentBrowserTest, RunsWithoutAWindowWhereTheDisplayNamedDoesNotAnswer) {
  const std::string stale = testing_peers::displayNobodyServes();
  ASSERT_FALSE(stale.empty());
  base::ScopedEnv display("DISPLAY", stale);
  base::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  controller().testHeadless = false;
  auto nav = run({{"action", "local_browser_navigate"}, {"url", dataPage("<title>t</title>shown")}});
  ASSERT_EQ(nav["ok"], true) << nav.dump();
  EXPECT_EQ(run({{"action", "local_browser_read_page"}})["text"], "shown");
  const pid_t browser = controller().browserPid();
  ASSERT_GT(browser, 0);
  EXPECT_NE(base::fileContents("/proc/" + std::to_string(browser) + "/cmdline").find("--headless"),
            std::string::npos);
  controller().Close();
}

// The agent's own profile (no test profile folder): what a former run or another
// program left behind.
class AgentProfileTest : public AgentBrowserTest {
 protected:
  void SetUp() override {
    AgentBrowserTest::SetUp();
    if (IsSkipped()) return;
    controller().testProfileDir.clear();
    profile_ = nimbrookBrowserProfileDir();
    ASSERT_EQ(profile_, home + "/.nimbrook/chrome-profile");
    std::filesystem::create_directories(profile_);
  }

  // A headless browser on `profile` started as another program would, with no DevTools
  // port: nothing to reattach to.
  static base::Result<base::Process> startBrowserOn(const std::string& profile) {
    base::SpawnOptions options;
    options.argv = {webhost::kChromiumBinary, "--headless", "--no-first-run",
                    "--user-data-dir=" + profile, "--disable-gpu"};
    if (::geteuid() == 0) options.argv.push_back("--no-sandbox");
    options.argv.push_back("about:blank");
    options.newProcessGroup = true;
    options.killOnParentDeath = true;
    // Its single-instance folder, which it leaves when the test kills it, and the
    // crash reports it keeps under HOME's config folder go with the test's own
    // folders.
    const std::string browserHome = std::filesystem::path(profile).parent_path() / "browser-home";
    std::vector<std::string> env{"TMPDIR=" + profile, "HOME=" + browserHome,
                                 "XDG_CONFIG_HOME=" + browserHome + "/.config"};
    for (char** e = environ; *e != nullptr; e++) {
      const std::string_view entry(*e);
      if (!entry.starts_with("TMPDIR=") && !entry.starts_with("HOME=") &&
          !entry.starts_with("XDG_CONFIG_HOME=")) {
        env.emplace_back(*e);
      }
    }
    options.env = std::move(env);
    return base::Process::spawn(options);
  }
};

// The browser's processes: its keeper's process group.
std::vector<pid_t> groupOf(pid_t member) {
  std::vector<pid_t> pids;
  const pid_t group = ::getpgid(member);
  if (group <= 0) return pids;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (::getpgid(pid) == group) pids.push_back(pid);
  }
  return pids;
}

// The inodes of every TCP socket listening on this machine.
std::set<std::string> listeningSockets() {
  std::set<std::string> inodes;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string sl, local, remote, state, queues, timer, retr, uid, timeout, inode;
      if (fields >> sl >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >>
              inode &&
          state == "0A") {
        inodes.insert(inode);
      }
    }
  }
  return inodes;
}

// What another local user finds, run as nobody: every listening TCP port of the
// machine asked for the DevTools page list (a page titled `title` would be the
// agent's), and the keeper's socket asked for the browser's targets. One JSON line.
constexpr char kOtherUserProbe[] = R"py(
import json, socket, sys, urllib.request
title, sock_path = sys.argv[1], sys.argv[2]
ports = set()
for table in ('/proc/net/tcp', '/proc/net/tcp6'):
    for line in open(table).read().splitlines()[1:]:
        f = line.split()
        if f[3] == '0A':
            ports.add(int(f[1].rsplit(':', 1)[1], 16))
found = []
for port in sorted(ports):
    for host in ('127.0.0.1', '[::1]'):
        try:
            body = urllib.request.urlopen('http://%s:%d/json/list' % (host, port), timeout=2).read()
            if title.encode() in body:
                found.append(port)
        except Exception:
            pass
answer = ''
try:
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    s.settimeout(10)
    s.connect(sock_path)
    s.sendall(b'{"id":1,"method":"Target.getTargets"}\0')
    while True:
        chunk = s.recv(65536)
        if not chunk:
            break
        answer += chunk.decode(errors='replace')
    socket_result = 'answered' if answer else 'closed'
except PermissionError:
    socket_result = 'denied'
except (BrokenPipeError, ConnectionResetError):
    socket_result = 'closed'
except socket.timeout:
    socket_result = 'silent'
except OSError as e:
    socket_result = 'error: %s' % e
print(json.dumps({'ports': len(ports), 'found': found, 'socket': socket_result,
                  'answer': answer[:200]}))
)py";

nlohmann::json probeAsAnotherUser(const std::string& title, const std::string& socket) {
  base::SpawnOptions options;
  options.argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                  "/usr/bin/python3", "-c", kOtherUserProbe, title, socket};
  options.workingDir = "/";
  auto result = base::runCapture(options, "", 1 << 16, 1 << 16, 120000ms);
  EXPECT_TRUE(result) << result.error().message();
  if (!result) return nullptr;
  auto probe = nlohmann::json::parse(result->out, nullptr, false);
  EXPECT_TRUE(probe.is_object()) << result->out << result->err;
  return probe;
}

// No TCP port of the agent browser exists, and its keeper answers nobody but this
// user: another local user finds nothing to drive it through.
TEST_F(AgentBrowserTest, AnotherLocalUserFindsNoWayIntoTheAgentBrowser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
  const std::string title = "agent-page-" + std::to_string(::getpid());
  auto nav = run({{"action", "local_browser_navigate"},
                  {"url", dataPage("<title>" + title + "</title>mine")}});
  ASSERT_EQ(nav["ok"], true) << nav.dump();
  const pid_t browser = controller().browserPid();
  ASSERT_GT(browser, 0);

  // None of the browser's processes holds a listening TCP socket.
  const auto listening = listeningSockets();
  const auto processes = groupOf(browser);
  ASSERT_GE(processes.size(), 2u);  // the keeper and the browser at least
  for (pid_t pid : processes) {
    std::error_code ec;
    for (const auto& fd :
         std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid), ec)) {
      const std::string link = std::filesystem::read_symlink(fd.path(), ec).string();
      if (!link.starts_with("socket:[")) continue;
      EXPECT_FALSE(listening.contains(link.substr(8, link.size() - 9)))
          << "process " << pid << " listens on TCP";
    }
  }

  // As another user: no port lists the agent's page, and the keeper's socket cannot
  // even be reached; only its own folder keeps that user out.
  auto socket = browserKeeperSocket(profile_);
  ASSERT_TRUE(socket) << socket.error().message();
  ASSERT_TRUE(std::filesystem::exists(*socket));
  ASSERT_EQ(::chmod(home.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(runtime_.c_str(), 0755), 0);
  auto probe = probeAsAnotherUser(title, *socket);
  EXPECT_EQ(probe["found"], nlohmann::json::array()) << probe.dump();
  EXPECT_EQ(probe["socket"], "denied") << probe.dump();

  // Were the folder opened to everyone, the keeper still answers nobody else.
  const std::string folder = socket->substr(0, socket->rfind('/'));
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(socket->c_str(), 0777), 0);
  probe = probeAsAnotherUser(title, *socket);
  ::chmod(socket->c_str(), 0600);
  ::chmod(folder.c_str(), 0700);
  EXPECT_EQ(probe["socket"], "closed") << probe.dump();
  // The program's own connection is untouched.
  EXPECT_EQ(run({{"action", "local_browser_read_page"}})["text"], "mine");
}

TEST_F(AgentProfileTest, NeverTalksToAListenerOfAnotherUserInTheKeepersPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  if (::access("/usr/bin/setpriv", X_OK) != 0) GTEST_SKIP() << "no setpriv";
  auto socket = browserKeeperSocket(profile_);
  ASSERT_TRUE(socket) << socket.error().message();
  const std::string folder = socket->substr(0, socket->rfind('/'));
  const std::string heard = home + "/heard";
  std::ofstream(heard).close();
  ASSERT_EQ(::chmod(heard.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(home.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(runtime_.c_str(), 0755), 0);
  ::unlink(socket->c_str());
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  // Another user's program listening where the keeper would, recording what it hears.
  base::SpawnOptions options;
  options.argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                  "/usr/bin/python3", "-c", R"py(
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
s.bind(sys.argv[1]); s.listen(4)
print('listening', flush=True)
while True:
    c, _ = s.accept()
    c.settimeout(5)
    try:
        data = c.recv(65536)
    except Exception:
        data = b''
    open(sys.argv[2], 'ab').write(data)
    c.close()
)py",
                  *socket, heard};
  options.stdoutMode = base::StdioMode::kPipe;
  options.killOnParentDeath = true;
  auto listener = base::Process::spawn(options);
  ASSERT_TRUE(listener.has_value());
  char line[16] = {};
  ASSERT_GT(::read(listener->stdoutFd().get(), line, sizeof line), 0);
  ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);

  auto nav = run({{"action", "local_browser_navigate"}, {"url", dataPage("<title>t</title>mine")}});
  ASSERT_EQ(nav["ok"], true) << nav.dump();
  EXPECT_GT(controller().browserPid(), 0);  // launched its own
  (void)listener->killGroup(SIGKILL);
  listener->wait();
  EXPECT_EQ(base::fileContents(heard), "");
}

// The browser a former run left open is reattached through its keeper; what that
// run set up on it (a page's request interception) ended when it left.
TEST_F(AgentProfileTest, ReattachesToTheAgentBrowserAFormerRunLeftOpen) {
  LaunchPlan plan;
  plan.binary = webhost::kChromiumBinary;
  plan.profileDir = profile_;
  plan.headless = true;
  auto former = launchChrome(plan, 60s);
  ASSERT_TRUE(former.has_value()) << former.error().message();
  auto ctx = base::withTimeout(former->root->ctx, 10s, base::Clock::real());
  ASSERT_TRUE(cdpCall(*former->root, *ctx.context, "Fetch.enable", nlohmann::json::object()));
  former->client->close();  // the former run is gone; its browser stays

  auto nav =
      run({{"action", "local_browser_navigate"}, {"url", dataPage("<title>t</title>again")}});
  ASSERT_EQ(nav["ok"], true) << nav.dump();
  EXPECT_EQ(controller().browserPid(), -1);  // not launched by this run
  EXPECT_EQ(targetIDOf(controller().rootTab()), targetIDOf(former->root));
  EXPECT_EQ(run({{"action", "local_browser_read_page"}})["text"], "again");
  // Closing asks the reattached browser to quit, and its keeper goes with it.
  controller().Close();
  EXPECT_TRUE(former->process->waitFor(10s).has_value());
  EXPECT_FALSE(std::filesystem::exists(*browserKeeperSocket(profile_)));
}

// The program run as a process of its own, killed outright while its browser is open;
// the next run reattaches to the same browser and finds the page it left.
TEST(AgentBrowserRestartChild, OpensAPageAndWaitsToBeKilled) {
  const char* home = std::getenv("RIZODIV_AGENT_BROWSER_CHILD_HOME");
  if (home == nullptr) GTEST_SKIP() << "run by ReattachesAfterTheProgramIsKilled";
  base::setEnvForTest("HOME", home);
  base::ManualClock clock{base::TimePoint{} + 1000h};
  auto app = NewApp(clock);
  app->browser->testHeadless = true;
  app->overrides->grant("browser_control", clock.now() + 1h, 3600);
  auto nav = executeBrowserInContext(
      *app, base::background(),
      {{"action", "local_browser_navigate"}, {"url", dataPage("<title>left open</title>before")}});
  ASSERT_EQ(nav["ok"], true) << nav.dump();
  std::printf("READY %d %s\n", app->browser->browserPid(),
              targetIDOf(app->browser->currentTab()).c_str());
  std::fflush(stdout);
  std::this_thread::sleep_for(600s);
}

TEST_F(AgentProfileTest, ReattachesAfterTheProgramIsKilled) {
  base::SpawnOptions options;
  options.argv = {"/proc/self/exe", "--gtest_filter=AgentBrowserRestartChild.*"};
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; e++) env.emplace_back(*e);
  env.push_back("RIZODIV_AGENT_BROWSER_CHILD_HOME=" + home);
  options.env = env;
  options.stdoutMode = base::StdioMode::kPipe;
  auto child = base::Process::spawn(options);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  std::string out;
  pid_t browser = -1;
  std::string tab;
  for (auto until = std::chrono::steady_clock::now() + 90s;
       browser < 0 && std::chrono::steady_clock::now() < until;) {
    pollfd fd{child->stdoutFd().get(), POLLIN, 0};
    if (::poll(&fd, 1, 1000) <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::read(fd.fd, chunk, sizeof chunk);
    if (n <= 0) break;
    out.append(chunk, static_cast<size_t>(n));
    std::smatch m;
    static const std::regex ready(R"(READY (\d+) (\S+)\n)");
    if (std::regex_search(out, m, ready)) {
      browser = std::stoi(m[1]);
      tab = m[2];
    }
  }
  ASSERT_GT(browser, 0) << out;
  ASSERT_TRUE(child->kill(SIGKILL));
  child->wait();
  ASSERT_TRUE(base::testing::processAlive(browser));

  // The page the killed run left is still there, in the same browser.
  auto read = run({{"action", "local_browser_read_page"}});
  EXPECT_EQ(read["text"], "before") << read.dump();
  EXPECT_EQ(read["tab_id"], tab);
  EXPECT_EQ(controller().browserPid(), -1);
  EXPECT_EQ(profileHolders(profile_), std::vector<pid_t>{browser});
  auto nav = run({{"action", "local_browser_navigate"}, {"url", dataPage("<title>t</title>after")}});
  ASSERT_EQ(nav["ok"], true) << nav.dump();
  EXPECT_EQ(run({{"action", "local_browser_read_page"}})["text"], "after");
  // The tab helper the killed run loaded serves this run too.
  auto grouped = run({{"action", "local_browser_navigate"},
                      {"url", dataPage("<title>g</title>g")},
                      {"requester", agent("scout", "c0")},
                      {"tab_group", {{"conversation_id", "c0"}, {"title", "Trip"}}}});
  ASSERT_EQ(grouped["ok"], true) << grouped.dump();
  EXPECT_EQ(BrowserSide(controller().rootTab()).tab(grouped["tab_id"])["title"], "Trip");
  controller().Close();
  for (auto until = std::chrono::steady_clock::now() + 20s;
       base::testing::processAlive(browser) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(base::testing::processAlive(browser));
}

// Only the browser holding the profile is ended: a program that merely names the
// folder (an archiver, a disk-usage count, an editor) keeps running.
TEST_F(AgentProfileTest, ReclaimsTheProfileFromTheBrowserHoldingItOnly) {
  base::SpawnOptions bystanderOptions;
  // The trailing ":" keeps the shell from handing its place to sleep.
  bystanderOptions.argv = {"/bin/sh", "-c", "sleep 600; :", "sh", profile_,
                           "--user-data-dir=" + profile_};
  bystanderOptions.killOnParentDeath = true;
  auto bystander = base::Process::spawn(bystanderOptions);
  ASSERT_TRUE(bystander.has_value());

  // A browser on the agent profile without a DevTools port: nothing to reattach to.
  auto browser = startBrowserOn(profile_);
  ASSERT_TRUE(browser.has_value());
  auto holds = [&](pid_t pid) {
    auto holders = profileHolders(profile_);
    return std::find(holders.begin(), holders.end(), pid) != holders.end();
  };
  for (auto until = std::chrono::steady_clock::now() + 30s;
       !holds(browser->pid()) && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(holds(browser->pid()));
  EXPECT_FALSE(holds(bystander->pid()));

  auto nav = run({{"action", "local_browser_navigate"}, {"url", dataPage("<title>t</title>ok")}});
  ASSERT_EQ(nav["ok"], true) << nav.dump();
  EXPECT_TRUE(browser->waitFor(10s).has_value());
  (void)browser->killGroup(SIGKILL);
  EXPECT_FALSE(bystander->waitFor(0ms).has_value()) << "the bystander was ended";
  (void)bystander->killGroup(SIGKILL);
}

// A browser that was killed leaves its "SingletonLock" naming its pid; after a crash
// or a reboot that pid may be any program of the person's, which is no holder and
// is never signalled when the profile is reclaimed.
TEST_F(AgentProfileTest, AStaleLockNamingAnotherProgramGetsItNoSignal) {
  base::SpawnOptions options;
  options.argv = {"/bin/sleep", "600"};
  options.killOnParentDeath = true;
  auto bystander = base::Process::spawn(options);
  ASSERT_TRUE(bystander.has_value());
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  std::filesystem::create_symlink(std::string(host) + "-" + std::to_string(bystander->pid()),
                                  profile_ + "/SingletonLock");
  EXPECT_EQ(profileHolders(profile_), std::vector<pid_t>{});

  auto nav = run({{"action", "local_browser_navigate"}, {"url", dataPage("<title>t</title>ok")}});
  ASSERT_EQ(nav["ok"], true) << nav.dump();
  EXPECT_FALSE(bystander->waitFor(0ms).has_value()) << "the program the lock named was ended";
  (void)bystander->kill(SIGKILL);
}

// Every file a set of folders holds, recursively, leaving out `skipped` and what they hold.
std::set<std::string> filesUnder(const std::string& folder, const std::vector<std::string>& skipped) {
  std::set<std::string> found;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator(folder, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    const std::string path = it->path().string();
    if (std::find(skipped.begin(), skipped.end(), path) != skipped.end()) {
      it.disable_recursion_pending();
      continue;
    }
    found.insert(path);
  }
  return found;
}

// The agent browser keeps every file of its own in its profile folder: nothing of it
// appears elsewhere in the home folder (its crash reports went to ~/.config/chromium).
TEST_F(AgentBrowserTest, TheBrowserWritesNothingOutsideItsProfile) {
  const std::vector<std::string> ours = {profile_, tabHelperFolder(profile_),
                                         webhost::browserHomeFor(profile_), runtime_,
                                         home + "/.nimbrook"};
  const auto before = filesUnder(home, ours);
  auto nav = run({{"action", "local_browser_navigate"}, {"url", dataPage("<title>t</title>ok")}});
  ASSERT_EQ(nav["ok"], true) << nav.dump();
  controller().Close();
  const auto after = filesUnder(home, ours);
  std::vector<std::string> added;
  std::set_difference(after.begin(), after.end(), before.begin(), before.end(),
                      std::back_inserter(added));
  EXPECT_EQ(added, std::vector<std::string>{});
}

// A root program's agent browser runs as the browsers' own user outside its user
// namespace, with its sandbox: what runs as it writes no file of root's.
TEST_F(AgentBrowserTest, ARootProgramsBrowserIsAnOrdinaryUserWithItsSandbox) {
  if (::geteuid() != 0) GTEST_SKIP() << "only a root program's browser needs this";
  auto nav = run({{"action", "local_browser_navigate"}, {"url", dataPage("<title>t</title>ok")}});
  ASSERT_EQ(nav["ok"], true) << nav.dump();
  const pid_t browser = controller().browserPid();
  ASSERT_GT(browser, 0);
  const std::string proc = "/proc/" + std::to_string(browser);
  if (!webhost::rootMakesUserNamespaces()) GTEST_SKIP() << "this computer makes no user namespaces";
  EXPECT_EQ(base::fileContents(proc + "/cmdline").find("--no-sandbox"), std::string::npos);
  const int user = webhost::browserUserOutside();
  ASSERT_GT(user, 0);
  std::istringstream map(base::fileContents(proc + "/uid_map"));
  int inside = -1, outside = -1;
  map >> inside >> outside;
  EXPECT_EQ(inside, webhost::kBrowserUserInside);
  EXPECT_EQ(outside, user);
  EXPECT_TRUE(webhost::aRendererIsSandboxed(browser))
      << "no renderer of the browser runs in the sandbox";
  EXPECT_EQ(webhost::notAllRunAs(browser, user), "");
  struct stat st {};
  ASSERT_EQ(::stat((profile_ + "/Local State").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, static_cast<uid_t>(user));
  // The tab helper, written by the program, is the browser's to read.
  ASSERT_EQ(::stat((tabHelperFolder(profile_) + "/manifest.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, static_cast<uid_t>(user));
  EXPECT_EQ(webhost::appendToRootsFileAs(user, {profile_, tabHelperFolder(profile_)}),
            "refused\n");
}

// A root program's agent browser whose folders cannot be prepared for it (a mount the
// kernel refuses) does not start, never as root either: the command's answer says what
// failed.
TEST_F(AgentBrowserTest, ARootProgramsBrowserWhoseFoldersCannotBePreparedDoesNotStart) {
  if (::geteuid() != 0) GTEST_SKIP() << "only a root program's browser needs this";
  if (!webhost::rootMakesUserNamespaces()) GTEST_SKIP() << "this computer makes no user namespaces";
  nlohmann::json nav;
  const std::string why = base::withCoveringMountsRefused([&] {
    nav = run({{"action", "local_browser_navigate"}, {"url", dataPage("<title>t</title>ok")}});
  });
  if (!why.empty()) GTEST_SKIP() << why;
  EXPECT_EQ(nav["ok"], false) << nav.dump();
  EXPECT_NE(nav.dump().find("cover the folder"), std::string::npos) << nav.dump();
  EXPECT_NE(nav.dump().find("Operation not permitted"), std::string::npos) << nav.dump();
  EXPECT_LE(controller().browserPid(), 0);
  EXPECT_EQ(profileHolders(profile_), std::vector<pid_t>{});
}

// The agent browser trusts the certificates the person trusts, as root as well: a site
// whose authority the person added to their own store loads.
TEST_F(AgentBrowserTest, TrustsTheCertificatesThePersonTrusts) {
  if (!webhost::certutilInstalled()) GTEST_SKIP() << "no certutil";
  const std::string site = home + "/site";
  std::filesystem::create_directories(site);
  testing_peers::PythonPeer server("http_peer.py", {"--dir", site});
  ASSERT_EQ(webhost::trustInPersonsStore(home, site + "/ca.pem"), "");
  const std::string url = fmt::format("https://127.0.0.1:{}/echo", server.port());
  auto nav = run({{"action", "local_browser_navigate"}, {"url", url}});
  ASSERT_EQ(nav["ok"], true) << nav.dump();
  EXPECT_NE(run({{"action", "local_browser_read_page"}}).dump().find("method"), std::string::npos);
}

// A lock naming a running browser of another profile (the person's own) is stale: that
// browser is no holder, gets no signal from the program nor from the browser started
// on the agent profile, and the lock is removed.
TEST_F(AgentProfileTest, AStaleLockNamingThePersonsOwnBrowserLeavesItRunning) {
  const std::string ownProfile = home + "/own-profile";
  auto own = startBrowserOn(ownProfile);
  ASSERT_TRUE(own.has_value()) << own.error().message();
  // Running once it holds its own profile.
  for (auto until = std::chrono::steady_clock::now() + 30s;
       !std::filesystem::is_symlink(ownProfile + "/SingletonLock") &&
       std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(std::filesystem::is_symlink(ownProfile + "/SingletonLock"));
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  const std::string staleLock = std::string(host) + "-" + std::to_string(own->pid());
  std::filesystem::create_symlink(staleLock, profile_ + "/SingletonLock");
  EXPECT_EQ(profileHolders(profile_), std::vector<pid_t>{});

  auto nav = run({{"action", "local_browser_navigate"}, {"url", dataPage("<title>t</title>ok")}});
  ASSERT_EQ(nav["ok"], true) << nav.dump();
  EXPECT_NE(std::filesystem::read_symlink(profile_ + "/SingletonLock").string(), staleLock);
  controller().Close();
  EXPECT_FALSE(own->waitFor(2s).has_value()) << "the person's own browser was ended";
  (void)own->killGroup(SIGKILL);
  own->wait();
}

// The browser on PATH is the real program behind its name, never a script that adds
// switches and never the snap, whose confinement keeps it out of the agent profile.
TEST(FindChromeBinaryTest, FindsTheRealProgramBehindTheNamesOnPath) {
  base::TempDir tmp;
  namespace fs = std::filesystem;
  auto elf = [&](const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    fs::copy_file("/bin/true", path);
  };
  auto script = [&](const std::string& path) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "#!/bin/sh\nexec true \"$@\"\n";
    fs::permissions(path, fs::perms::owner_all);
  };
  // google-chrome-stable -> /opt-like folder with a wrapper script beside "chrome".
  elf(tmp.join("opt/chrome/chrome"));
  script(tmp.join("opt/chrome/google-chrome"));
  fs::create_directories(tmp.join("bin-chrome"));
  fs::create_symlink(tmp.join("opt/chrome/google-chrome"), tmp.join("bin-chrome/google-chrome-stable"));
  // A plain ELF chromium on PATH.
  elf(tmp.join("bin-elf/chromium"));
  // A wrapper script with nothing real behind it.
  script(tmp.join("bin-script/chromium-browser"));
  // The snap: its command is a link to the snap launcher.
  elf(tmp.join("usr/bin/snap"));
  fs::create_directories(tmp.join("snap/bin"));
  fs::create_symlink(tmp.join("usr/bin/snap"), tmp.join("snap/bin/chromium"));

  const std::string missing = tmp.join("nothing/chromium");
  const struct {
    const char* name;
    std::vector<std::string> fixed;
    std::string path;
    std::string binary;
    bool snapOnly;
  } cases[] = {
      {"fixed path first", {tmp.join("bin-elf/chromium")}, tmp.join("bin-chrome"),
       tmp.join("bin-elf/chromium"), false},
      {"chrome behind its script", {missing}, tmp.join("bin-chrome"), tmp.join("opt/chrome/chrome"),
       false},
      {"elf on path", {missing}, "relative:" + tmp.join("bin-script") + ":" + tmp.join("bin-elf"),
       tmp.join("bin-elf/chromium"), false},
      {"script only", {missing}, tmp.join("bin-script"), "", false},
      {"snap only", {missing}, tmp.join("snap/bin"), "", true},
      {"snap and a real one", {missing}, tmp.join("snap/bin") + ":" + tmp.join("bin-chrome"),
       tmp.join("opt/chrome/chrome"), false},
  };
  for (const auto& c : cases) {
    auto found = findChromeBinary(c.fixed, c.path, missing);
    EXPECT_EQ(found.binary, c.binary) << c.name;
    EXPECT_EQ(found.snapOnly, c.snapOnly) << c.name;
  }
  EXPECT_TRUE(findChromeBinary({missing}, "", tmp.join("snap/bin/chromium")).snapOnly);
}

TEST(PickAgentBrowserWindowTest, PrefersMatchingBoundsThenTheLargestOfTheBrowser) {
  const std::vector<agentWindow> windows = {
      {1, 10, 0, 0, 800, 600},     // the browser, not matching
      {2, 99, 0, 0, 2000, 2000},   // another program
      {3, 11, 100, 50, 640, 480},  // the browser, matching within 2
      {4, 11, 0, 0, 800, 600},     // the browser, as large as the first
  };
  const std::vector<pid_t> pids = {10, 11};
  EXPECT_EQ(pickAgentBrowserWindow(windows, pids, true, 102, 48, 641, 482), uint64_t{3});
  EXPECT_EQ(pickAgentBrowserWindow(windows, pids, true, 103, 50, 640, 480), uint64_t{1});
  EXPECT_EQ(pickAgentBrowserWindow(windows, pids, false, 100, 50, 640, 480), uint64_t{1});
  EXPECT_EQ(pickAgentBrowserWindow(windows, {42}, false, 0, 0, 0, 0), std::nullopt);
}

TEST(TabRowsTest, RowsComeFromTheLivePagesAndTheRecords) {
  // Times are written in UTC whatever the computer's zone.
  const char* zone = std::getenv("TZ");
  const std::string savedZone = zone ? zone : "";
  base::setEnvForTest("TZ", "America/New_York");
  ::tzset();
  const base::TimePoint opened = base::TimePoint{} + std::chrono::seconds(1797202279);
  const base::TimePoint now = opened + 10min;
  browserSession session;
  auto tab = [&](const std::string& owner, const std::string& conversation, base::TimePoint at) {
    auto t = std::make_shared<agentTab>();
    t->owner = owner;
    t->conversation = conversation;
    t->opened = at;
    t->used = now - 2900ms;
    return t;
  };
  session.tabs["B"] = tab("scout", "c2", opened + 1s);
  session.tabs["A"] = tab("scout", "c1", opened);
  session.tabs["O"] = tab("other", "c1", opened);
  for (int i = 0; i < int(kTabHistory); i++) session.tabs["A"]->history.push_back(fmt::format("u{}", i));
  session.tabs["A"]->restored = true;
  session.active[ownerKey("scout", "c1")] = "A";
  tabHint hint;
  hint.owner = "scout";
  hint.conversation = "c1";

  const std::map<std::string, Json> live = {
      {"A", {{"url", "https://new.test/"}, {"title", "New"}}},
      {"O", {{"url", "https://other.test/"}, {"title", "Other"}}},
  };
  auto rows = session.tabsOf(hint, live, now);
  std::vector<std::string> history;
  for (int i = 1; i < int(kTabHistory); i++) history.push_back(fmt::format("u{}", i));
  history.push_back("https://new.test/");
  EXPECT_EQ(rows, nlohmann::json::parse(fmt::format(R"([
    {{"tab_id":"A","surface":"computer","url":"https://new.test/","title":"New","active":true,
     "chat":"this","history":{},"restored":true,"opened_at":"2026-12-13T22:51:19Z","idle_s":2}},
    {{"tab_id":"B","surface":"computer","url":"","title":"","active":false,
     "chat":"other","history":null,"restored":false,"opened_at":"2026-12-13T22:51:20Z","idle_s":2}}
  ])", nlohmann::json(history).dump())));
  // The same page again adds nothing; without the live list the history answers.
  EXPECT_EQ(session.tabsOf(hint, live, now)[0]["history"].size(), kTabHistory);
  auto offline = session.tabsOf(hint, std::nullopt, now);
  EXPECT_EQ(offline[0]["url"], "https://new.test/");
  EXPECT_EQ(offline[0]["title"], "");

  if (zone) {
    base::setEnvForTest("TZ", savedZone.c_str());
  } else {
    base::setEnvForTest("TZ", nullptr);
  }
  ::tzset();
}

TEST(TabsSubActionTest, ReadsTheSubActionAsText) {
  const struct {
    nlohmann::json cmd;
    std::string want;
  } cases[] = {
      {nlohmann::json::object(), "list"},
      {{{"tabs_action", ""}}, "list"},
      {{{"tabs_action", nullptr}}, "list"},
      {{{"tabs_action", " NEW "}}, "new"},
      {{{"tabs_action", "Close"}}, "close"},
      {{{"tabs_action", 7}}, "7"},
  };
  for (const auto& c : cases) EXPECT_EQ(tabsSubAction(c.cmd), c.want) << c.cmd.dump();
}

// A browser without a window never shows its address bar, so it builds no popup page
// for it; one that shows a window keeps it. Either way every disabled feature stays in
// the one switch the browser reads.
TEST(AgentChromeArgumentsTest, OnlyAWindowlessBrowserLeavesOutTheAddressBarPopup) {
  const struct {
    const char* name;
    bool headless, website, noDisplay, popupOff;
  } cases[] = {
      {"window", false, false, false, false},
      {"headless", true, false, false, true},
      {"website", false, true, false, true},
      {"no display", false, false, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchPlan plan;
    plan.binary = "/usr/bin/browser";
    plan.profileDir = "/tmp/profile";
    plan.headless = c.headless;
    plan.website = c.website;
    plan.noDisplay = c.noDisplay;
    std::vector<std::string> features;
    for (const auto& arg : agentChromeArguments(plan)) {
      if (arg.starts_with("--disable-features=")) features.push_back(arg);
    }
    ASSERT_EQ(features.size(), 1u);
    EXPECT_NE(features[0].find("Translate"), std::string::npos);
    EXPECT_EQ(features[0].ends_with(std::string(",") + webhost::kAddressBarPopupFeatures),
              c.popupOff);
  }
}

class BrowserEntryRefusalTest : public testing_peers::AppFixture {
 protected:
  browserController& controller() { return *app_->browser; }
  nlohmann::json run(nlohmann::json cmd) {
    return executeBrowserInContext(*app_, base::background(), cmd);
  }
};

TEST_F(BrowserEntryRefusalTest, RefusesBeforeAnyBrowserStarts) {
  app_->browser->testChromeBinary = "";  // no browser installed
  const nlohmann::json notAllowed = {
      {"ok", false},
      {"error", "url_not_allowed"},
      {"code", "url_not_allowed"},
      {"detail",
       "The agent's browser opens web pages, and files only inside the shared folders (and "
       "never a shielded one). Use read_file for anything else."}};
  const struct {
    std::string name;
    nlohmann::json cmd;
    bool grant;
    nlohmann::json want;
  } cases[] = {
      {"no prompt allowed",
       {{"action", "local_browser_screenshot"}, {"no_prompt", true}},
       false,
       {{"ok", false},
        {"code", "grant_required_no_prompt"},
        {"error",
         "Browser control needs the person's permission, and this request asked not to raise a "
         "prompt."},
        {"prompted", false},
        {"grant", "browser_control"}}},
      {"script without its grant",
       {{"action", "local_browser_inject_js"}, {"js", "1"}},
       true,
       {{"ok", false},
        {"error", "browser_js_not_granted"},
        {"code", "browser_js_not_granted"},
        {"detail", "Grant 'Injectare JavaScript în browser' in Nimbrook Rizodiv."}}},
      {"offload lane",
       {{"action", "local_browser_screenshot"}, {"lane", "offload"}},
       false,
       {{"ok", false},
        {"error", "offload_unsupported_action"},
        {"code", "offload_unsupported_action"},
        {"detail", "local_browser_screenshot is not available in the offload lane."}}},
      {"person's viewer without control",
       {{"action", "website_viewer"}, {"requester", {{"kind", "user"}}}},
       false,
       {{"ok", false},
        {"error", "browser_control_not_granted"},
        {"code", "browser_control_not_granted"}}},
      {"javascript address",
       {{"action", "local_browser_navigate"}, {"url", "javascript:alert(1)"}},
       true,
       notAllowed},
      {"ftp address",
       {{"action", "local_browser_navigate"}, {"url", "ftp://example.test/x"}},
       true,
       notAllowed},
      {"window page",
       {{"action", "local_browser_navigate"}, {"url", "http://rizodiv.localhost/"}},
       true,
       notAllowed},
      {"no url",
       {{"action", "local_browser_navigate"}},
       true,
       {{"ok", false},
        {"error", "bad_request"},
        {"code", "bad_request"},
        {"detail", "navigate requires url"}}},
      {"unknown action",
       {{"action", "local_browser_fly"}},
       true,
       {{"ok", false},
        {"error", "bad_request"},
        {"code", "bad_request"},
        {"detail", "unknown_action: local_browser_fly"}}},
      {"no browser installed",
       {{"action", "local_browser_navigate"}, {"url", "https://example.test/"}},
       true,
       {{"ok", false},
        {"error", "chrome_not_found"},
        {"code", "chrome_not_found"},
        {"detail", "Google Chrome is not installed on this device."}}},
  };
  for (const auto& c : cases) {
    if (c.grant) {
      app_->overrides->grant("browser_control", clock_.now() + 1h, 3600);
    } else {
      app_->overrides->revoke("browser_control");
    }
    EXPECT_EQ(run(c.cmd), c.want) << c.name;
  }
  // The profile folder is made before the browser is looked for.
  EXPECT_TRUE(std::filesystem::is_directory(home + "/.nimbrook/chrome-profile"));
  EXPECT_FALSE(app_->browser->open());
}

// The grant is checked again once a mouse action has the browser: it may have ended
// while the action waited for another command.
TEST_F(BrowserEntryRefusalTest, AMouseActionWhoseGrantEndedWhileItWaitedIsRefused) {
  controller().testChromeBinary = "";
  app_->overrides->grant("browser_control", clock_.now() + 1h, 3600);
  std::unique_lock held(controller().websiteMu);
  std::atomic<pid_t> tid{0};
  nlohmann::json reply;
  std::thread mouse([&] {
    tid = static_cast<pid_t>(::gettid());
    reply = run({{"action", "local_browser_mouse"}, {"mouse_action", "click"}, {"x", 1}, {"y", 1}});
  });
  // Blocked on the browser's lock: asleep in a futex for a while on end.
  auto waiting = [&] {
    std::ifstream in(fmt::format("/proc/self/task/{}/wchan", tid.load()));
    std::string wchan;
    return tid != 0 && std::getline(in, wchan) && wchan.find("futex") != std::string::npos;
  };
  for (int calm = 0, tries = 0; calm < 10 && tries < 3000; tries++) {
    calm = waiting() ? calm + 1 : 0;
    std::this_thread::sleep_for(10ms);
  }
  app_->overrides->revoke("browser_control");
  held.unlock();
  mouse.join();
  EXPECT_EQ(reply, (nlohmann::json{{"ok", false},
                                   {"error", "browser_control_not_granted"},
                                   {"code", "browser_control_not_granted"},
                                   {"detail", "Browser control grant ended."}}));
}

TEST_F(BrowserEntryRefusalTest, GateKnowsEverySpellingOfTheLocalPortal) {
  {
    std::lock_guard lock(app_->mu);
    app_->protectedLocalOrigin = "http://127.0.0.1:5173";
  }
  const struct {
    std::string url;
    bool isProtected;
  } cases[] = {
      {"http://127.0.0.1:5173/", true},
      {"http://localhost:5173/settings", true},
      // A browser reads these as the same address and port.
      {"http://2130706433:5173/", true},
      {"http://0x7f.0.0.1:5173/", true},
      {"http://127.1:5173/", true},
      {"http://[::ffff:127.0.0.1]:5173/", true},
      {"http://127.0.0.1:05173/", true},
      {"http://127.0.0.1:5174/", false},
      {"http://10.0.0.1:5173/", false},
      {"http://rizodiv.localhost/", true},
      {"http://sub.rizodiv.localhost:9/", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(protectedPortalURL(*app_, c.url), c.isProtected) << c.url;
    EXPECT_EQ(browserNavigable(*app_, c.url), !c.isProtected) << c.url;
  }
  // The default port written out is the same origin as the one left implicit.
  {
    std::lock_guard lock(app_->mu);
    app_->protectedLocalOrigin = "http://localhost";
  }
  EXPECT_TRUE(protectedPortalURL(*app_, "http://127.0.0.1:80/"));
  EXPECT_TRUE(protectedPortalURL(*app_, "http://0x7f000001:080/"));
  EXPECT_FALSE(protectedPortalURL(*app_, "https://127.0.0.1/"));
}

TEST_F(BrowserEntryRefusalTest, GateOpensWebPagesAndSharedFilesOnly) {
  const std::string shared = home + "/shared";
  std::filesystem::create_directories(shared);
  std::ofstream(shared + "/a.html") << "<p>a</p>";
  std::ofstream(home + "/outside.html") << "<p>b</p>";
  shareFolders({shared});
  const struct {
    std::string url;
    bool want;
  } cases[] = {
      {"https://example.test/", true},
      {"HTTPS://example.test/", true},
      {"  http://example.test/a  ", true},
      {"data:text/html,hi", true},
      {"about:blank", true},
      {"ABOUT:BLANK", true},
      {"about:blank#x", false},
      {"about:version", false},
      {"javascript:alert(1)", false},
      {"chrome://settings", false},
      {"blob:https://example.test/x", false},
      {"not a url at all", false},
      {"http://rizodiv.localhost/", false},
      // A file path keeps its leading "/": it is the file itself that is judged.
      {"file://" + shared + "/a.html", true},
      {"file://" + home + "/outside.html", false},
      {"file:///", false},
  };
  for (const auto& c : cases) EXPECT_EQ(browserNavigable(*app_, c.url), c.want) << c.url;

  // A shared file passes the gate and is served on loopback; only then is the
  // browser needed (none is installed here).
  app_->browser->testChromeBinary = "";
  app_->overrides->grant("browser_control", clock_.now() + 1h, 3600);
  auto reply = run({{"action", "local_browser_navigate"}, {"url", "file://" + shared + "/a.html"}});
  EXPECT_EQ(reply["code"], "chrome_not_found") << reply;
  EXPECT_EQ(staticServerCount(), 1u);
  closeStaticServers();
}

}  // namespace
}  // namespace rizodiv::browser
