#include "rizodiv/config.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <utility>

#include "base/base64.h"
#include "base/log.h"
#include "base/testing/file_contents.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "rizodiv/account/token_store.h"
#include "rizodiv/app.h"
#include "rizodiv/apps/apps_runtime.h"
#include "rizodiv/credentials.h"
#include "testing/keyring_session.h"
#include "testing/log_capture.h"

namespace rizodiv {
namespace {

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto session = testing_peers::ensureKeyringSession();
    ASSERT_TRUE(session.has_value()) << session.error().message();
    base::setEnvForTest("HOME", home.path().c_str());
    ASSERT_TRUE(account::newOSTokenStore()->Delete().has_value());
  }

  std::shared_ptr<App> start() {
    auto app = NewApp(clock);
    loadConfig(*app);
    return app;
  }
  void writeConfig(const std::string& text) {
    ::mkdir((home.path() + "/.nimbrook").c_str(), 0700);
    std::ofstream(configPath()) << text;
  }
  nlohmann::json fileJson() { return nlohmann::json::parse(base::fileContents(configPath())); }

  base::TempDir home;
  base::ManualClock clock{base::TimePoint{} + std::chrono::hours(500000)};
  testing_peers::LogCapture log;
};

TEST_F(ConfigTest, FirstStartUsesDefaultsAndWritesNothing) {
  auto app = start();
  EXPECT_EQ(app->server, "https://nimbrook.ai");
  EXPECT_EQ(uiLang(*app), "en");
  EXPECT_TRUE(app->notify);
  EXPECT_TRUE(app->rizodivLogThumbs);
  EXPECT_TRUE(app->autoUpdate);
  EXPECT_TRUE(app->localAutoStart);
  EXPECT_EQ(app->syncFileLimitMB, 25);
  EXPECT_TRUE(app->syncWaitForWiFi);
  EXPECT_TRUE(app->syncLive);
  EXPECT_FALSE(std::ifstream(configPath()).good());
}

TEST_F(ConfigTest, SavedFileHasFixedKeyOrderAndPrivateMode) {
  auto app = start();
  {
    std::lock_guard lock(app->mu);
    app->folders = {"/home/u/Documents"};
    app->foldersSet = true;
    app->screenOff = {"zed", "ada"};
    app->localHTTPPorts = {8080};
  }
  saveConfig(*app);
  EXPECT_EQ(base::fileContents(configPath()),
            "{\n"
            "  \"autoUpdate\": true,\n"
            "  \"server\": \"https://nimbrook.ai\",\n"
            "  \"token\": \"\",\n"
            "  \"agent\": \"\",\n"
            "  \"folders\": [\n"
            "    \"/home/u/Documents\"\n"
            "  ],\n"
            "  \"readOnly\": false,\n"
            "  \"language\": \"en\",\n"
            "  \"notify\": true,\n"
            "  \"rizodivLogThumbs\": true,\n"
            "  \"localAutoStart\": true,\n"
            "  \"syncFileLimitMB\": 25,\n"
            "  \"syncWaitForWifi\": true,\n"
            "  \"syncLive\": true,\n"
            "  \"screenOff\": [\n"
            "    \"ada\",\n"
            "    \"zed\"\n"
            "  ],\n"
            "  \"localHttpEnabled\": true,\n"
            "  \"localHttpPorts\": [\n"
            "    8080\n"
            "  ]\n"
            "}");
  struct stat st {};
  ASSERT_EQ(::stat(configPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(ConfigTest, LoadAppliesKeysAndNormalises) {
  writeConfig(R"({"server":"","syncFileLimitMB":50,"computerAgents":[],"screenOff":["b","","a"],
    "localHttpEnabled":false,"localHttpPorts":[443,0,80,443,70000],"language":"",
    "notify":false,"readOnly":true,"folders":null})");
  auto app = start();
  EXPECT_EQ(app->server, "https://nimbrook.ai");
  EXPECT_EQ(app->syncFileLimitMB, 25);
  EXPECT_TRUE(app->computerAgentsKnown);
  EXPECT_TRUE(app->computerAgents.empty());
  EXPECT_EQ(app->screenOff, (std::set<std::string>{"a", "b"}));
  EXPECT_TRUE(app->localHTTPOff);
  EXPECT_EQ(app->localHTTPPorts, (std::vector<int>{80, 443}));
  EXPECT_EQ(app->language, "en");
  EXPECT_FALSE(app->notify);
  EXPECT_TRUE(app->readOnly);
  saveConfig(*app);
  auto j = fileJson();
  EXPECT_EQ(j["syncFileLimitMB"], 25);
  EXPECT_EQ(j["computerAgents"], nlohmann::json::array());
  EXPECT_TRUE(j["folders"].is_null());
}

// A file that cannot be used is moved aside (private) before anything can replace
// it, and one log line names the file, the fault and where it went.
TEST_F(ConfigTest, UnusableFileIsSetAsideWithOneLogLine) {
  struct Case {
    std::string text;
    std::string fault;
  } cases[] = {
      {R"({"server":5,"token":"keep-me"})", "the setting \"server\" has the wrong type"},
      {R"({"readOnly":true,"folders":["/a",7]})", "the setting \"folders\" has the wrong type"},
      {"{\"server\": \"https://x.example\", \"tok", ""},
      {R"(["a"])", "JSON value is not an object"},
  };
  for (const auto& c : cases) {
    std::filesystem::remove_all(home.path() + "/.nimbrook");
    writeConfig(c.text);
    log.clear();
    auto app = start();
    EXPECT_EQ(app->server, "https://nimbrook.ai") << c.text;
    EXPECT_FALSE(app->readOnly);
    EXPECT_FALSE(std::filesystem::exists(configPath())) << c.text;
    std::vector<std::string> kept;
    for (const auto& e : std::filesystem::directory_iterator(home.path() + "/.nimbrook")) {
      kept.push_back(e.path().string());
    }
    ASSERT_EQ(kept.size(), 1u) << c.text;
    EXPECT_TRUE(kept[0].starts_with(configPath() + ".bad-")) << kept[0];
    EXPECT_EQ(base::fileContents(kept[0]), c.text);
    struct stat st {};
    ASSERT_EQ(::stat(kept[0].c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string text = log.text();
    EXPECT_NE(text.find("config: " + configPath() + " cannot be used (" + c.fault), std::string::npos)
        << text;
    EXPECT_NE(text.find("the file is kept as " + kept[0]), std::string::npos) << text;
    // A save writes a new file and leaves the kept one as it was.
    SetReadOnly(*app, true);
    EXPECT_TRUE(fileJson()["readOnly"].get<bool>());
    EXPECT_EQ(base::fileContents(kept[0]), c.text);
  }
}

TEST_F(ConfigTest, PlainTokenMovesIntoTheKeyStore) {
  writeConfig(R"({"server":"https://portal.example.org","token":"tok-123"})");
  auto app = start();
  EXPECT_EQ(app->token, "tok-123");
  EXPECT_EQ(fileJson()["token"], "");
  EXPECT_EQ(account::newOSTokenStore()->Load().value(), "tok-123");

  auto second = start();
  EXPECT_EQ(second->token, "tok-123");
  EXPECT_EQ(second->server, "https://portal.example.org");

  // Signing out removes it from the key store at the next save.
  {
    std::lock_guard lock(second->mu);
    second->token.clear();
  }
  saveConfig(*second);
  EXPECT_TRUE(account::newOSTokenStore()->Load().error().is(errNoSuchSecret()));
}

TEST_F(ConfigTest, LegacyEncryptedTokenIsDiscarded) {
  writeConfig(R"({"encrypted_token":"AAAA"})");
  auto app = start();
  EXPECT_TRUE(app->token.empty());
  EXPECT_NE(log.text().find(
                "discarding legacy encrypted_token (could not be migrated; user must re-login)"),
            std::string::npos);
  saveConfig(*app);
  EXPECT_FALSE(fileJson().contains("encrypted_token"));
}

// A key store that cannot keep anything.
class BrokenStore : public account::deviceTokenStore {
 public:
  base::Status Delete() override { return {}; }
  base::Result<std::string> Load() override { return base::fail(errNoSuchSecret()); }
  base::Status Save(const std::string&) override {
    return base::fail("credential write: secret service: no session bus");
  }
};

TEST_F(ConfigTest, TokenStaysInMemoryWhenTheKeyStoreRefusesIt) {
  auto saved = account::newDeviceTokenStore;
  account::newDeviceTokenStore = []() -> base::Result<std::unique_ptr<account::deviceTokenStore>> {
    return std::make_unique<BrokenStore>();
  };
  auto app = start();
  {
    std::lock_guard lock(app->mu);
    app->token = "secret-token";
  }
  saveConfig(*app);
  account::newDeviceTokenStore = saved;
  EXPECT_EQ(fileJson()["token"], "");
  EXPECT_EQ(base::fileContents(configPath()).find("secret-token"), std::string::npos);
  EXPECT_EQ(app->token, "secret-token");
  EXPECT_TRUE(GetConfig(*app)["tokenInMemoryOnly"].get<bool>());
  EXPECT_NE(log.text().find("kept in memory for this run only"), std::string::npos);
}

// A token the file already held stays there, in clear, until the key store can take
// it: a save never destroys the only copy of the sign-in.
TEST_F(ConfigTest, TokenInTheFileStaysThereWhileTheKeyStoreRefusesIt) {
  auto saved = account::newDeviceTokenStore;
  account::newDeviceTokenStore = []() -> base::Result<std::unique_ptr<account::deviceTokenStore>> {
    return std::make_unique<BrokenStore>();
  };
  writeConfig(R"({"server":"https://portal.example.org","token":"tok-in-file"})");
  auto app = start();
  SetNotify(*app, false);
  SetReadOnly(*app, true);
  EXPECT_EQ(fileJson()["token"], "tok-in-file");
  auto view = GetConfig(*app);
  EXPECT_TRUE(view["tokenInFile"].get<bool>());
  EXPECT_FALSE(view["tokenInMemoryOnly"].get<bool>());
  // Told once, with the way to mend it.
  const std::string text = log.text();
  const std::string line =
      "token store: could not store the account token (it stays in config.json): ";
  EXPECT_NE(text.find("kept there in clear, which is not safe: start a keyring"), std::string::npos)
      << text;
  ASSERT_NE(text.find(line), std::string::npos) << text;
  EXPECT_EQ(text.find(line, text.find(line) + 1), std::string::npos) << text;

  auto second = start();
  EXPECT_EQ(second->token, "tok-in-file");

  // A new sign-in is never written in clear, and replaces the old one in the file.
  {
    std::lock_guard lock(second->mu);
    second->token = "tok-new";
  }
  saveConfig(*second);
  EXPECT_EQ(fileJson()["token"], "");
  EXPECT_TRUE(GetConfig(*second)["tokenInMemoryOnly"].get<bool>());
  EXPECT_FALSE(GetConfig(*second)["tokenInFile"].get<bool>());

  // Once a key store takes the token, it leaves the file.
  account::newDeviceTokenStore = saved;
  writeConfig(R"({"token":"tok-in-file"})");
  auto third = start();
  EXPECT_EQ(fileJson()["token"], "");
  EXPECT_EQ(account::newOSTokenStore()->Load().value(), "tok-in-file");
  EXPECT_FALSE(GetConfig(*third)["tokenInFile"].get<bool>());
}

TEST_F(ConfigTest, UnrestrictedShellIsNotKeptButReadOnlyIs) {
  auto app = start();
  SetAllowUnrestrictedShell(*app, true);
  SetReadOnly(*app, true);
  auto again = start();
  EXPECT_FALSE(again->allowUnrestrictedShell);
  EXPECT_TRUE(again->readOnly);
}

TEST_F(ConfigTest, GetConfigDescribesThisPlatform) {
  auto app = start();
  auto view = GetConfig(*app);
  EXPECT_EQ(view["platform"], "linux");
  EXPECT_EQ(view["defaultServer"], "https://nimbrook.ai");
  EXPECT_EQ(view["tokenKind"], "invalid");
  EXPECT_FALSE(view["hasToken"].get<bool>());
  const auto& caps = view["caps"];
  for (const char* key : {"launchAtLogin", "notifications", "revealFolder", "hideWindow"}) {
    EXPECT_TRUE(caps[key].get<bool>()) << key;
  }
  EXPECT_FALSE(caps["rizodivControl"].get<bool>());
  std::vector<std::string> keys;
  for (auto it = view.begin(); it != view.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys.front(), "server");
  EXPECT_EQ(keys[18], "account");
}

// A clock that runs `onNow` at the first reading after it is armed: a way to change
// the account in the middle of a GetConfig, at the point where it reads the time.
class HookedClock final : public base::Clock {
 public:
  explicit HookedClock(base::Clock& inner) : inner_(inner) {}
  base::TimePoint now() const override {
    if (auto hook = std::exchange(onNow, nullptr)) hook();
    return inner_.now();
  }
  base::TimerHandle schedule(base::TimePoint when, std::function<void()> fn) override {
    return inner_.schedule(when, std::move(fn));
  }
  mutable std::function<void()> onNow;

 private:
  base::Clock& inner_;
};

TEST_F(ConfigTest, GetConfigNeverMixesTwoAccounts) {
  HookedClock hooked(clock);
  auto app = NewApp(hooked);
  loadConfig(*app);
  const std::string tokenA = "h." + base::base64RawUrlEncode(R"({"sub":"user-a"})") + ".s";
  const std::string tokenB = "h." + base::base64RawUrlEncode(R"({"sub":"user-b"})") + ".s";
  auto signIn = [&](const std::string& server, const std::string& token) {
    {
      std::lock_guard lock(app->mu);
      app->server = server;
      app->token = token;
    }
    app->apps->accountChanged();
  };
  signIn("https://a.example.org", tokenA);

  // Account B signs in while the view of account A is being taken: the answer is
  // B's view, never A's server and account beside B's sign-in state.
  hooked.onNow = [&] { signIn("https://b.example.org", tokenB); };
  auto view = GetConfig(*app);
  EXPECT_FALSE(hooked.onNow) << "the sign-in never happened during the snapshot";
  EXPECT_EQ(view["server"], "https://b.example.org") << view.dump();
  EXPECT_EQ(view["account"]["accountId"], "user-b") << view.dump();

  // The same under sign-ins as fast as they could ever come.
  std::atomic<bool> done{false};
  std::thread flipper([&] {
    for (int i = 0; !done; ++i) {
      if (i % 2) signIn("https://a.example.org", tokenA);
      else signIn("https://b.example.org", tokenB);
      // Leaves a reader the moment it needs to finish one snapshot; a flipper that
      // never pauses starves it.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  });
  for (int i = 0; i < 300; ++i) {
    auto flipped = GetConfig(*app);
    bool a = flipped["server"] == "https://a.example.org";
    EXPECT_EQ(flipped["account"]["accountId"], a ? "user-a" : "user-b") << flipped.dump();
  }
  done = true;
  flipper.join();
}

}  // namespace
}  // namespace rizodiv
