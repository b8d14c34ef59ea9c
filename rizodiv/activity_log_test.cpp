#include "rizodiv/activity_log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <limits>
#include <mutex>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "base/testing/file_contents.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "base/time_format.h"
#include "base/utf8.h"
#include "rizodiv/app.h"
#include "testing/recording_frontend.h"

namespace rizodiv {
namespace {

using namespace std::chrono_literals;

constexpr char kMark[] = "… [truncated]";
constexpr int64_t kLimit = 52428800;

LogEntry entry(const std::string& action, const std::string& path = "",
               const std::string& status = "") {
  LogEntry e;
  e.Action = action;
  e.Path = path;
  e.Status = status;
  return e;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

using EventWindow = testing_peers::RecordingFrontend;

class ActivityLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::setEnvForTest("HOME", home.path().c_str());
    app = NewApp(clock);
    (void)takeActivityRotations();
  }

  void attachWindow() {
    auto runtime = std::make_shared<webhost::RuntimeContext>(
        webhost::RuntimeContext{base::background(), &window});
    std::lock_guard lock(app->mu);
    app->ctx = runtime;
  }
  std::string dir() const { return home.path() + "/.nimbrook"; }
  std::string logPath() const { return dir() + "/activity.log"; }

  base::TempDir home;
  base::ManualClock clock{base::TimePoint{} + std::chrono::hours(24 * 365 * 56)};
  EventWindow window;
  std::shared_ptr<App> app;
};

TEST_F(ActivityLogTest, RingKeepsLast200WithGrowingIds) {
  EXPECT_EQ(GetActivityCursor(*app), "0");
  for (int i = 0; i < 201; ++i) addLogFullThumbWho(*app, "read_file", "/p", "ok", "");
  auto logs = GetLogs(*app);
  ASSERT_EQ(logs.size(), 200u);
  EXPECT_EQ(logs.front().ID, "2");
  EXPECT_EQ(logs.back().ID, "201");
  EXPECT_EQ(GetActivityCursor(*app), "201");
  EXPECT_EQ(lines(base::fileContents(logPath())).size(), 201u);
}

TEST_F(ActivityLogTest, ConnectionEntriesAreNotCountedAndOnlyExactOkIsSuccess) {
  addLogFullThumbWho(*app, "read_file", "/p", "ok", "");
  std::string first = GetStats(*app).lastActivity;
  clock.advance(5s);
  addLogFullThumbWho(*app, "connect", "", "ok", "");
  addLogFullThumbWho(*app, "disconnect", "", "refused", "");
  Stats stats = GetStats(*app);
  EXPECT_EQ(stats.commandCount, 1);
  EXPECT_EQ(stats.errorCount, 0);
  EXPECT_EQ(stats.lastActivity, first);

  addLogFullThumbWho(*app, "exec", "", "OK", "");
  stats = GetStats(*app);
  EXPECT_EQ(stats.commandCount, 2);
  EXPECT_EQ(stats.errorCount, 1);
  EXPECT_EQ(stats.lastActivity, base::formatClock(clock.now()));
  EXPECT_NE(stats.lastActivity, first);
  EXPECT_EQ(GetLogs(*app).size(), 4u);
}

TEST(ActivityTextTest, CutsToCapAtCharacterBoundaryAndRepairsUtf8) {
  struct Case {
    const char* name;
    std::string text;
    size_t cap;
    std::string want;
  };
  const std::string e = "\u00e9";  // two bytes
  auto times = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  const Case cases[] = {
      {"ascii over the cap", std::string(5000, 'a'), 4096, std::string(4081, 'a') + kMark},
      {"exactly the cap", std::string(4096, 'a'), 4096, std::string(4096, 'a')},
      {"short", "read_file", 256, "read_file"},
      {"invalid bytes",
       "a\xff\xfe"
       "b",
       256,
       "a\uFFFD\uFFFD"
       "b"},
      // 241 bytes would split an "é"; the cut keeps 120 of them.
      {"multibyte over the cap", times(e, 200), 256, times(e, 120) + kMark},
      // Repair triples each bad byte, pushing a text that fitted past the cap.
      {"repair overflows the cap", std::string(256, '\xff'), 256, times("\uFFFD", 80) + kMark},
      {"one bad byte at the cap", std::string(255, 'a') + "\xff", 256,
       std::string(241, 'a') + kMark},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = activityText(c.text, c.cap);
    EXPECT_EQ(got, c.want);
    EXPECT_LE(got.size(), c.cap);
    EXPECT_TRUE(base::isValidUtf8(got));
  }
}

TEST(ActivityTextTest, EveryFieldHasItsOwnCap) {
  const std::string big(10000, 'x');
  LogEntry e{"7", "10:00:00", big, big, big, big, 3, big, big, big, big};
  LogEntry b = boundedActivityEntry(e);
  EXPECT_EQ(b.Action.size(), 256u);
  EXPECT_EQ(b.Path.size(), 4096u);
  EXPECT_EQ(b.Status.size(), 4096u);
  EXPECT_EQ(b.Detail.size(), 8192u);
  EXPECT_EQ(b.Thumb.size(), 4096u);
  EXPECT_EQ(b.Agent.size(), 512u);
  EXPECT_EQ(b.Purpose.size(), 2048u);
  EXPECT_EQ(b.Chat.size(), 512u);
  EXPECT_EQ(b.Returncode, 3);
  EXPECT_EQ(b.ID, "7");
  EXPECT_EQ(b.Time, "10:00:00");
}

TEST_F(ActivityLogTest, RequesterGivesAgentPurposeAndChat) {
  permissions::grantRequester agent;
  agent.Kind = permissions::kRequesterKindAgent;
  agent.AgentSlug = "helper";
  agent.Name = "Helper";
  agent.Audience = permissions::kAudienceExternal;
  agent.Purpose = "tidy the folder";
  agent.ConversationTitle = "Cleanup";
  LogExtras extras;
  extras.returncode = 0;
  extras.requester = agent;
  addLogFullThumbWho(*app, "list_dir", "/tmp", "ok", "", extras);
  addLogFullThumbWho(*app, "vault.delete", "key", "ok", "");

  auto logs = GetLogs(*app);
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].Agent, "Helper (external agent)");
  EXPECT_EQ(logs[0].Purpose, "tidy the folder");
  EXPECT_EQ(logs[0].Chat, "Cleanup");
  EXPECT_EQ(logs[0].Returncode, 0);
  // The zero requester names nobody: no agent, purpose or chat keys.
  auto j = toJson(logs[1]);
  EXPECT_FALSE(j.contains("agent"));
  EXPECT_FALSE(j.contains("purpose"));
  EXPECT_FALSE(j.contains("chat"));
  EXPECT_FALSE(j.contains("returncode"));
}

TEST_F(ActivityLogTest, EntriesAreStoredCapped) {
  addLogFullThumbWho(*app, "read_file", std::string(5000, 'p'), "bad \xff", "");
  auto logs = GetLogs(*app);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].Path, std::string(4081, 'p') + kMark);
  EXPECT_EQ(logs[0].Status, "bad \uFFFD");
}

TEST_F(ActivityLogTest, EmitsLogThenStatsToTheWindowOnly) {
  addLogFullThumbWho(*app, "read_file", "/early", "ok", "");
  EXPECT_TRUE(window.events.empty());

  std::vector<std::string> sunk;
  app->uiEvent = [&](const std::string& name, const nlohmann::json&) { sunk.push_back(name); };
  attachWindow();
  LogExtras extras;
  extras.returncode = 1;
  addLogFullThumbWho(*app, "exec", "/bin/true", "exit 1", "true", extras);

  EXPECT_TRUE(sunk.empty());
  ASSERT_EQ(window.events.size(), 2u);
  std::string now = base::formatClock(clock.now());
  EXPECT_EQ(window.events[0].first, "log");
  EXPECT_EQ(window.events[0].second,
            nlohmann::json::parse(R"({"id":"2","time":")" + now +
                                  R"(","action":"exec","path":"/bin/true","status":"exit 1",)"
                                  R"("detail":"true","returncode":1})"));
  EXPECT_EQ(window.events[1].first, "stats");
  EXPECT_EQ(window.events[1].second,
            nlohmann::json::parse(R"({"commandCount":2,"errorCount":1,"blockedCount":0,)"
                                  R"("lastActivity":")" +
                                  now + R"(","connectedSecs":0})"));
}

// Holds the first "log" event it is sent until released, as a window that is
// slow to take one would.
class HeldWindow : public testing_peers::RecordingFrontend {
 public:
  void emitEvent(const std::string& name, const nlohmann::ordered_json& payload) override {
    if (name == "log" && !held_.exchange(true)) {
      std::unique_lock lock(holdMu_);
      holding_ = true;
      cv_.notify_all();
      cv_.wait_for(lock, 30s, [&] { return released_; });
    }
    RecordingFrontend::emitEvent(name, payload);
  }
  bool waitUntilHolding() {
    std::unique_lock lock(holdMu_);
    return cv_.wait_for(lock, 30s, [&] { return holding_; });
  }
  void release() {
    std::lock_guard lock(holdMu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::atomic<bool> held_{false};
  std::mutex holdMu_;
  std::condition_variable cv_;
  bool holding_ = false;
  bool released_ = false;
};

TEST_F(ActivityLogTest, TheWindowIsLeftWithTheNewestCountsWhenTwoEntriesEndTogether) {
  HeldWindow held;
  {
    std::lock_guard lock(app->mu);
    app->ctx = std::make_shared<webhost::RuntimeContext>(
        webhost::RuntimeContext{base::background(), &held});
  }
  // The first entry is counted, then waits to hand its events over while the
  // second is counted and handed over whole.
  std::thread first([&] { addLogFullThumbWho(*app, "stat", "/a", "ok", ""); });
  ASSERT_TRUE(held.waitUntilHolding());
  addLogFullThumbWho(*app, "stat", "/b", "ok", "");
  held.release();
  first.join();

  std::vector<int64_t> counts;
  for (const auto& [name, payload] : held.take()) {
    if (name == "stats") counts.push_back(payload["commandCount"].get<int64_t>());
  }
  ASSERT_FALSE(counts.empty());
  EXPECT_TRUE(std::is_sorted(counts.begin(), counts.end()));
  EXPECT_EQ(counts.back(), 2);
  EXPECT_EQ(GetStats(*app).commandCount, 2);
}

TEST_F(ActivityLogTest, FileLinesHaveFixedKeyOrderAndHtmlEscapes) {
  LogEntry full = entry("exec", "/p", "ok");
  full.ID = "9";  // neither the number nor the time of day is written
  full.Time = "01:02:03";
  full.Detail = "a<b & c>d";
  full.Returncode = 2;
  full.Thumb = "/t.jpg";
  full.Agent = "Ana";
  full.Purpose = "why";
  full.Chat = "Plan \"x\"";
  writeActivityLine(full, clock.now());
  writeActivityLine(entry("connect", "", "ok"), clock.now());

  std::string ts = base::formatRfc3339(clock.now());
  auto got = lines(base::fileContents(logPath()));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(
      got[0],
      R"({"action":"exec","agent":"Ana","chat":"Plan \"x\"","detail":"a\u003cb \u0026 c\u003ed",)"
      R"("path":"/p","purpose":"why","returncode":2,"status":"ok","thumb":"/t.jpg","ts":")" +
          ts + R"("})");
  EXPECT_EQ(got[1],
            R"({"action":"connect","detail":"","path":"","status":"ok","ts":")" + ts + R"("})");
  EXPECT_TRUE(base::parseRfc3339(ts).has_value());
  EXPECT_EQ(base::fileContents(logPath()).back(), '\n');

  struct stat st {};
  ASSERT_EQ(::stat(logPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The line as a JSON object of the entry's fields dumps it, the entry cut first.
std::string dumpedObjectLine(const LogEntry& entry, base::TimePoint now) {
  LogEntry e = boundedActivityEntry(entry);
  nlohmann::ordered_json j;
  j["action"] = e.Action;
  if (!e.Agent.empty()) j["agent"] = e.Agent;
  if (!e.Chat.empty()) j["chat"] = e.Chat;
  j["detail"] = e.Detail;
  j["path"] = e.Path;
  if (!e.Purpose.empty()) j["purpose"] = e.Purpose;
  if (e.Returncode) j["returncode"] = *e.Returncode;
  j["status"] = e.Status;
  if (!e.Thumb.empty()) j["thumb"] = e.Thumb;
  j["ts"] = base::formatRfc3339(now);
  auto line = base::dumpJson(j, base::JsonEscape::kHtml);
  return line ? *line + "\n" : std::string();
}

TEST_F(ActivityLogTest, FileLinesAreTheBytesOfTheDumpedObject) {
  const std::string e = "\u00e9";  // two bytes
  auto times = [](const std::string& s, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += s;
    return out;
  };
  auto with = [](std::function<void(LogEntry&)> set) {
    LogEntry x = entry("read_file", "/p", "ok");
    set(x);
    return x;
  };
  // Every text `extra` bytes longer than its cap.
  auto atCaps = [&](size_t extra) {
    return with([extra](LogEntry& x) {
      x.Action = std::string(256 + extra, 'a');
      x.Path = std::string(4096 + extra, 'p');
      x.Status = std::string(4096 + extra, 's');
      x.Detail = std::string(8192 + extra, 'd');
      x.Thumb = std::string(4096 + extra, 't');
      x.Agent = std::string(512 + extra, 'g');
      x.Purpose = std::string(2048 + extra, 'u');
      x.Chat = std::string(512 + extra, 'c');
    });
  };
  const std::string controls =
      std::string("q\"b\\s/\b\f\n\r\t\x01\x1f\x7f", 14) + std::string(1, '\0');
  const std::string invalid = "a\xff\xfe|\xe2\x80|\xc0\xaf|\xed\xa0\x80|\xf4\x90\x80\x80|z";
  struct Case {
    const char* name;
    LogEntry e;
  };
  const Case cases[] = {
      {"plain", entry("stat", "/home/u/share/small.txt", "ok")},
      {"all empty", LogEntry{}},
      {"escapes everywhere", with([&](LogEntry& x) {
         x.Action = x.Path = x.Status = x.Detail = x.Thumb = x.Agent = x.Purpose = x.Chat =
             controls;
       })},
      {"page-unsafe characters", with([](LogEntry& x) {
         x.Path = "/a<b>&c";
         x.Detail = "<script>&amp;</script>";
         x.Agent = "<&>";
       })},
      {"line separators", with([](LogEntry& x) {
         x.Path = "a\u2028b\u2029c";
         x.Chat = "\u2028";
         x.Detail = "\u2027\u202a";  // neighbours stay as they are
       })},
      {"invalid UTF-8", with([&](LogEntry& x) {
         x.Action = x.Path = x.Status = x.Detail = x.Thumb = x.Agent = x.Purpose = x.Chat = invalid;
       })},
      {"every text at its cap", atCaps(0)},
      {"every text one byte over its cap", atCaps(1)},
      {"cut through characters and escapes", with([&](LogEntry& x) {
         x.Action = times(e, 200);
         x.Path = times("<\u2028", 1000);
         x.Detail = std::string(8191, 'd') + "\xff";
         x.Chat = std::string(300, '\xff');
       })},
      {"returncode zero", with([](LogEntry& x) { x.Returncode = 0; })},
      {"returncode negative", with([](LogEntry& x) { x.Returncode = -9; })},
      {"returncode extremes", with([](LogEntry& x) {
         x.Returncode = std::numeric_limits<int>::min();
         x.Thumb = "/t.jpg";
       })},
      {"returncode largest",
       with([](LogEntry& x) { x.Returncode = std::numeric_limits<int>::max(); })},
      {"id and time are not written", with([](LogEntry& x) {
         x.ID = "12";
         x.Time = "01:02:03";
         x.Purpose = "why";
       })},
  };
  std::string want;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock.advance(1s);
    want += dumpedObjectLine(c.e, clock.now());
    writeActivityLine(c.e, clock.now());
    ASSERT_EQ(base::fileContents(logPath()), want);
  }

  // Through an entry of the log: the line is the dumped object of what the ring keeps.
  ::unlink(logPath().c_str());
  want.clear();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    clock.advance(1s);
    LogExtras extras;
    extras.returncode = c.e.Returncode;
    extras.thumb = c.e.Thumb;
    extras.requester.Name = c.e.Agent;  // a requester of no kind is labelled by its name
    extras.requester.Purpose = c.e.Purpose;
    extras.requester.ConversationTitle = c.e.Chat;
    addLogFullThumbWho(*app, c.e.Action, c.e.Path, c.e.Status, c.e.Detail, extras);
    want += dumpedObjectLine(GetLogs(*app).back(), clock.now());
    ASSERT_EQ(base::fileContents(logPath()), want);
  }
}

TEST_F(ActivityLogTest, AnythingButARegularFileAtThePathStopsWritingSilently) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path, const std::string& outside)> make;
  };
  const Case cases[] = {
      {"folder", [](const std::string& p, const std::string&) { ::mkdir(p.c_str(), 0700); }},
      {"link to a file",
       [](const std::string& p, const std::string& outside) {
         std::ofstream(outside) << "keep\n";
         ASSERT_EQ(::symlink(outside.c_str(), p.c_str()), 0);
       }},
      {"dangling link",
       [](const std::string& p, const std::string& outside) {
         ASSERT_EQ(::symlink(outside.c_str(), p.c_str()), 0);
       }},
      {"fifo", [](const std::string& p, const std::string&) { ::mkfifo(p.c_str(), 0600); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    base::TempDir other;
    base::setEnvForTest("HOME", other.path().c_str());
    std::string dirPath = other.path() + "/.nimbrook";
    ASSERT_EQ(::mkdir(dirPath.c_str(), 0700), 0);
    std::string outside = other.path() + "/outside";
    bool existed = false;
    c.make(dirPath + "/activity.log", outside);
    existed = ::access(outside.c_str(), F_OK) == 0;

    addLogFullThumbWho(*app, "read_file", "/p", "ok", "");

    if (existed) {
      EXPECT_EQ(base::fileContents(outside), "keep\n");
    } else {
      EXPECT_NE(::access(outside.c_str(), F_OK), 0) << "a link target was created";
    }
    struct stat st {};
    ASSERT_EQ(::lstat((dirPath + "/activity.log").c_str(), &st), 0);
    EXPECT_FALSE(S_ISREG(st.st_mode));
  }
  // The entries themselves are kept.
  EXPECT_EQ(GetLogs(*app).size(), std::size(cases));
}

TEST_F(ActivityLogTest, WithoutAnAbsoluteHomeThereIsNoFile) {
  base::TempDir cwd;
  char* old = ::getcwd(nullptr, 0);
  ASSERT_EQ(::chdir(cwd.path().c_str()), 0);
  base::setEnvForTest("HOME", "relative-home");

  EXPECT_EQ(activityLogPath(), "");
  EXPECT_EQ(LogFilePath(), "");
  addLogFullThumbWho(*app, "read_file", "/p", "ok", "");
  bool opened = false;
  EXPECT_EQ(OpenLogFile([&](const std::string&) -> base::Status {
              opened = true;
              return {};
            }),
            kActivityLogUnavailable);
  EXPECT_FALSE(opened);
  EXPECT_NE(::access((cwd.path() + "/relative-home").c_str(), F_OK), 0);

  ASSERT_EQ(::chdir(old), 0);
  ::free(old);
  EXPECT_EQ(GetLogs(*app).size(), 1u);
}

TEST_F(ActivityLogTest, RotatesWhenTheNextLinePassesTheLimit) {
  LogEntry e = entry("read_file", "/p", "ok");
  writeActivityLine(e, clock.now());
  const int64_t line = static_cast<int64_t>(base::fileContents(logPath()).size());
  auto setSize = [&](int64_t size) { ASSERT_EQ(::truncate(logPath().c_str(), size), 0); };
  auto sizeOf = [](const std::string& path) -> int64_t {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_size : -1;
  };

  // Exactly at the limit after the write: no rotation.
  setSize(kLimit - line);
  writeActivityLine(e, clock.now());
  EXPECT_EQ(sizeOf(logPath()), kLimit);
  EXPECT_EQ(sizeOf(logPath() + ".1"), -1);
  EXPECT_EQ(takeActivityRotations().rotations, 0u);

  // One byte more: the file becomes the previous generation; none was removed.
  setSize(kLimit - line + 1);
  writeActivityLine(e, clock.now());
  EXPECT_EQ(sizeOf(logPath() + ".1"), kLimit - line + 1);
  EXPECT_EQ(sizeOf(logPath()), line);
  auto taken = takeActivityRotations();
  EXPECT_EQ(taken.rotations, 1u);
  EXPECT_EQ(taken.removedBytes, 0u);

  // Again: the older generation is removed and its size counted.
  setSize(kLimit);
  writeActivityLine(e, clock.now());
  EXPECT_EQ(sizeOf(logPath() + ".1"), kLimit);
  EXPECT_EQ(sizeOf(logPath()), line);
  taken = takeActivityRotations();
  EXPECT_EQ(taken.rotations, 1u);
  EXPECT_EQ(taken.removedBytes, static_cast<uint64_t>(kLimit - line + 1));

  taken = takeActivityRotations();
  EXPECT_EQ(taken.rotations, 0u);
  EXPECT_EQ(taken.removedBytes, 0u);
}

TEST_F(ActivityLogTest, RotationThatCannotRemoveTheOldGenerationLosesTheLine) {
  writeActivityLine(entry("a"), clock.now());
  ASSERT_EQ(::truncate(logPath().c_str(), kLimit), 0);
  // A folder with something in it cannot be removed as a file.
  ASSERT_EQ(::mkdir((logPath() + ".1").c_str(), 0700), 0);
  std::ofstream(logPath() + ".1/x") << "x";

  writeActivityLine(entry("b"), clock.now());
  struct stat st {};
  ASSERT_EQ(::stat(logPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_size, kLimit);
  EXPECT_EQ(takeActivityRotations().rotations, 0u);
}

// Someone may remove, move or replace the file between two lines: the next
// line goes to whatever regular file the path names then, never to the old one.
TEST_F(ActivityLogTest, EachLineGoesToTheFileThePathNamesAtThatMoment) {
  struct Case {
    const char* name;
    std::function<void(const std::string& path, const std::string& aside)> change;
    const char* before;  // what the path holds before the second line
  };
  const Case cases[] = {
      {"removed", [](const std::string& p, const std::string&) { ::unlink(p.c_str()); }, ""},
      {"moved aside",
       [](const std::string& p, const std::string& aside) { ::rename(p.c_str(), aside.c_str()); },
       ""},
      {"replaced by another file",
       [](const std::string& p, const std::string& aside) {
         ::rename(p.c_str(), aside.c_str());
         std::ofstream(p) << "other\n";
       },
       "other\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string aside = logPath() + ".aside";
    ::unlink(logPath().c_str());
    ::unlink(aside.c_str());
    writeActivityLine(entry("first"), clock.now());
    c.change(logPath(), aside);
    writeActivityLine(entry("second"), clock.now());

    const std::string now = base::fileContents(logPath());
    ASSERT_TRUE(now.starts_with(c.before)) << now;
    auto got = lines(now.substr(std::string_view(c.before).size()));
    ASSERT_EQ(got.size(), 1u) << now;
    EXPECT_NE(got[0].find(R"("action":"second")"), std::string::npos) << got[0];
    if (::access(aside.c_str(), F_OK) == 0) {
      EXPECT_EQ(base::fileContents(aside).find("second"), std::string::npos);
    }
  }
}

TEST_F(ActivityLogTest, ConcurrentWritersLeaveWholeLines) {
  constexpr int kThreads = 8, kEach = 40;
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          addLogFullThumbWho(*app, "exec", std::to_string(t), "ok", std::string(3000, 'd'));
        }
      });
    }
  }
  auto got = lines(base::fileContents(logPath()));
  ASSERT_EQ(got.size(), static_cast<size_t>(kThreads * kEach));
  for (const auto& l : got) ASSERT_TRUE(base::parseJsonObject(l).has_value()) << l.substr(0, 80);
  EXPECT_EQ(GetActivityCursor(*app), std::to_string(kThreads * kEach));
  EXPECT_EQ(GetStats(*app).commandCount, kThreads * kEach);
}

// A line handed over while another writer has the file is written by that one,
// with whatever else came meanwhile: every line still arrives, each writer's in
// the order it wrote them, and the line that would pass the limit still goes to
// a fresh file after the rotation, wherever it falls among those written together.
TEST_F(ActivityLogTest, ConcurrentWritersKeepTheirOrderAcrossARotation) {
  writeActivityLine(entry("start"), clock.now());
  constexpr int64_t kRoom = 20000;  // room for about 200 of the 400 lines
  ASSERT_EQ(::truncate(logPath().c_str(), kLimit - kRoom), 0);
  constexpr int kThreads = 8, kEach = 50;
  {
    std::vector<std::jthread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([&, t] {
        for (int i = 0; i < kEach; ++i) {
          writeActivityLine(entry("w", std::to_string(t), std::to_string(i)), clock.now());
        }
      });
    }
  }
  EXPECT_EQ(takeActivityRotations().rotations, 1u);
  // What was written after the sparse start of the older generation, then the file.
  std::ifstream older(logPath() + ".1", std::ios::binary);
  older.seekg(kLimit - kRoom);
  std::string written((std::istreambuf_iterator<char>(older)), std::istreambuf_iterator<char>());
  EXPECT_LE(kLimit - kRoom + static_cast<int64_t>(written.size()), kLimit);
  written += base::fileContents(logPath());

  std::vector<int> next(kThreads, 0);
  for (const std::string& l : lines(written)) {
    auto line = base::parseJsonObject(l);
    ASSERT_TRUE(line.has_value()) << l.substr(0, 80);
    const int t = std::stoi(base::jsonString(*line, "path"));
    ASSERT_GE(t, 0);
    ASSERT_LT(t, kThreads);
    EXPECT_EQ(base::jsonString(*line, "status"), std::to_string(next[t])) << "writer " << t;
    ++next[t];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kEach) << "writer " << t;
}

TEST_F(ActivityLogTest, OpenLogFileCreatesAnEmptyPrivateFileThenOpensIt) {
  std::vector<std::string> opened;
  auto record = [&](const std::string& path) -> base::Status {
    opened.push_back(path);
    return {};
  };
  EXPECT_EQ(OpenLogFile(record), "");
  ASSERT_EQ(opened, std::vector<std::string>{logPath()});
  EXPECT_EQ(base::fileContents(logPath()), "");
  struct stat st {};
  ASSERT_EQ(::stat(logPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // An existing log is opened as it is.
  addLogFullThumbWho(*app, "read_file", "/p", "ok", "");
  std::string before = base::fileContents(logPath());
  EXPECT_EQ(OpenLogFile(record), "");
  EXPECT_EQ(base::fileContents(logPath()), before);

  EXPECT_EQ(
      OpenLogFile([](const std::string&) -> base::Status { return base::fail("xdg-open failed"); }),
      "xdg-open failed");
}

TEST(LogDomainTest, AnswersTheHostOfTheUrlArgument) {
  struct Case {
    nlohmann::json args;
    std::string want;
  };
  const Case cases[] = {
      {{{"url", "https://example.com/a?b=c"}}, "example.com"},
      {{{"url", "http://localhost:8080/x"}}, "localhost:8080"},
      {{{"url", "https://user:pw@example.org/"}}, "example.org"},
      {{{"url", "http://[::1]:9000/"}}, "[::1]:9000"},
      {{{"url", "example.com"}}, ""},  // no scheme: a path, not a host
      {{{"url", "https://exa\x01mple.com"}}, ""},
      {{{"url", 42}}, ""},
      {{{"other", "https://example.com"}}, ""},
      {nlohmann::json::array(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.dump());
    EXPECT_EQ(logDomain(c.args), c.want);
  }
}

}  // namespace
}  // namespace rizodiv
