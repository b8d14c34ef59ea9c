#include "rizodiv/cli/terminal_view.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/base64.h"
#include "base/testing/temp_dir.h"
#include "rizodiv/cli/cli_manager.h"
#include "rizodiv/cli/cli_test_engine.h"

namespace rizodiv::cli {
namespace {

using namespace std::chrono_literals;

const std::string kConn = "0b6a3a4e-5d1c-4c8e-9a57-3f2b1c0d9e8f";
const std::string kConnGen = "7d2e9f10-aa31-4b6c-8e2d-51c0b7a4f3e2";
const std::string kOtherConn = "c93f0a2d-6b4e-4f1a-9d8c-2e7b5a1c3d40";

// Starts sessions that look like connected Codex sessions: the engine sets the
// native session id (which also picks what the stand-in program does) and the
// mode, and the test binds the session to one connection.
class nativeEngine : public fakeEngine {
 public:
  nativeEngine(std::string native, std::string mode)
      : native_(std::move(native)), mode_(std::move(mode)) {}
  base::Status Start(const base::ContextPtr& ctx, session& s, const std::string& m) override {
    auto ok = fakeEngine::Start(ctx, s, m);
    std::lock_guard lock(s.mu);
    s.nativeID = native_;
    s.mode = mode_;
    return ok;
  }

 private:
  std::string native_, mode_;
};

class TerminalViewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    workspace = std::filesystem::canonical(dir_.path()).string();
    Options o;
    o.Authorize = [](const base::ContextPtr&, const Binding&) -> base::Status { return {}; };
    o.ResolveWorkspace = [this](const base::ContextPtr&, const Binding&,
                                const std::string&) -> base::Result<std::string> {
      return workspace;
    };
    o.RuntimeRoot = dir_.path();
    // A loaded machine may take seconds to start Python for the version probe.
    o.VersionProbeTimeout = std::chrono::seconds(30);
    o.Executables[cliagents::kCodexProvider] =
        std::string(RIZODIV_SOURCE_DIR) + "/testing/terminal_program.py";
    o.Engines = [this](const std::string&) -> base::Result<std::shared_ptr<engine>> {
      return std::shared_ptr<engine>(std::make_shared<nativeEngine>(native, mode));
    };
    auto m = Manager::New(base::background(), o);
    ASSERT_TRUE(m);
    manager = *m;
    views = std::make_unique<TerminalViews>(*manager, clock);
  }
  void TearDown() override {
    views.reset();
    if (manager) (void)manager->Close();
  }

  // A session of `provider` whose native id is `nativeID`; its id.
  std::string session(const std::string& nativeID, const std::string& provider = "codex_cli") {
    native = nativeID;
    Binding b = testBinding();
    b.ConversationID = "conv-" + nativeID + provider;
    auto out = manager->Handle(base::background(), b, "cli_agent_start",
                               {{"provider", provider},
                                {"workspace_id", "ws"},
                                {"request_id", "r-" + nativeID + provider},
                                {"message", "hi"}});
    EXPECT_TRUE(out) << (out ? "" : out.error().message());
    if (!out) return {};
    std::string id = (*out)["session_id"];
    auto s = manager->find(id);
    std::lock_guard lock(s->mu);
    s->binding.ConnectionID = kConn;
    s->binding.ConnectionGeneration = kConnGen;
    return id;
  }
  base::Result<TerminalViewPage> open(const std::string& id, int cols = 80, int rows = 24) {
    return views->Open(base::background(), id, "owner", 1, cols, kConn, kConnGen, rows);
  }
  base::Result<TerminalViewPage> read(const std::string& id, const std::string& view,
                                      uint64_t after, int cols = 80, int rows = 24) {
    return views->Read(base::background(), id, "owner", 1, after, view, cols, rows);
  }
  // Reads on until `text` has appeared in the output after `after` (or the
  // view has closed): everything read, and the cursor in `after`.
  std::string readUntil(const std::string& id, const std::string& view, uint64_t& after,
                        const std::string& text, int cols = 80, int rows = 24) {
    std::string all;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < deadline) {
      auto page = read(id, view, after, cols, rows);
      if (!page) {
        ADD_FAILURE() << page.error().message();
        return all;
      }
      all += page->Data;
      after = page->Next;
      if (all.find(text) != std::string::npos || page->Closed) return all;
      if (page->Data.empty()) std::this_thread::sleep_for(20ms);
    }
    ADD_FAILURE() << "no \"" << text << "\" in " << all;
    return all;
  }

  base::TempDir dir_;
  std::string workspace, native, mode = "new";
  base::ManualClock clock{base::TimePoint{} + std::chrono::hours(1000)};
  std::shared_ptr<Manager> manager;
  std::unique_ptr<TerminalViews> views;
};

TEST_F(TerminalViewTest, RunsTheClientOnATerminalOfTheChatsSizeAndRelaysInputAndResizes) {
  std::string id = session("echo-1");
  auto opened = open(id, 20, 5);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->ViewID.size(), 32u);
  EXPECT_EQ(opened->Next, 0u);
  EXPECT_TRUE(opened->Data.empty());
  const std::string view = opened->ViewID;

  uint64_t after = 0;
  std::string out = readUntil(id, view, after, "cwd ", 20, 5);
  EXPECT_NE(out.find("size 20 5"), std::string::npos) << out;
  std::string dir = manager->find(id)->dir;
  EXPECT_NE(out.find("args --remote unix://" + dir + "/codex.sock resume echo-1"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("term xterm-256color truecolor"), std::string::npos) << out;
  EXPECT_NE(out.find("cwd " + workspace), std::string::npos) << out;

  // A read at another size resizes the terminal; the program sees it.
  out = readUntil(id, view, after, "size 300 150", 300, 150);
  EXPECT_NE(out.find("size 300 150"), std::string::npos);

  ASSERT_TRUE(views->Write(base::background(), id, "owner", 1, view, "hello\n"));
  out = readUntil(id, view, after, "got hello", 300, 150);
  EXPECT_NE(out.find("got hello"), std::string::npos) << out;
  ASSERT_TRUE(views->Write(base::background(), id, "owner", 1, view, std::string(8191, 'a') + "\n"))
      << "8192 bytes are one input";

  // Nothing new: the same cursor, and an open view is not closed.
  auto page = read(id, view, after, 300, 150);
  ASSERT_TRUE(page);
  // A cursor ahead of the output is refused.
  auto ahead = read(id, view, page->Next + 1000000);
  ASSERT_FALSE(ahead);
  EXPECT_TRUE(ahead.error().is(kErrAuthorityEnded));

  ASSERT_TRUE(views->Close(base::background(), id, "owner", 1, view));
  out = readUntil(id, view, after, "\x01never", 300, 150);
  page = read(id, view, after, 300, 150);
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->Data.empty());
  EXPECT_EQ(page->Next, after);
  EXPECT_TRUE(page->Closed);
  auto late = views->Write(base::background(), id, "owner", 1, view, "x");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(),
            "terminal_closed: that Codex terminal is no longer open; run Find sessions again");
}

TEST_F(TerminalViewTest, AFloodingProgramKeepsTheRingBoundAndReadersCatchUpInPages) {
  std::string id = session("flood-3145728");
  auto opened = open(id);
  ASSERT_TRUE(opened) << opened.error().message();
  const std::string view = opened->ViewID;

  // Wait (reading only the newest output) until the program has printed all.
  auto deadline = std::chrono::steady_clock::now() + 60s;
  bool done = false;
  while (!done && std::chrono::steady_clock::now() < deadline) {
    uint64_t after = 0;
    std::string tail;
    while (true) {
      auto page = read(id, view, after);
      ASSERT_TRUE(page) << page.error().message();
      if (page->Data.empty()) break;
      tail = page->Data;
      after = page->Next;
    }
    done = tail.find("FLOOD-DONE") != std::string::npos;
    if (!done) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(done);

  // A reader from the start has lost the oldest output and catches up on
  // what the ring holds, one bounded page at a time.
  uint64_t after = 0;
  std::string all;
  int pages = 0;
  bool first = true;
  while (true) {
    auto page = read(id, view, after);
    ASSERT_TRUE(page);
    if (page->Data.empty()) break;
    if (first) {
      EXPECT_TRUE(page->Truncated);
    }
    first = false;
    EXPECT_LE(page->Data.size(), kTerminalPageBytes + kTerminalReadBytes);
    EXPECT_FALSE(page->Closed);
    all += page->Data;
    after = page->Next;
    ++pages;
  }
  EXPECT_LE(all.size(), kTerminalRingBytes);
  EXPECT_GT(all.size(), kTerminalRingBytes - kTerminalReadBytes);
  EXPECT_GE(pages, 16);
  EXPECT_NE(all.rfind("FLOOD-DONE"), std::string::npos);
  // Chunks are whole: what is held starts where the program's output does.
  auto again = read(id, view, 0);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->Truncated);
  EXPECT_EQ(again->Data, all.substr(0, again->Data.size()));
}

TEST_F(TerminalViewTest, AnEndedProgramLeavesItsLastOutputReadableAndTheViewClosed) {
  std::string id = session("exit-1");
  auto opened = open(id);
  ASSERT_TRUE(opened) << opened.error().message();
  uint64_t after = 0;
  std::string out;
  auto deadline = std::chrono::steady_clock::now() + 30s;
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() < deadline) {
    auto page = read(id, opened->ViewID, after);
    ASSERT_TRUE(page);
    out += page->Data;
    after = page->Next;
    closed = page->Closed;
    if (!closed) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(closed);
  EXPECT_NE(out.find("bye"), std::string::npos) << out;
}

TEST_F(TerminalViewTest, ClosesAfterMoreThanThirtySecondsWithoutARead) {
  std::string id = session("echo-2");
  auto opened = open(id);
  ASSERT_TRUE(opened) << opened.error().message();
  const std::string view = opened->ViewID;
  // The watchdog has taken the last tick and sleeps again.
  auto settled = [&] { ASSERT_TRUE(clock.waitForTimers(1, 20s)); };
  auto tick = [&] {
    settled();
    clock.advance(kTerminalIdleCheck);
  };
  // Input does not count as a read, and answers whether the view is closed.
  auto open_ = [&] { return views->Write(base::background(), id, "owner", 1, view, "\n"); };

  tick();
  tick();
  settled();
  ASSERT_TRUE(read(id, view, 0));  // read at 20 s
  tick();
  tick();
  tick();  // 50 s: 30 s since the read, not more
  settled();
  ASSERT_TRUE(open_()) << "closed after exactly 30 s";
  ASSERT_TRUE(read(id, view, 0));  // read at 50 s
  for (int i = 0; i < 3; ++i) tick();  // 80 s
  settled();
  ASSERT_TRUE(open_());
  tick();  // 90 s: 40 s without a read
  auto deadline = std::chrono::steady_clock::now() + 20s;
  base::Status still = open_();
  while (still && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(20ms);
    still = open_();
  }
  ASSERT_FALSE(still);
  EXPECT_NE(still.error().message().find("terminal_closed"), std::string::npos);
  auto page = read(id, view, 0);
  ASSERT_TRUE(page);
  uint64_t after = 0;
  readUntil(id, view, after, "\x01never");
}

TEST_F(TerminalViewTest, RefusalsOfOpenReadWriteAndClose) {
  std::string codex = session("echo-3");
  std::string badNative = session("../etc");
  std::string claude = session("echo-4", "claude_cli");

  struct Case {
    std::string name, id, owner, connection;
    int cols, rows;
    std::string error;
  };
  const std::string ended = "CLI session authority ended or does not match";
  const std::string capability =
      "CLI capability is unavailable; use the native terminal to complete setup";
  const Case cases[] = {
      {"unknown session", "nope", "owner", kConn, 80, 24, "CLI session not found"},
      {"other owner", codex, "other", kConn, 80, 24, ended},
      {"other connection", codex, "owner", kOtherConn, 80, 24, ended},
      {"not codex", claude, "owner", kConn, 80, 24, capability},
      {"native id with path characters", badNative, "owner", kConn, 80, 24, capability},
      {"19 columns", codex, "owner", kConn, 19, 24, "invalid terminal dimensions"},
      {"301 columns", codex, "owner", kConn, 301, 24, "invalid terminal dimensions"},
      {"4 rows", codex, "owner", kConn, 80, 4, "invalid terminal dimensions"},
      {"151 rows", codex, "owner", kConn, 80, 151, "invalid terminal dimensions"},
  };
  for (const Case& c : cases) {
    auto out = views->Open(base::background(), c.id, c.owner, 1, c.cols, c.connection, kConnGen, c.rows);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().message(), c.error) << c.name;
  }

  // Before any open, and with a wrong view id after one.
  auto none = read(codex, "0123", 0);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(kErrAuthorityEnded));
  auto opened = open(codex);
  ASSERT_TRUE(opened) << opened.error().message();
  const std::string view = opened->ViewID;
  EXPECT_TRUE(read(codex, view, 0, 20, 5));
  for (auto [cols, rows] : {std::pair{19, 5}, {20, 151}}) {
    auto bad = read(codex, view, 0, cols, rows);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "invalid terminal dimensions");
  }
  EXPECT_FALSE(read(codex, "wrong", 0));
  EXPECT_FALSE(views->Write(base::background(), codex, "owner", 1, "wrong", "x"));
  EXPECT_FALSE(views->Close(base::background(), codex, "owner", 1, "wrong"));
  for (const std::string& input : {std::string(), std::string(8193, 'a')}) {
    auto bad = views->Write(base::background(), codex, "owner", 1, view, input);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message(), "invalid terminal input");
  }

  // A second open replaces the view; the first one is closed and gone.
  auto second = open(codex);
  ASSERT_TRUE(second);
  EXPECT_NE(second->ViewID, view);
  EXPECT_FALSE(read(codex, view, 0));

  // The session's end closes its view, and the view is no longer reachable.
  manager->find(codex)->ctx.cancel();
  auto after = read(codex, second->ViewID, 0);
  ASSERT_FALSE(after);
  EXPECT_TRUE(after.error().is(kErrAuthorityEnded));
}

TEST_F(TerminalViewTest, AttachedSessionsUseTheSharedServiceAndStartFailuresAreWrapped) {
  mode = "attach";
  std::string id = session("echo-5");
  auto opened = open(id);
  ASSERT_TRUE(opened) << opened.error().message();
  uint64_t after = 0;
  std::string out = readUntil(id, opened->ViewID, after, "cwd ");
  EXPECT_NE(out.find("args --remote unix:// resume echo-5"), std::string::npos) << out;

  TerminalViews failing(*manager, clock,
                        [](const base::SpawnOptions&, int, int) -> base::Result<platform::PtyProcess> {
                          return base::fail(kErrCapability);
                        });
  auto refused = failing.Open(base::background(), id, "owner", 1, 80, kConn, kConnGen, 24);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "could not open the connected Codex terminal: CLI capability is unavailable; use the "
            "native terminal to complete setup");
  EXPECT_TRUE(refused.error().is(kErrCapability));
}

TEST(TerminalViewPageTest, CarriesTheDataAsStandardBase64) {
  TerminalViewPage p{"v", std::string("\x00\xff>", 3), 4, true, false};
  EXPECT_EQ(toJson(p), (nlohmann::json{{"viewId", "v"},
                                       {"data", "AP8+"},
                                       {"next", 4},
                                       {"closed", true},
                                       {"truncated", false}}));
}

}  // namespace
}  // namespace rizodiv::cli
