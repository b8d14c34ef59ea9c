#include "rizodiv/account/chat_history.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/base64.h"
#include "base/testing/scoped_env.h"
#include "testing/app_fixture.h"

namespace rizodiv::account {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class ChatHistoryTest : public testing_peers::AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    base::setEnvForTest("CLAUDE_CONFIG_DIR", nullptr);
    base::setEnvForTest("CODEX_HOME", nullptr);
    saved_ = askChatHistoryConsent;
    askChatHistoryConsent = [this](const webhost::RuntimeContextPtr&, const chatHistoryPrompt& p) {
      ++asked_;
      lastPrompt_ = p;
      return base::Result<bool>(allow_.load());
    };
  }
  void TearDown() override { askChatHistoryConsent = saved_; }

  // Writes `content` at `rel` below the home folder.
  std::string put(const std::string& rel, const std::string& content) {
    fs::path p = fs::path(home) / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << content;
    return p.string();
  }
  static std::string idOf(const std::string& source, const std::string& rel) {
    return source + ":" + base::base64RawUrlEncode(rel);
  }
  json user(const json& cmd) {
    json c = cmd;
    c["requester"] = {{"kind", "user"}};
    return executeChatHistory(*app_, base::background(), c);
  }

  chatHistoryQuestion saved_;
  std::atomic<int> asked_{0};
  std::atomic<bool> allow_{true};
  chatHistoryPrompt lastPrompt_;
};

TEST_F(ChatHistoryTest, DiscoveryListsOnlyHistoryFilesWithinTheirDepthAndSkipsLinks) {
  put(".claude/projects/p/a.jsonl", "{}\n");
  put(".claude/projects/p/B.JSONL", "{}\n");
  put(".claude/projects/p/subagents/s.jsonl", "{}\n");
  put(".claude/projects/p/empty.jsonl", "");
  put(".claude/projects/p/notes.txt", "x");
  put(".codex/sessions/2026/12/15/rollout-1.jsonl", "{}\n");
  put(".codex/archived_sessions/old.jsonl", "{}\n");
  put("Downloads/a/b/c/Conversations.JSON", "[]");
  put("Downloads/a/b/c/d/conversations.json", "[]");
  put("outside.jsonl", "{}\n");
  fs::create_symlink(fs::path(home) / "outside.jsonl", fs::path(home) / ".claude/projects/p/link.jsonl");

  json found = chatHistoryDiscover(*base::background(), chatHistoryRoots());
  std::set<std::string> paths;
  for (const auto& f : found["files"]) {
    paths.insert(f["source"].get<std::string>() + " " + f["path"].get<std::string>());
    EXPECT_EQ(f["id"], idOf(f["source"], f["path"]));
    EXPECT_TRUE(f["importable"].get<bool>());
  }
  EXPECT_EQ(paths, (std::set<std::string>{"claude-code p/a.jsonl", "claude-code p/B.JSONL",
                                          "codex 2026/12/15/rollout-1.jsonl", "codex-archive old.jsonl",
                                          "web-export a/b/c/Conversations.JSON"}));
  EXPECT_EQ(found["warnings"], json::array());
  EXPECT_FALSE(found["limited"].get<bool>());

  // A source folder that is a file is unavailable; the others still list.
  fs::remove_all(fs::path(home) / ".codex/archived_sessions");
  put(".codex/archived_sessions", "not a folder");
  found = chatHistoryDiscover(*base::background(), chatHistoryRoots());
  EXPECT_EQ(found["warnings"], json::array({"codex-archive: unavailable"}));
  EXPECT_EQ(found["files"].size(), 4u);
}

// A desktop in another language names its download folder otherwise; web
// exports are looked for there, not in a "Downloads" that is not the person's.
TEST_F(ChatHistoryTest, WebExportsAreLookedForInTheDesktopsDownloadFolder) {
  base::ScopedEnv config("XDG_CONFIG_HOME", std::nullopt);
  put(".config/user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Descărcări\"\n");
  put("Descărcări/export/conversations.json", "[]");
  put("Downloads/conversations.json", "[]");
  const auto roots = chatHistoryRoots();
  EXPECT_EQ(roots.at("web-export"), home + "/Descărcări");
  json found = chatHistoryDiscover(*base::background(), roots);
  ASSERT_EQ(found["files"].size(), 1u) << found.dump();
  EXPECT_EQ(found["files"][0]["path"], "export/conversations.json");
}

TEST_F(ChatHistoryTest, TheListStopsAtTwoThousandFilesAndLaterSourcesAreNotWalked) {
  const fs::path dir = fs::path(home) / ".claude/projects/p";
  fs::create_directories(dir);
  for (int i = 0; i < 2001; ++i) std::ofstream(dir / ("s" + std::to_string(i) + ".jsonl")) << "{}";
  put(".codex/sessions/x.jsonl", "{}");
  // A later source is still looked at, so the person hears that it is unusable.
  put(".codex/archived_sessions", "not a folder");
  json found = chatHistoryDiscover(*base::background(), chatHistoryRoots());
  EXPECT_EQ(found["files"].size(), 2000u);
  EXPECT_TRUE(found["limited"].get<bool>());
  for (const auto& f : found["files"]) EXPECT_EQ(f["source"], "claude-code");
  EXPECT_EQ(found["warnings"], json::array({"codex-archive: unavailable"}));
}

TEST_F(ChatHistoryTest, ReadsRefuseEverythingOutsideTheRules) {
  put(".claude/projects/p/a.jsonl", "line\xff\n");
  put(".claude/projects/p/subagents/s.jsonl", "{}");
  put("outside.jsonl", "secret");
  fs::create_symlink(fs::path(home) / "outside.jsonl", fs::path(home) / ".claude/projects/p/out.jsonl");
  const auto roots = chatHistoryRoots();
  const std::string refused = "history_unavailable";
  for (const std::string& id : {idOf("claude-code", "p/../../../outside.jsonl"), idOf("claude-code", "p\\a.jsonl"),
                               idOf("claude-code", "/p/a.jsonl"), idOf("claude-code", std::string("p/a\0.jsonl", 11)),
                               idOf("claude-code", "p/subagents/s.jsonl"), idOf("claude-code", "p/out.jsonl"),
                               idOf("claude-code", "p/missing.jsonl"), idOf("nowhere", "p/a.jsonl"),
                               std::string("claude-code:p/a.jsonl"), std::string("no-colon"),
                               "claude-code:" + std::string(4100, 'A')}) {
    EXPECT_EQ(chatHistoryReadPart(*base::background(), roots, id, std::nullopt).value("code", ""), refused) << id;
  }
  json whole = chatHistoryReadPart(*base::background(), roots, idOf("claude-code", "p/a.jsonl"), std::nullopt);
  EXPECT_EQ(whole["content"], "line\uFFFD\n");
  EXPECT_EQ(whole["size"], 6);
  EXPECT_EQ(whole["name"], "a.jsonl");
}

TEST_F(ChatHistoryTest, ChunksEndAtTheSizeAndTheSizeLimitHolds) {
  const std::string path = put(".codex/sessions/big.jsonl", "");
  ASSERT_EQ(::truncate(path.c_str(), kChatHistoryMaxBytes), 0);
  const auto roots = chatHistoryRoots();
  const std::string id = idOf("codex", "big.jsonl");
  json first = chatHistoryReadPart(*base::background(), roots, id, 0);
  EXPECT_EQ(first["next_offset"], 1048576);
  EXPECT_FALSE(first["eof"].get<bool>());
  json end = chatHistoryReadPart(*base::background(), roots, id, kChatHistoryMaxBytes);
  EXPECT_EQ(end["content_b64"], "");
  EXPECT_EQ(end["next_offset"], kChatHistoryMaxBytes);
  EXPECT_TRUE(end["eof"].get<bool>());
  EXPECT_EQ(chatHistoryReadPart(*base::background(), roots, id, kChatHistoryMaxBytes + 1)["code"],
            "history_unavailable");
  EXPECT_EQ(chatHistoryReadPart(*base::background(), roots, id, std::nullopt)["size"], kChatHistoryMaxBytes);

  ASSERT_EQ(::truncate(path.c_str(), kChatHistoryMaxBytes + 1), 0);
  EXPECT_EQ(chatHistoryReadPart(*base::background(), roots, id, std::nullopt)["code"], "history_too_large");
  json listed = chatHistoryDiscover(*base::background(), roots);
  ASSERT_EQ(listed["files"].size(), 1u);
  EXPECT_FALSE(listed["files"][0]["importable"].get<bool>());
}

TEST_F(ChatHistoryTest, CloudActionsNeedAPersonAndAValidOffset) {
  put(".codex/sessions/a.jsonl", "{}\n");
  const std::string id = idOf("codex", "a.jsonl");
  json agent = {{"action", "chat_history_discover"}, {"requester", {{"kind", "agent"}}}};
  EXPECT_EQ(executeChatHistory(*app_, base::background(), agent)["code"], "human_required");
  EXPECT_EQ(asked_, 0);
  for (const json& bad : {json(1.5), json(-1), json("0"), json(kChatHistoryMaxBytes + 1), json(1e300),
                          json(-1e300), json(18446744073709551615u), json(nullptr)}) {
    EXPECT_EQ(user({{"action", "chat_history_read"}, {"history_id", id}, {"history_offset", bad}}),
              json({{"error", "Invalid history offset"}}))
        << bad;
  }
  json chunk = user({{"action", "chat_history_read"}, {"history_id", id}, {"history_offset", 0}});
  EXPECT_EQ(chunk["content_b64"], base::base64Encode("{}\n"));
  EXPECT_EQ(user({{"action", "chat_history_read"}, {"history_id", id}})["content"], "{}\n");
  EXPECT_EQ(user({{"action", "chat_history_discover"}})["files"].size(), 1u);
  EXPECT_EQ(user({{"action", "chat_history_other"}}), json({{"error", "Unknown history action"}}));
  EXPECT_EQ(asked_, 1);
}

TEST_F(ChatHistoryTest, ConsentSlidesWithUseEndsAfterThirtyMinutesAndFollowsTheSession) {
  const json discover = {{"action", "chat_history_discover"}};
  EXPECT_FALSE(user(discover).contains("error"));
  EXPECT_EQ(asked_, 1);
  EXPECT_EQ(lastPrompt_.title, "Read chat history on this computer?");
  EXPECT_NE(lastPrompt_.message.find("Claude Code sessions: ~/.claude/projects\n"), std::string::npos);
  // Used every 9 minutes: still open until 30 minutes after the answer.
  for (int i = 0; i < 3; ++i) {
    clock_.advance(std::chrono::minutes(9));
    user(discover);
  }
  EXPECT_EQ(asked_, 1);
  clock_.advance(std::chrono::minutes(4));  // 31 minutes after the answer
  user(discover);
  EXPECT_EQ(asked_, 2);
  clock_.advance(std::chrono::minutes(11));  // 11 minutes after the last use
  user(discover);
  EXPECT_EQ(asked_, 3);
  // A new web session asks again at once.
  {
    std::lock_guard lock(app_->mu);
    ++app_->cloudWebLoginGeneration;
  }
  user(discover);
  EXPECT_EQ(asked_, 4);
}

TEST_F(ChatHistoryTest, ARefusalKeepsQuietForThirtySecondsInThePersonsLanguage) {
  {
    std::lock_guard lock(app_->mu);
    app_->language = "ro";
  }
  allow_ = false;
  const json discover = {{"action", "chat_history_discover"}};
  const json refused = {{"error", "Citirea istoricului de chat de pe acest computer nu a fost permisă."},
                        {"code", "history_consent_denied"}};
  EXPECT_EQ(user(discover), refused);
  EXPECT_EQ(lastPrompt_.allow, "Permite");
  clock_.advance(std::chrono::seconds(20));
  EXPECT_EQ(user(discover), refused);
  EXPECT_EQ(asked_, 1);
  clock_.advance(std::chrono::seconds(11));
  allow_ = true;
  EXPECT_FALSE(user(discover).contains("error"));
  EXPECT_EQ(asked_, 2);
}

TEST_F(ChatHistoryTest, RequestsArrivingTogetherShareOneQuestion) {
  askChatHistoryConsent = [this](const webhost::RuntimeContextPtr&, const chatHistoryPrompt&) {
    ++asked_;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return base::Result<bool>(true);
  };
  std::vector<std::thread> callers;
  std::atomic<int> allowed{0};
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&] {
      if (!chatHistoryConsentGate(*app_, 0)) ++allowed;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(asked_, 1);
  EXPECT_EQ(allowed, 3);
}

TEST_F(ChatHistoryTest, FramesWithoutASignedInSessionAreRefusedBeforeAnyQuestion) {
  put(".codex/sessions/a.jsonl", "{}\n");
  EXPECT_EQ(DiscoverChatHistory(*app_, "https://cloud.example"),
            json({{"error", "Sign in to discover chat history"}, {"code", "sign_in_required"}}));
  EXPECT_EQ(ReadChatHistoryChunk(*app_, "https://cloud.example", idOf("codex", "a.jsonl"), 0),
            json({{"error", "Sign in to import chat history"}}));
  EXPECT_EQ(asked_, 0);
}

// The listed entry of `source` at `rel`.
json entryOf(const json& found, const std::string& source, const std::string& rel) {
  for (const auto& f : found["files"]) {
    if (f["source"] == source && f["path"] == rel) return f;
  }
  return json();
}

TEST_F(ChatHistoryTest, ListedSessionsCarryTitlesProjectsAndStartTimesFromFilesAndIndexes) {
  // A custom title in the file wins over the index; without one the index wins.
  put(".claude/projects/-home-p/s1.jsonl",
      R"({"type":"user","cwd":"/home/me/work/shop\\","timestamp":"2026-01-02T03:04:05","message":{"content":"first"}})"
      "\n"
      R"({"type":"user","timestamp":"2026-01-02T03:04:06.250Z","message":{"content":"second"}})"
      "\n"
      R"({"type":"custom-title","customTitle":"  My   name "})"
      "\n");
  put(".claude/projects/-home-p/s2.jsonl",
      R"({"type":"summary","summary":"From the summary"})"
      "\n");
  put(".claude/projects/-home-p/s3.jsonl",
      R"({"type":"user","isMeta":true,"message":{"content":"caveat"}})"
      "\n"
      R"({"type":"user","message":{"content":[{"type":"text","text":"<environment_context>cwd</environment_context>"}]}})"
      "\n"
      R"({"type":"user","message":{"content":[{"type":"image"},{"type":"text","text":"Fix the build"}]}})"
      "\n");
  put(".claude/projects/-home-p/sessions-index.json",
      R"({"entries":[{"sessionId":"s1","customTitle":"Index one"},{"sessionId":"s2","summary":"Index two"},)"
      R"({"sessionId":"s3","summary":"side","isSidechain":true}]})");
  // Codex: the thread index names the thread whose id is in the file name; an id
  // of 15 characters is no id.
  const std::string thread = "019a7b1c-aaaa-7bbb-8ccc-0123456789ab";
  put(".codex/session_index.jsonl",
      R"({"id":")" + thread + R"(","thread_name":"old"})" + "\n" +
          R"({"id":")" + thread + R"(","thread_name":"  Named\t thread "})" + "\n" +
          R"({"id":"123456789012345","thread_name":"too short"})" + "\n");
  put(".codex/sessions/2026/rollout-2026-" + thread + ".jsonl",
      R"({"type":"session_meta","payload":{"cwd":"C:\\src\\tool","timestamp":"2026-03-01T10:00:00+01:00"}})"
      "\n");
  put(".codex/sessions/2026/rollout-123456789012345.jsonl",
      R"({"type":"session_meta","payload":{"source":{"subagent":{"thread_spawn":{"agent_path":"a/code_re-viewer"}}}}})"
      "\n"
      R"({"type":"response_item","payload":{"role":"user","content":[{"type":"input_text","text":"# AGENTS.md rules"}]}})"
      "\n");
  put("Downloads/conversations.json", "[]");

  json found = chatHistoryDiscover(*base::background(), chatHistoryRoots());
  json s1 = entryOf(found, "claude-code", "-home-p/s1.jsonl");
  EXPECT_EQ(s1["title"], "My name");
  EXPECT_EQ(s1["project"], "shop");
  EXPECT_EQ(s1["started"], 1767323046);  // the zoneless first stamp does not count
  EXPECT_EQ(entryOf(found, "claude-code", "-home-p/s2.jsonl")["title"], "Index two");
  json s3 = entryOf(found, "claude-code", "-home-p/s3.jsonl");
  EXPECT_EQ(s3["title"], "Fix the build");
  EXPECT_EQ(s3["project"], "");
  EXPECT_EQ(s3["started"], 0);
  json named = entryOf(found, "codex", "2026/rollout-2026-" + thread + ".jsonl");
  EXPECT_EQ(named["title"], "Named thread");
  EXPECT_EQ(named["project"], "tool");
  EXPECT_EQ(named["started"], 1772355600);
  EXPECT_EQ(entryOf(found, "codex", "2026/rollout-123456789012345.jsonl")["title"], "Subagent: code re viewer");
  EXPECT_EQ(entryOf(found, "web-export", "conversations.json")["title"], "Web conversations");
}

TEST_F(ChatHistoryTest, ALargeSessionIsReadAtItsHeadAndTailOnly) {
  // The summary sits in the last 256 KiB; the prompt in the middle is never read.
  std::string middle = std::string(3 * 1048576, ' ') + "\n" +
                       R"({"type":"custom-title","customTitle":"hidden"})" + "\n" + std::string(300000, ' ') + "\n";
  put(".claude/projects/p/big.jsonl", std::string(2097152, ' ') + "\n" + middle +
                                          R"({"type":"summary","summary":"Tail summary"})" + "\n");
  json found = chatHistoryDiscover(*base::background(), chatHistoryRoots());
  EXPECT_EQ(entryOf(found, "claude-code", "p/big.jsonl")["title"], "Tail summary");
}

TEST(ChatHistoryTitles, PromptsBecomeTitles) {
  const std::string long200(200, 'a');
  const std::string review =
      "Review this change for security vulnerabilities.\nChanged files (4):\n"
      "- src/a/one.go\n  - two.py\n- lib\\three.c\n- four.rs\n\nMore";
  const std::vector<std::pair<json, std::string>> cases = {
      {"  plain  sentence  ", "plain sentence"},
      {long200, std::string(180, 'a') + "…"},
      {json::array({{{"type", "input_text"}, {"text", "<environment_context>x</environment_context>"}},
                    {{"type", "input_text"}, {"text", "Second text"}}}),
       "Second text"},
      {"Before <system-reminder a=1>hidden\nstuff</permissions_instructions> after", "Before after"},
      {"<codex_internal_context>junk<objective> Goal here </objective></codex_internal_context>",
       "Goal here"},
      {"<codex_internal_context>no objective", ""},
      {"# Context for the run", ""},
      {"<command-name>/clear</command-name>", ""},
      {review, "Security review: one.go, two.py, three.c"},
      {"Review this change for security vulnerabilities. No list", "Review this change for security vulnerabilities. No list"},
      {json::array({{{"type", "image"}, {"text", "not text"}}}), ""},
      {42, ""},
  };
  for (const auto& [content, want] : cases) {
    EXPECT_EQ(historyPrompt(content), want) << content.dump();
  }
  EXPECT_EQ(historyShort(std::string("a \0 b\n\n c", 9), 10), "a b c");
  EXPECT_EQ(historyShort("ăîșțâ", 3), "ăîș…");
}

}  // namespace
}  // namespace rizodiv::account
