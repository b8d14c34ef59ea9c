#include "rizodiv/dispatcher.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <sstream>
#include <thread>

#include "base/testing/file_contents.h"
#include "base/testing/scoped_env.h"
#include "rizodiv/activity_log.h"
#include "rizodiv/app.h"
#include "rizodiv/command_road_testing.h"
#include "rizodiv/files/regular_file.h"
#include "rizodiv/files/shell_scope.h"
#include "rizodiv/lane_writer.h"
#include "rizodiv/permissions/rate_limiter.h"
#include "rizodiv/webhost/frontend.h"
#include "testing/app_fixture.h"
#include "testing/recording_frontend.h"

namespace rizodiv {
namespace {

namespace fs = std::filesystem;
using road_testing::KeptLane;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A home with the program's data folder, an apps root and one shared folder that
// contains both: the shields must hold even inside a shared folder.
class DispatcherTest : public testing_peers::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    localEnv.emplace("LOCALAPPDATA", home + "/local");
    dataEnv.emplace("XDG_DATA_HOME", home + "/local");
    fs::create_directories(home + "/.nimbrook");
    fs::create_directories(home + "/local/nimbrook/apps/app1");
    fs::create_directories(home + "/docs");
    std::ofstream(home + "/docs/a.txt") << "hello";
    std::lock_guard lock(app_->mu);
    app_->folders = {home};
  }

  nlohmann::json run(const nlohmann::json& cmd) { return executeFs(*app_, cmd); }

  std::optional<base::ScopedEnv> localEnv;
  std::optional<base::ScopedEnv> dataEnv;
};

TEST_F(DispatcherTest, IsAllowedKeepsToSharedFoldersAndShieldsOwnData) {
  fs::create_symlink("/etc", home + "/docs/etc-link");
  fs::create_directories(home + "/Docs2");
  struct Case {
    std::string path;
    bool want;
  } cases[] = {
      {home + "/docs/a.txt", true},
      {home, true},
      // Canonicalisation keeps a missing tail below an existing folder.
      {home + "/docs/new/deeper/file.txt", true},
      {"/etc/hostname", false},
      {home + "/docs/etc-link/hostname", false},
      {home + "/.nimbrook/config.json", false},
      {home + "/.nimbrook", false},
      // The shield ignores letter case: that only widens the refusal.
      {home + "/.NIMBROOK/x", false},
      {home + "/local/nimbrook/apps/app1/run.sh", false},
      {home + "/docs/.nimbrook-patch-0123456789abcdef0123456789abcdef-001/x", false},
      {home + "/.nimbrook2/x", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isAllowed(*app_, c.path), c.want) << c.path;

  // "Inside a shared folder" compares exactly: file names are case-sensitive.
  {
    std::lock_guard lock(app_->mu);
    app_->folders = {home + "/docs"};
  }
  EXPECT_TRUE(isAllowed(*app_, home + "/docs/a.txt"));
  EXPECT_FALSE(isAllowed(*app_, home + "/DOCS/a.txt"));
  EXPECT_FALSE(isAllowed(*app_, home + "/Docs2/a.txt"));
  {
    std::lock_guard lock(app_->mu);
    app_->folders.clear();
  }
  EXPECT_FALSE(isAllowed(*app_, home + "/docs/a.txt"));
}

// The answers the gate gave when it resolved the path for each of its checks and
// every shared folder under the App mutex; resolving once must give the same.
TEST_F(DispatcherTest, IsAllowedAnswersAlikeForEveryShapeOfFolderListAndPath) {
  fs::create_symlink("/etc", home + "/docs/etc-link");
  fs::create_symlink(home + "/docs", home + "/docs-link");
  fs::create_symlink(home + "/.nimbrook", home + "/docs/own-link");
  fs::create_symlink("/nonexistent-target/x", home + "/docs/dangling");
  fs::create_directories(home + "/docs/sub");
  fs::create_directories(home + "/Docs2");
  const std::string internal = home + "/docs/.nimbrook-patch-0123456789abcdef0123456789abcdef-001";
  fs::create_directories(internal);
  fs::create_symlink(internal, home + "/docs/internal-link");
  const std::string bad = home + std::string("/docs/a\0b", 9);
  struct Case {
    std::vector<std::string> folders;
    std::string path;
    bool want;
  } cases[] = {
      {{home + "/docs"}, "", false},
      {{"", home + "/docs"}, home + "/docs/a.txt", true},
      {{""}, home + "/docs/a.txt", false},
      {{home + "/docs"}, home + "/docs", true},
      {{home + "/docs"}, home + "/docs/", true},
      {{home + "/docs"}, home + "/docs/sub/../a.txt", true},
      {{home + "/docs"}, home + "/docs/../Docs2/x", false},
      {{home + "/docs"}, home + "/docs-link/a.txt", true},
      {{home + "/docs-link"}, home + "/docs/a.txt", true},
      {{home + "/docs-link/"}, home + "/docs/sub/new.txt", true},
      {{home + "/docs"}, home + "/docs/etc-link/hostname", false},
      {{home + "/docs/etc-link"}, "/etc/hostname", true},
      {{home + "/docs"}, home + "/docs/own-link/config.json", false},
      {{home + "/docs"}, home + "/docs/dangling", false},
      {{home + "/docs"}, home + "/docs/missing/deeper", true},
      {{home + "/docs"}, bad, false},
      {{home + "/docs"}, internal + "/x", false},
      {{home + "/docs"}, home + "/docs/internal-link/x", false},
      // A shared folder that does not exist yet still bounds the paths below it.
      {{home + "/missing-share"}, home + "/missing-share/x", true},
      {{home + "/missing-share"}, home + "/docs/a.txt", false},
      {{home + "/missing-share", home + "/docs"}, home + "/docs/a.txt", true},
      {{"/"}, "/etc/hostname", true},
      {{"/"}, "/", true},
      {{"/"}, home + "/.nimbrook/config.json", false},
      {{"/"}, home + "/local/nimbrook/apps", false},
      {{home}, home + "/local/Nimbrook", true},
      {{home + "/.nimbrook"}, home + "/.nimbrook/config.json", false},
  };
  for (const auto& c : cases) {
    shareFolders(c.folders);
    EXPECT_EQ(isAllowed(*app_, c.path), c.want)
        << "\"" << c.path << "\" in " << testing::PrintToString(c.folders);
  }
}

TEST(LaneMessageTest, CompactTextOrNothingForValuesJsonCannotHold) {
  EXPECT_EQ(encodeLaneMessage({{"type", "pong"}}), R"({"type":"pong"})");
  EXPECT_EQ(encodeLaneMessage({{"type", "fs.result"}, {"id", "a<b"}, {"size", 3}}),
            R"({"id":"a\u003cb","size":3,"type":"fs.result"})");
  EXPECT_EQ(encodeLaneMessage({{"ratio", std::nan("")}}), "");
}

// A walk's paths are canonical; the home may be written through a link. Rules
// anchored below the home apply under either spelling.
TEST_F(DispatcherTest, SensitiveKindOfACanonicalPathKnowsEitherSpellingOfTheHome) {
  fs::create_directories(home + "/var/home/ann/etc");
  fs::create_symlink(home + "/var/home/ann", home + "/ann");
  for (const std::string& homeAs : {home + "/ann", home + "/var/home/ann"}) {
    base::ScopedEnv asHome("HOME", homeAs);
    const canonicalBounds bounds = canonicalBoundsOf({home});
    EXPECT_EQ(sensitiveCanonicalKind(bounds, home + "/var/home/ann/etc/shadow", nullptr),
              "etc_system")
        << "HOME=" << homeAs;
    EXPECT_EQ(sensitiveCanonicalKind(bounds, home + "/var/home/ann/etc/motd", nullptr), "");
  }
}

TEST_F(DispatcherTest, FolderPrefixFoldsCaseWithSlashAsBoundary) {
  EXPECT_TRUE(hasPathPrefixFold("/Users/Me/Docs/a.txt", "/users/me/docs"));
  EXPECT_TRUE(hasPathPrefixFold("/users/me/docs", "/Users/Me/Docs"));
  EXPECT_FALSE(hasPathPrefixFold("/Users/Me/Docs2", "/Users/Me/Docs"));
  EXPECT_FALSE(hasPathPrefixFold("/Users/Me/Database", "/Users/Me/Data"));
  EXPECT_FALSE(hasPathPrefixFold("/Users/Me", "/Users/Me/Docs"));
}

TEST_F(DispatcherTest, UnresolvablePathIsInsideButDoesNotMention) {
  const std::string bad = home + std::string("/docs/a\0b", 9);
  EXPECT_TRUE(insideAppData(bad));
  EXPECT_FALSE(mentionsAppData(bad));
  EXPECT_FALSE(isAllowed(*app_, bad));
  // Lexically inside, though the folder does not exist yet.
  EXPECT_TRUE(mentionsAppData(home + "/.nimbrook/../.nimbrook/missing/x"));
  EXPECT_FALSE(insideAppData(home + "/docs/a.txt"));
  EXPECT_EQ(appShields(),
            (std::vector<std::string>{home + "/.nimbrook", home + "/local/nimbrook/apps"}));
}

TEST_F(DispatcherTest, ActionTableRoutesEveryFamilyAndRefusesTheRest) {
  for (const char* action : {"", "bogus", "Stat", "STAT", "exec_", "secret"}) {
    EXPECT_EQ(run({{"action", action}}),
              (nlohmann::json{{"error", std::string("unknown_action: ") + action}}))
        << action;
  }
  EXPECT_EQ(run({{"action", 42}}), (nlohmann::json{{"error", "unknown_action: "}}));
  EXPECT_EQ(run(nlohmann::json::object()), (nlohmann::json{{"error", "unknown_action: "}}));

  // The bare family prefixes belong to their family, which answers in its own
  // shape (a family may call an action it does not know unknown, too).
  // (no_prompt: the browser family would otherwise wait for the person's answer.)
  for (const char* action : {"rizodiv_", "app_", "cli_agent_", "website_", "local_browser_"}) {
    auto reply = run({{"action", action}, {"no_prompt", true}});
    EXPECT_NE(reply, (nlohmann::json{{"error", std::string("unknown_action: ") + action}}))
        << action;
  }
  // Built-in file commands are answered here.
  EXPECT_EQ(run({{"action", "stat"}}), (nlohmann::json{{"error", "Missing path"}}));
  EXPECT_EQ(run({{"action", "exec"}}), (nlohmann::json{{"error", "Missing command"}}));
}

TEST_F(DispatcherTest, DesktopActionsWithoutControllerGetTheUnsupportedRefusal) {
  {
    std::lock_guard lock(app_->mu);
    app_->rizodiv.reset();
  }
  auto reply = run({{"action", "rizodiv_click"}});
  EXPECT_EQ(reply["code"], "rizodiv_unsupported");
  EXPECT_THAT(reply["error"].get<std::string>(), HasSubstr("Rizodiv Control needs"));
  EXPECT_FALSE(reply.contains("retry_ms"));
}

TEST_F(DispatcherTest, UpdateGateAndInstallRefuseEveryCommand) {
  std::unique_lock writer(app_->updateGate);
  auto held = std::async(std::launch::async, [&] { return run({{"action", "stat"}}); }).get();
  EXPECT_EQ(held, (nlohmann::json{
                      {"error", "Nimbrook Rizodiv is installing an update; retry after reconnect"},
                      {"code", "app_updating"}}));
  writer.unlock();

  {
    std::lock_guard lock(app_->mu);
    app_->installingUpdate = true;
  }
  EXPECT_EQ(run({{"action", "stat"}}),
            (nlohmann::json{{"error", "Nimbrook Rizodiv is restarting for an update"},
                            {"code", "app_updating"}}));
}

TEST_F(DispatcherTest, ClosedScopeAnswersConnectionClosed) {
  auto scope = files::newShellScope();
  scope->close();
  EXPECT_EQ(executeFsInScope(*app_, scope, {{"action", "stat"}, {"path", home}}),
            (nlohmann::json{{"error", "Command connection closed"}}));
}

TEST_F(DispatcherTest, StatusQueriesDoNotCountAsActivity) {
  auto finished = [&] {
    std::lock_guard lock(app_->mu);
    return app_->lastCommandFinished;
  };
  const base::TimePoint before = finished();
  clock_.advance(std::chrono::seconds(5));
  run({{"action", "request_access_status"}});
  run({{"action", "app_status"}});
  EXPECT_EQ(finished(), before);
  clock_.advance(std::chrono::seconds(5));
  run({{"action", "no_such_action"}});
  EXPECT_EQ(finished(), clock_.now());
}

TEST_F(DispatcherTest, ReplyEnvelopeIsSortedAndCarriesTheTextId) {
  KeptLane lane(clock_);
  handleFsCommand(*app_, lane.writer, {{"action", "stat"}, {"path", home + "/docs/a.txt"}});
  auto raw = lane.socket->waitFrame(0);
  ASSERT_TRUE(raw);
  EXPECT_THAT(*raw, StartsWith(R"({"exists":true,"id":"","modified":)"));
  EXPECT_THAT(*raw, HasSubstr(R"("size":5,"type":"fs.result")"));

  // A non-text id reads as the empty text.
  handleFsCommand(*app_, lane.writer, {{"action", "bogus"}, {"id", 7}});
  EXPECT_EQ(
      lane.message(1),
      (nlohmann::json{{"type", "fs.result"}, {"id", ""}, {"error", "unknown_action: bogus"}}));

  auto logs = GetLogs(*app_);
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].Action, "stat");
  EXPECT_EQ(logs[0].Path, home + "/docs/a.txt");
  EXPECT_EQ(logs[0].Status, "ok");
  EXPECT_EQ(logs[1].Status, "unknown_action: bogus");
}

TEST_F(DispatcherTest, ActivityEntryNamesWhatTheCommandWasAbout) {
  KeptLane lane(clock_);
  handleFsCommand(*app_, lane.writer, {{"action", "exec"}, {"cwd", "/tmp"}, {"command", "ls"}});
  handleFsCommand(*app_, lane.writer, {{"action", "search"}, {"pattern", "a.txt"}});
  handleFsCommand(*app_, lane.writer,
                  {{"action", "website_open"}, {"url", "https://ex.com:8443/x"}, {"no_prompt", true}});
  handleFsCommand(*app_, lane.writer, {{"action", "app_status"}});
  handleFsCommand(*app_, lane.writer, {{"action", "open_in_browser"}});
  lane.message(4);
  auto logs = GetLogs(*app_);
  ASSERT_EQ(logs.size(), 4u);
  EXPECT_EQ(logs[0].Path, "/tmp");
  EXPECT_EQ(logs[0].Detail, "ls");
  EXPECT_EQ(logs[1].Detail, "a.txt");
  EXPECT_EQ(logs[2].Detail, "ex.com:8443");
  // open_in_browser writes its own entry: here the consent refusal (no window to ask in).
  EXPECT_EQ(logs[3].Action, "open_in_browser");
  EXPECT_EQ(logs[3].Status, "denied");
  EXPECT_EQ(logs[3].Path, "");
}

// The entry of a command is kept, written to activity.log and shown in the
// window: the person sees what ran, with its secrets blanked in all three.
TEST_F(DispatcherTest, ExecEntryCarriesTheRedactedCommandEverywhere) {
  testing_peers::RecordingFrontend window;
  {
    std::lock_guard lock(app_->mu);
    app_->ctx = std::make_shared<webhost::RuntimeContext>(
        webhost::RuntimeContext{base::background(), &window});
  }
  struct Case {
    std::string command;
    std::string detail;
  } cases[] = {
      {"mysql -u root -phunter2 db", "mysql -u root -p<redacted> db"},
      {"PGPASSWORD=hunter2 psql -h db", "PGPASSWORD=<redacted> psql -h db"},
      {"curl -H 'Authorization: Token hunter2 x' https://h",
       "curl -H 'Authorization: <redacted>' https://h"},
  };
  KeptLane lane(clock_);
  size_t sent = 0;
  for (const auto& c : cases) {
    handleFsCommand(*app_, lane.writer,
                    {{"action", "exec"}, {"cwd", "/tmp"}, {"command", c.command}});
    ASSERT_FALSE(lane.message(sent++).is_null());
    EXPECT_EQ(GetLogs(*app_).back().Detail, c.detail);
    std::lock_guard lock(window.mu);
    ASSERT_FALSE(window.events.empty());
    auto logged = std::find_if(window.events.rbegin(), window.events.rend(),
                               [](const auto& e) { return e.first == "log"; });
    ASSERT_NE(logged, window.events.rend());
    EXPECT_EQ(logged->second["detail"], c.detail);
  }
  {
    std::lock_guard lock(app_->mu);
    app_->ctx.reset();
  }
  const std::string text = base::fileContents(activityLogPath());
  EXPECT_THAT(text, ::testing::Not(HasSubstr("hunter2")));
  std::vector<std::string> written;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    written.push_back(nlohmann::json::parse(line).value("detail", ""));
  }
  ASSERT_EQ(written.size(), std::size(cases));
  for (size_t i = 0; i < written.size(); ++i) EXPECT_EQ(written[i], cases[i].detail);
}

TEST_F(DispatcherTest, ReplyOverTheOutboundBudgetIsReplaced) {
  // Spend the whole hour's allowance.
  ASSERT_TRUE(app_->limiter->allowBytes(104857600).ok);
  KeptLane lane(clock_);
  handleFsCommand(*app_, lane.writer, {{"action", "exec"}, {"id", "e1"}});
  auto exec = lane.message(0);
  EXPECT_EQ(exec.size(), 3u) << exec;
  EXPECT_EQ(exec["id"], "e1");
  EXPECT_THAT(exec["error"].get<std::string>(), HasSubstr("Outbound rate limit"));

  handleFsCommand(*app_, lane.writer, {{"action", "local_http"}, {"id", "h1"}});
  auto local = lane.message(1);
  EXPECT_EQ(local["code"], "rate_limited");
  // The exec refusal, then local_http's own entry for its bad request; the
  // dispatcher adds none for local_http.
  ASSERT_EQ(GetLogs(*app_).size(), 2u);
  EXPECT_THAT(GetLogs(*app_)[0].Status, HasSubstr("Outbound rate limit"));
  EXPECT_EQ(GetLogs(*app_)[1].Action, "local_http");
  EXPECT_EQ(GetLogs(*app_)[1].Status, "bad_request");
}

// Sixteen 10 MiB files read as base64 at once make some 224 MiB of replies, far
// past the 64 MiB control queue while the peer reads slowly. Each reply waits for
// room, so all sixteen are answered and the lane stays up.
TEST_F(DispatcherTest, SixteenLargeReadsAreAllAnsweredAndTheLaneStaysUp) {
  constexpr int kReads = 16;
  // The hour's outbound budget is not what this test is about.
  app_->limiter = std::make_unique<permissions::rateLimiter>(clock_, std::chrono::seconds(60), 60,
                                                             std::chrono::hours(1),
                                                             int64_t{1} << 40);
  const std::string content(static_cast<size_t>(files::kMaxRegularFileRead), 'r');
  for (int i = 0; i < kReads; ++i) {
    std::ofstream(home + "/docs/big" + std::to_string(i) + ".bin", std::ios::binary) << content;
  }
  KeptLane lane(clock_);
  lane.socket->hold();
  std::vector<std::future<void>> reads;
  for (int i = 0; i < kReads; ++i) {
    reads.push_back(std::async(std::launch::async, [&, i] {
      handleFsCommand(*app_, lane.writer,
                      {{"action", "read_file"},
                       {"id", "r" + std::to_string(i)},
                       {"path", home + "/docs/big" + std::to_string(i) + ".bin"},
                       {"encoding", "base64"}});
    }));
  }
  // Long enough for the reads to finish and their replies to pile up (an
  // overflow closes the writer sooner).
  for (int waited = 0; waited < 40 && !lane.writer->isClosed(); ++waited) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_FALSE(lane.writer->isClosed());
  lane.socket->release();
  for (auto& read : reads) ASSERT_EQ(read.wait_for(std::chrono::seconds(120)), std::future_status::ready);
  EXPECT_FALSE(lane.writer->isClosed());
  std::set<std::string> answered;
  for (int i = 0; i < kReads; ++i) {
    auto reply = lane.message(static_cast<size_t>(i));
    ASSERT_TRUE(reply.is_object()) << "reply " << i << " missing";
    EXPECT_EQ(reply.value("size", int64_t{0}), files::kMaxRegularFileRead);
    EXPECT_EQ(reply.value("content_b64", std::string()).size(), 13981016u);
    answered.insert(reply.value("id", std::string()));
  }
  EXPECT_EQ(answered.size(), static_cast<size_t>(kReads));
}

TEST_F(DispatcherTest, ClosedWriterDropsTheCommandWithoutTrace) {
  KeptLane lane(clock_);
  lane.writer->close();
  handleFsCommand(*app_, lane.writer, {{"action", "stat"}, {"path", home}});
  EXPECT_TRUE(lane.socket->frames().empty());
  EXPECT_TRUE(GetLogs(*app_).empty());
}

TEST_F(DispatcherTest, SecretHTTPIsLeftToTheVault) {
  KeptLane lane(clock_);
  handleFsCommand(*app_, lane.writer, {{"action", "secret.http"}, {"id", "s1"}});
  auto reply = lane.message(0);
  EXPECT_EQ(reply["code"], "vault_unavailable");
  // No envelope or entry of the dispatcher's own beside the vault's.
  EXPECT_FALSE(lane.socket->waitFrame(1, std::chrono::milliseconds(100)));
  ASSERT_EQ(GetLogs(*app_).size(), 1u);
  EXPECT_EQ(GetLogs(*app_)[0].Status, "vault_unavailable");
}

}  // namespace
}  // namespace rizodiv
