#include "rizodiv/webhost/chromium_launch.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/openat2.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/private_file.h"
#include "base/process.h"
#include "base/testing/file_contents.h"
#include "base/testing/own_home.h"
#include "base/testing/refused_mounts.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "rizodiv/files/shell_supervisor.h"
#include "rizodiv/webhost/testing/root_browser.h"
#include "testing/python_peer.h"
#include "testing/webhost/xvfb_display.h"

namespace rizodiv::webhost {
namespace {

constexpr std::string_view kFeaturesSwitch = "--disable-features=";

std::vector<std::string> featureSwitches(const std::vector<std::string>& args) {
  std::vector<std::string> found;
  for (const auto& arg : args) {
    if (arg.starts_with(kFeaturesSwitch)) found.push_back(arg.substr(kFeaturesSwitch.size()));
  }
  return found;
}

std::vector<std::string> splitList(const std::string& list) {
  std::vector<std::string> items;
  size_t from = 0;
  for (size_t comma; (comma = list.find(',', from)) != std::string::npos; from = comma + 1) {
    items.push_back(list.substr(from, comma - from));
  }
  items.push_back(list.substr(from));
  return items;
}

// The browser reads only the last --disable-features switch, so every feature a
// setting turns off must join the one switch the quiet set already holds.
TEST(ChromiumArgumentsTest, EveryDisabledFeatureIsInTheOneSwitch) {
  const std::vector<std::string> quiet = [] {
    LaunchSettings plain;
    plain.userDataDir = "/tmp/profile";
    auto lists = featureSwitches(chromiumArguments(plain));
    return lists.size() == 1 ? splitList(lists[0]) : std::vector<std::string>{};
  }();
  ASSERT_FALSE(quiet.empty());

  struct Case {
    const char* name;
    bool testService;
    bool noPopup;
    bool headless;
    std::vector<std::string> added;
  };
  const Case cases[] = {
      {"neither", false, false, false, {}},
      {"test service", true, false, false, {"LocalNetworkAccessChecks"}},
      {"no address-bar popup", false, true, false, {"WebUIOmniboxPopup", "WebUIOmniboxAimPopup"}},
      {"headless", false, false, true, {"WebUIOmniboxPopup", "WebUIOmniboxAimPopup"}},
      {"both",
       true,
       true,
       false,
       {"LocalNetworkAccessChecks", "WebUIOmniboxPopup", "WebUIOmniboxAimPopup"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchSettings s;
    s.userDataDir = "/tmp/profile";
    s.testServiceOnLoopback = c.testService;
    s.noAddressBarPopup = c.noPopup;
    s.headless = c.headless;
    const auto lists = featureSwitches(chromiumArguments(s));
    ASSERT_EQ(lists.size(), 1u);
    std::vector<std::string> want = quiet;
    want.insert(want.end(), c.added.begin(), c.added.end());
    EXPECT_EQ(splitList(lists[0]), want);
  }
}

// Chromium ignores an app window on "about:blank" and opens a tabbed window with an
// address bar instead; the window starts on an address it accepts, which loads
// from no server and shows the window's title on its colour, maximised from the first
// showing when it starts so. The profile keeps nothing in the desktop's keyring.
TEST(ChromiumArgumentsTest, TheWindowIsAnAppWindowOnAPageFromNoServer) {
  LaunchSettings s;
  s.userDataDir = "/tmp/profile";
  s.title = "Nimbrook <Rizodiv> #1";
  s.background = "rgb(12,12,14)";
  auto window = chromiumArguments(s);
  EXPECT_EQ(window.back(),
            "--app=data:text/html,<!doctype%20html><title>Nimbrook%20%26lt%3BRizodiv%26gt%3B%20%231</title>"
            "<style>html{background:rgb%2812%2C12%2C14%29}</style>");
  EXPECT_EQ(std::find(window.begin(), window.end(), "--start-maximized"), window.end());
  EXPECT_NE(std::find(window.begin(), window.end(), "--password-store=basic"), window.end());
  s.startMaximised = true;
  window = chromiumArguments(s);
  EXPECT_NE(std::find(window.begin(), window.end(), "--start-maximized"), window.end());
  s.headless = true;
  EXPECT_EQ(chromiumArguments(s).back(), "about:blank");
}

// Switches this browser answers with its "unsupported command-line flag" bar above the
// page of the window it opens at start, found by starting it with each switch the
// hosts here could pass, one at a time, and measuring the page (the window test
// checks the real window too).
constexpr std::string_view kWarnedSwitches[] = {
    "--host-resolver-rules", "--gaia-url", "--ignore-certificate-errors",
    "--disable-site-isolation-trials", "--no-sandbox",
};

bool warned(std::string_view arg) {
  for (auto name : kWarnedSwitches) {
    if (arg == name || (arg.starts_with(name) && arg[name.size()] == '=')) return true;
  }
  return false;
}

TEST(ChromiumArgumentsTest, TheWindowsBrowserGetsNoSwitchItWarnsAbout) {
  for (bool headless : {false, true}) {
    // This computer's settings, as root too.
    LaunchSettings s = launchSettingsForThisComputer();
    s.userDataDir = "/tmp/profile";
    s.headless = headless;
    s.darkTheme = true;
    for (const auto& arg : chromiumArguments(s)) EXPECT_FALSE(warned(arg)) << arg;
  }
}

// Chromium runs as root only without its sandbox, and says so in a bar above the page.
// A root program's browser is an ordinary user in a user namespace of its own instead:
// it starts without the switch, and its pages' processes run in the sandbox.
TEST(BrowserProcessTest, ARootProgramsBrowserIsAnOrdinaryUserWithItsSandbox) {
  if (::geteuid() != 0) GTEST_SKIP() << "only a root program's browser needs this";
  if (!std::filesystem::exists(kChromiumBinary)) GTEST_SKIP() << "no Chromium at " << kChromiumBinary;
  base::TempDir tmp;
  // The browser's single-instance folder, which it leaves when it is ended at once,
  // and what it keeps in HOME go with the test's own.
  base::ScopedEnv ownTemp("TMPDIR", tmp.path());
  base::OwnHome home(tmp.path());
  LaunchSettings settings = launchSettingsForThisComputer();
  settings.userDataDir = tmp.join("profile");
  settings.headless = true;
  auto browser = BrowserProcess::launch(settings);
  ASSERT_TRUE(browser.has_value()) << browser.error().message();
  if (browser->settings().noSandbox) GTEST_SKIP() << "this computer makes no user namespaces";
  auto client = base::DevToolsClient::start(browser->takeTransport());
  auto version = client->call("Browser.getVersion", nlohmann::json::object(), "", std::chrono::seconds(60));
  ASSERT_TRUE(version.has_value()) << version.error().message();
  const std::string proc = "/proc/" + std::to_string(browser->pid());
  EXPECT_EQ(base::fileContents(proc + "/cmdline").find("--no-sandbox"), std::string::npos);
  std::istringstream map(base::fileContents(proc + "/uid_map"));
  int inside = -1, outside = -1, count = -1;
  map >> inside >> outside >> count;
  EXPECT_EQ(inside, kBrowserUserInside);
  // Outside it is the browsers' own user, never root.
  const int user = browser->settings().browserUser;
  EXPECT_GT(user, 0);
  EXPECT_EQ(user, browserUserOutside());
  EXPECT_EQ(outside, user);
  EXPECT_EQ(count, 1);
  struct stat st {};
  ASSERT_EQ(::stat(settings.userDataDir.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, static_cast<uid_t>(user));
  // A process started as the browser is writes no file of root's, and of the closed
  // folder its profile lies in it sees only the profile.
  EXPECT_EQ(appendToRootsFileAs(user, {settings.userDataDir}), "refused\n");
  const std::string hidden = tmp.join("roots-secret");
  ASSERT_TRUE(base::writePrivateFile(hidden, "secret"));
  base::SpawnOptions probe;
  probe.argv = {"/bin/sh", "-c", "ls \"$0\" 2>/dev/null || echo unseen", hidden};
  ASSERT_TRUE(runAsBrowserUser(probe, user, {settings.userDataDir}));
  auto probed = base::runCapture(probe, "", 4096, 4096, std::chrono::seconds(60));
  ASSERT_TRUE(probed.has_value()) << probed.error().message();
  EXPECT_EQ(probed->out, "unseen\n") << probed->err;
  // A page's renderer runs under the sandbox's system call filter.
  EXPECT_TRUE(aRendererIsSandboxed(browser->pid()))
      << "no renderer of the browser runs in the sandbox";
  // The browser and each of its processes, the renderers among them.
  EXPECT_EQ(notAllRunAs(browser->pid(), user), "");
  client->close();
}

// A root program's window browser on a profile in a folder of the test's own (closed to
// the browser's user, so that its namespace covers it), with the test's own home and
// temporary folder.
class RootBrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "only a root program's browser needs this";
    if (!std::filesystem::exists(kChromiumBinary)) {
      GTEST_SKIP() << "no Chromium at " << kChromiumBinary;
    }
    settings_ = launchSettingsForThisComputer();
    settings_.userDataDir = tmp_.join("profile");
    settings_.headless = true;
  }

  base::TempDir tmp_;
  base::ScopedEnv ownTemp_{"TMPDIR", tmp_.path()};
  base::OwnHome home_{tmp_.path()};
  LaunchSettings settings_;
};

// A root program's browser whose folders cannot be prepared for it (a mount the kernel
// refuses) does not start: only a computer that makes no user namespace at all runs it
// as root, and the error says what failed.
TEST_F(RootBrowserTest, ABrowserWhoseFoldersCannotBePreparedDoesNotStart) {
  if (!rootMakesUserNamespaces()) GTEST_SKIP() << "this computer makes no user namespaces";
  std::optional<base::Result<BrowserProcess>> launched;
  const std::string why =
      base::withCoveringMountsRefused([&] { launched.emplace(BrowserProcess::launch(settings_)); });
  if (!why.empty()) GTEST_SKIP() << why;
  ASSERT_FALSE(launched->has_value())
      << "the browser started, "
      << ((*launched)->settings().noSandbox ? "as root" : "its own user");
  EXPECT_NE(launched->error().message().find("cover the folder " + tmp_.path() +
                                             ": Operation not permitted"),
            std::string::npos)
      << launched->error().message();
  EXPECT_FALSE(launched->error().is(base::kNoUserNamespace));
}

// A root program's browsers trust the certificates the person trusts: a site whose
// authority the person added to their own store loads, as for a program that is not
// root. The browser's store holds the certificates, not the person's private keys, and
// the person's store is left as it was.
TEST_F(RootBrowserTest, TheBrowserTrustsWhatThePersonTrusts) {
  if (!certutilInstalled()) GTEST_SKIP() << "no certutil";
  const std::string site = tmp_.join("site");
  std::filesystem::create_directories(site);
  testing_peers::PythonPeer server("http_peer.py", {"--dir", site});
  ASSERT_EQ(trustInPersonsStore(tmp_.path(), site + "/ca.pem"), "");
  const std::string personStore = tmp_.path() + "/.pki/nssdb";
  ASSERT_NE(keysInStore(personStore), "");
  const std::string before = base::fileContents(personStore + "/cert9.db");

  auto browser = BrowserProcess::launch(settings_);
  ASSERT_TRUE(browser.has_value()) << browser.error().message();
  if (browser->settings().noSandbox) GTEST_SKIP() << "this computer makes no user namespaces";
  auto client = base::DevToolsClient::start(browser->takeTransport());
  const std::string url = fmt::format("https://127.0.0.1:{}/echo", server.port());
  auto page = client->call("Target.createTarget", {{"url", url}}, "", std::chrono::seconds(60));
  ASSERT_TRUE(page.has_value()) << page.error().message();
  auto attached =
      client->call("Target.attachToTarget", {{"targetId", (*page)["targetId"]}, {"flatten", true}},
                   "", std::chrono::seconds(60));
  ASSERT_TRUE(attached.has_value()) << attached.error().message();
  const std::string session = (*attached)["sessionId"];
  // The site answers JSON naming the request's method; a site the browser does not trust
  // gets its warning page in its place.
  std::string seen;
  for (int i = 0; i < 300 && seen.find("\"method\"") == std::string::npos; ++i) {
    if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto text = client->call("Runtime.evaluate",
                             {{"expression", "document.body ? document.body.innerText : ''"}},
                             session, std::chrono::seconds(60));
    if (text) seen = (*text)["result"].value("value", std::string());
  }
  EXPECT_NE(seen.find("\"method\""), std::string::npos) << seen;
  const std::string ownStore = browserHomeFor(settings_.userDataDir) + "/.pki/nssdb";
  EXPECT_EQ(keysInStore(ownStore), "");
  EXPECT_EQ(base::fileContents(personStore + "/cert9.db"), before);
  client->close();
}

// The browser keeps every file of its own in its profile folder, even when it is killed
// and cannot clean up: nothing of it appears in the home folder (its crash reports went
// to ~/.config/chromium, the toolkit's settings store to ~/.cache without a runtime
// folder) nor in the temporary folder the program was given (its single-instance
// folder); as root also where it runs as root for want of a namespace, as a program
// that is not root runs it.
TEST(BrowserProcessTest, TheBrowserWritesNothingOutsideItsProfile) {
  if (!std::filesystem::exists(kChromiumBinary)) GTEST_SKIP() << "no Chromium at " << kChromiumBinary;
  for (bool asRootWithoutSandbox : {false, true}) {
    if (asRootWithoutSandbox && ::geteuid() != 0) continue;
    SCOPED_TRACE(asRootWithoutSandbox ? "as root without its sandbox" : "this computer's way");
    base::TempDir tmp;
    const std::string home = tmp.join("home");
    std::filesystem::create_directories(home);
    base::ScopedEnv homeEnv("HOME", home);
    base::ScopedEnv noConfig("XDG_CONFIG_HOME", std::nullopt);
    base::ScopedEnv noCache("XDG_CACHE_HOME", std::nullopt);
    base::ScopedEnv noRuntime("XDG_RUNTIME_DIR", std::nullopt);
    const std::string inheritedTemp = tmp.join("temp");
    std::filesystem::create_directories(inheritedTemp);
    base::ScopedEnv temp("TMPDIR", inheritedTemp);
    LaunchSettings settings = launchSettingsForThisComputer();
    settings.userDataDir = tmp.join("profile");
    settings.headless = true;
    if (asRootWithoutSandbox) {
      settings.browserUser = -1;
      settings.noSandbox = true;
    }
    auto browser = BrowserProcess::launch(settings);
    ASSERT_TRUE(browser.has_value()) << browser.error().message();
    auto client = base::DevToolsClient::start(browser->takeTransport());
    auto page = client->call("Target.createTarget", {{"url", "data:text/html,<p>hi"}}, "",
                             std::chrono::seconds(60));
    ASSERT_TRUE(page.has_value()) << page.error().message();
    // Ended at once, as a crash or a killed program's group ends it.
    browser->kill();
    client->close();
    std::vector<std::string> outside;
    for (const auto& folder : {home, inheritedTemp}) {
      for (const auto& entry : std::filesystem::recursive_directory_iterator(folder)) {
        outside.push_back(entry.path().string());
      }
    }
    EXPECT_EQ(outside, std::vector<std::string>{});
  }
}

// A root program's browser owns its profile, and may leave links there. Giving it the
// profile gives what the program put there and the links themselves, never a file of
// root's that a link names, nor one a hard link gives another name to.
TEST(BrowserUserTest, GivingTheProfileGivesNoFileOfRootsThroughALink) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root gives a folder to another user";
  const int user = browserUserOutside();
  ASSERT_GT(user, 0);
  base::TempDir tmp;
  const std::string roots = tmp.join("roots");
  std::filesystem::create_directories(roots + "/inner");
  base::writeFileContents(roots + "/inner/file", "root's", 0644);
  base::writeFileContents(roots + "/linked", "root's", 0644);
  const std::string profile = tmp.join("profile");
  std::filesystem::create_directories(profile + "/Default");
  base::writeFileContents(profile + "/Default/Preferences", "{}", 0600);
  std::filesystem::create_directory_symlink(roots, profile + "/Default/folder-link");
  std::filesystem::create_symlink(roots + "/inner/file", profile + "/file-link");
  std::filesystem::create_hard_link(roots + "/linked", profile + "/hard-link");
  ASSERT_TRUE(giveToBrowserUser(profile, user));
  auto owner = [](const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return static_cast<int>(st.st_uid);
  };
  for (const std::string given : {"", "/Default", "/Default/Preferences", "/file-link"}) {
    EXPECT_EQ(owner(profile + given), user) << given;
  }
  for (const std::string kept : {"", "/inner", "/inner/file", "/linked"}) {
    EXPECT_EQ(owner(roots + kept), 0) << kept;
  }
}

// Nor does the program, preparing the profile, read a file of root's through a link
// the browser left in the profile and hand its content over in the preferences.
TEST(WindowProfileTest, PreparingTheProfileFollowsNoLinkInIt) {
  base::TempDir tmp;
  const std::string secret = tmp.join("secret.json");
  base::writeFileContents(secret, R"({"token":"root's secret"})", 0600);
  const std::string profile = tmp.join("profile");
  std::filesystem::create_directories(profile + "/Default");
  std::filesystem::create_symlink(secret, profile + "/Default/Preferences");
  ASSERT_TRUE(prepareWindowProfile(profile));
  EXPECT_FALSE(std::filesystem::is_symlink(profile + "/Default/Preferences"));
  EXPECT_EQ(base::fileContents(profile + "/Default/Preferences").find("secret"), std::string::npos);
  EXPECT_EQ(base::fileContents(secret), R"({"token":"root's secret"})");
  // A link in place of the folder is replaced by a folder of the profile's own.
  const std::string elsewhere = tmp.join("elsewhere");
  std::filesystem::create_directories(elsewhere);
  base::writeFileContents(elsewhere + "/Preferences", R"({"token":"root's secret"})", 0600);
  std::filesystem::remove_all(profile + "/Default");
  std::filesystem::create_directory_symlink(elsewhere, profile + "/Default");
  ASSERT_TRUE(prepareWindowProfile(profile));
  EXPECT_FALSE(std::filesystem::is_symlink(profile + "/Default"));
  EXPECT_EQ(base::fileContents(profile + "/Default/Preferences").find("secret"), std::string::npos);
  EXPECT_EQ(base::fileContents(elsewhere + "/Preferences"), R"({"token":"root's secret"})");
}

// The browser's user may still run while the program prepares the profile it owns, and
// swap a link in for the folder or the file the program checked a moment before: the
// program neither writes through it (the file outside stays as it was) nor reads
// through it (what it names never reaches the profile).
TEST(WindowProfileTest, PreparingTheProfileFollowsNoLinkSwappedInMeanwhile) {
  base::TempDir tmp;
  const std::string profile = tmp.join("profile");
  const std::string outside = tmp.join("outside");
  std::filesystem::create_directories(profile + "/Default");
  std::filesystem::create_directories(outside);
  const std::string secret = R"({"token":"root's secret"})";
  base::writeFileContents(outside + "/Preferences", secret, 0600);
  // Swaps, as fast as it can, the folder with a link to the outside one, and the
  // preferences with a link to the outside file.
  std::atomic<bool> stop{false};
  // The swapper itself never goes through a link: it holds the folders it works in.
  base::UniqueFd profileFd(::open(profile.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  base::UniqueFd folderFd(
      ::open((profile + "/Default").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(profileFd.valid() && folderFd.valid());
  std::thread swapper([&] {
    while (!stop) {
      ::symlinkat(outside.c_str(), profileFd.get(), "spare");
      ::renameat2(profileFd.get(), "Default", profileFd.get(), "spare", RENAME_EXCHANGE);
      ::symlinkat((outside + "/Preferences").c_str(), profileFd.get(), "spare-file");
      ::renameat2(folderFd.get(), "Preferences", profileFd.get(), "spare-file", RENAME_EXCHANGE);
    }
  });
  // What a file of the profile holds, read through no link at all.
  auto heldInProfile = [&](const std::string& name) {
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS;
    base::UniqueFd fd(static_cast<int>(
        ::syscall(SYS_openat2, AT_FDCWD, (profile + "/" + name).c_str(), &how, sizeof how)));
    std::string held;
    char buffer[4096];
    for (ssize_t n; fd.valid() && (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;) {
      held.append(buffer, static_cast<size_t>(n));
    }
    return held;
  };
  bool leaked = false;
  for (int i = 0; i < 1000 && !leaked; ++i) {
    (void)prepareWindowProfile(profile);  // may fail while the names change under it
    for (const char* name : {"Default/Preferences", "spare/Preferences", "spare-file"}) {
      if (heldInProfile(name).find("secret") != std::string::npos) leaked = true;
    }
    if (base::fileContents(outside + "/Preferences") != secret) leaked = true;
  }
  stop = true;
  swapper.join();
  EXPECT_EQ(base::fileContents(outside + "/Preferences"), secret);
  EXPECT_FALSE(leaked) << "a link swapped in was followed";
  std::vector<std::string> extra;
  for (const auto& entry : std::filesystem::directory_iterator(outside)) {
    if (entry.path().filename() != "Preferences") extra.push_back(entry.path().filename());
  }
  EXPECT_EQ(extra, std::vector<std::string>{}) << "the program wrote in the outside folder";
}

// Sign-in's account list goes nowhere through the file the profile carries, as it did
// through the switch.
TEST(WindowProfileTest, SignInAddressComesFromTheProfilesOwnFile) {
  base::TempDir dir;
  LaunchSettings s;
  s.userDataDir = dir.path();
  const auto args = chromiumArguments(s);
  const std::string file = dir.path() + "/" + kSignInConfigFile;
  EXPECT_NE(std::find(args.begin(), args.end(), "--gaia-config=" + file), args.end());
  ASSERT_TRUE(prepareWindowProfile(dir.path()));
  const auto config = nlohmann::json::parse(std::ifstream(file));
  EXPECT_EQ(config["urls"]["gaia_url"]["url"], "http://0.0.0.0:9");
}

// The window's profile offers to keep no password and fills no form, whatever the
// profile held before; its other preferences stay.
TEST(WindowProfileTest, PasswordManagerAndAutofillAreOffAndOtherPreferencesKept) {
  base::TempDir dir;
  const std::string file = dir.path() + "/Default/Preferences";
  std::filesystem::create_directories(dir.path() + "/Default");
  std::ofstream(file) << R"({"credentials_enable_service": true, "browser": {"zoom": 2},
                             "profile": {"password_manager_enabled": true, "name": "x"}})";
  ASSERT_TRUE(prepareWindowProfile(dir.path()));
  const auto prefs = nlohmann::json::parse(std::ifstream(file));
  EXPECT_EQ(prefs["credentials_enable_service"], false);
  EXPECT_EQ(prefs["profile"]["password_manager_enabled"], false);
  EXPECT_EQ(prefs["autofill"]["profile_enabled"], false);
  EXPECT_EQ(prefs["autofill"]["credit_card_enabled"], false);
  EXPECT_EQ(prefs["signin"]["allowed"], false);
  EXPECT_EQ(prefs["browser"]["zoom"], 2);
  EXPECT_EQ(prefs["profile"]["name"], "x");

  // A file the browser could not read either is replaced.
  std::ofstream(file, std::ios::trunc) << "{not json";
  ASSERT_TRUE(prepareWindowProfile(dir.path()));
  EXPECT_EQ(nlohmann::json::parse(std::ifstream(file))["credentials_enable_service"], false);
}

// A root program started for a person's desktop (sudo keeping DISPLAY and XAUTHORITY)
// holds that person's display key, which only root may read; its browser, an ordinary
// user in its own namespace, still opens its window with it.
TEST(BrowserProcessTest, ARootProgramsBrowserOpensItsWindowWithAnotherUsersDisplayKey) {
  if (::geteuid() != 0) GTEST_SKIP() << "only a root program's browser needs this";
  if (!std::filesystem::exists(kChromiumBinary)) GTEST_SKIP() << "no Chromium at " << kChromiumBinary;
  if (!testing_peers::XvfbDisplay::installed()) GTEST_SKIP() << "no Xvfb";
  base::TempDir tmp;
  // One entry for any display (the server picks its number): family "wild", no
  // address, no number, a magic cookie.
  std::string entry;
  auto field = [&](std::string_view text) {
    entry.push_back(static_cast<char>(text.size() >> 8));
    entry.push_back(static_cast<char>(text.size() & 0xff));
    entry.append(text);
  };
  entry += "\xff\xff";
  field("");
  field("");
  field("MIT-MAGIC-COOKIE-1");
  field("0123456789abcdef");
  const std::string key = tmp.join("person-Xauthority");
  ASSERT_TRUE(base::writePrivateFile(key, entry));
  ASSERT_EQ(::chown(key.c_str(), 65534, 65534), 0);
  auto display = testing_peers::XvfbDisplay::start(1280, 800, {"-auth", key});
  ASSERT_TRUE(display.has_value()) << display.error().message();
  base::ScopedEnv shown("DISPLAY", display->name());
  base::ScopedEnv keyed("XAUTHORITY", key);
  base::ScopedEnv noWayland("WAYLAND_DISPLAY", std::nullopt);
  base::ScopedEnv ownTemp("TMPDIR", tmp.path());
  base::OwnHome home(tmp.path());

  LaunchSettings settings = launchSettingsForThisComputer();
  settings.headless = false;
  settings.userDataDir = tmp.join("profile");
  settings.title = "Key test";
  auto browser = BrowserProcess::launch(settings);
  ASSERT_TRUE(browser.has_value()) << browser.error().message();
  if (browser->settings().noSandbox) GTEST_SKIP() << "this computer makes no user namespaces";
  auto client = base::DevToolsClient::start(browser->takeTransport());
  // A browser that cannot reach the display ends at start, and its pipe with it.
  bool window = false;
  for (int i = 0; i < 600 && !window; ++i) {
    auto targets = client->call("Target.getTargets", nlohmann::json::object(), "", std::chrono::seconds(60));
    ASSERT_TRUE(targets.has_value()) << "the browser ended: " << targets.error().message();
    for (const auto& t : (*targets)["targetInfos"]) {
      if (t.value("type", std::string()) != "page") continue;
      window = client->call("Browser.getWindowForTarget", {{"targetId", t["targetId"]}}).has_value();
    }
    if (!window) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(window);
  // The person's key file is left as it was.
  struct stat st {};
  ASSERT_EQ(::stat(key.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534U);
  client->close();
}

// Where the login has no session bus, the browser is given an address that reaches
// nothing, so it launches no bus of its own (nor what comes with one) to outlive us.
TEST(BrowserProcessTest, TheBrowserLaunchesNoBusWhereTheLoginHasNone) {
  struct Case {
    const char* name;
    std::optional<std::string> address;
    std::string seen;
  };
  const Case cases[] = {
      {"no address", std::nullopt, "disabled:"},
      {"a bus", "unix:path=/run/user/1000/bus", "unix:path=/run/user/1000/bus"},
  };
  for (const Case& c : cases) {
    base::TempDir tmp;
    base::ScopedEnv runtime("XDG_RUNTIME_DIR", tmp.path());
    base::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", c.address);
    const std::string seen = tmp.join("seen");
    LaunchSettings settings;
    settings.binary = tmp.join("browser");
    settings.userDataDir = tmp.join("profile");
    // As this program's own user: the stand-in lies in the test's private folder.
    settings.noSandbox = true;
    ASSERT_TRUE(base::writeFileAtomic(
        settings.binary,
        "#!/bin/sh\nprintf '%s' \"${DBUS_SESSION_BUS_ADDRESS-unset}\" > '" + seen + "'\n", 0755));
    auto browser = BrowserProcess::launch(settings);
    ASSERT_TRUE(browser.has_value()) << browser.error().message();
    ASSERT_TRUE(browser->waitFor(std::chrono::seconds(30)));
    EXPECT_EQ(base::fileContents(seen), c.seen) << c.name;
  }
}

// A browser that ends unasked leaves in the log how it ended: its exit status and
// the last of what it wrote on its error stream (what came before is not kept).
TEST(BrowserProcessTest, SaysHowItEndedAndTheEndOfItsErrorOutput) {
  base::TempDir tmp;
  LaunchSettings settings;
  settings.binary = tmp.join("browser");
  settings.userDataDir = tmp.join("profile");
  // As this program's own user: the stand-in lies in the test's private folder.
  settings.noSandbox = true;
  ASSERT_TRUE(base::writeFileAtomic(
      settings.binary,
      "#!/bin/sh\nhead -c 10000 /dev/zero | tr '\\0' x >&2\necho >&2\n"
      "echo '[ERROR:gpu_init.cc] the last words' >&2\nexit 3\n",
      0755));
  auto browser = BrowserProcess::launch(settings);
  ASSERT_TRUE(browser.has_value()) << browser.error().message();
  EXPECT_EQ(browser->howItEnded(), "");
  ASSERT_TRUE(browser->waitFor(std::chrono::seconds(30)));
  const std::string how = browser->howItEnded();
  EXPECT_EQ(how.rfind("exit status 3; the end of its error output:\n", 0), 0u) << how;
  EXPECT_TRUE(how.ends_with("[ERROR:gpu_init.cc] the last words")) << how;
  EXPECT_LE(how.size(), BrowserProcess::kKeptErrorBytes + 64) << how;
}

}  // namespace
}  // namespace rizodiv::webhost
