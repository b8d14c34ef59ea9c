#include "platform/notifier.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "base/log.h"
#include "base/task_runner.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "testing/dbus_session.h"

namespace platform {
namespace {

using testing_peers::DbusSession;

constexpr char kBusName[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
constexpr char kTemplate[] = "notification_daemon";

std::unique_ptr<DbusSession> startSession() {
  auto session = DbusSession::start();
  if (!session) ADD_FAILURE() << session.error().message();
  return session ? std::move(*session) : nullptr;
}

// The app log of one test, read back from a file.
class LogCapture {
 public:
  LogCapture() : path_(dir_.join("app.log")) {
    base::setLogFile(::open(path_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
  }
  ~LogCapture() { base::setLogFile(-1); }
  std::string text() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  base::TempDir dir_;
  std::string path_;
};

using base::ScopedEnv;

TEST(NotifierTest, ShowsTheNoticeAsTheAppWithTheInformationIconForFiveSeconds) {
  auto session = startSession();
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->startMockTemplate(kTemplate, kBusName).has_value());

  DesktopNotifier notifier(session->address());
  auto shown = notifier.notify("Access requested", "Claude wants to read a file");
  ASSERT_TRUE(shown.has_value()) << shown.error().message();

  auto calls = session->mockCalls(kBusName, kPath, "Notify");
  ASSERT_TRUE(calls.has_value()) << calls.error().message();
  ASSERT_EQ(calls->size(), 1u);
  const auto& args = (*calls)[0].args;
  ASSERT_EQ(args.size(), 8u);
  EXPECT_EQ(args[0], "Nimbrook Rizodiv");
  EXPECT_EQ(args[1], "0");  // a new notice, replacing none
  EXPECT_EQ(args[2], "dialog-information");
  EXPECT_EQ(args[3], "Access requested");
  EXPECT_EQ(args[4], "Claude wants to read a file");
  EXPECT_EQ(args[7], "5000");
}

// Whether `count` reaches `want` within a wide margin for a loaded machine.
bool becomesTrue(const std::atomic<int>& count, int want) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (count.load() < want && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return count.load() >= want;
}

base::Status click(DbusSession& session, uint32_t id, const std::string& action) {
  return session.emitMockSignal(kBusName, kPath, kBusName, "ActionInvoked", "us",
                                "[<uint32 " + std::to_string(id) + ">, <'" + action + "'>]");
}

base::Status closed(DbusSession& session, uint32_t id, uint32_t reason) {
  return session.emitMockSignal(kBusName, kPath, kBusName, "NotificationClosed", "uu",
                                "[<uint32 " + std::to_string(id) + ">, <uint32 " +
                                    std::to_string(reason) + ">]");
}

TEST(NotifierTest, AClickOnTheNoticeRunsItsActionOnceAndOnlyForThatNotice) {
  auto session = startSession();
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->startMockTemplate(kTemplate, kBusName).has_value());
  DesktopNotifier notifier(session->address());
  std::atomic<int> first{0}, second{0};
  // The mock numbers its notices from 1.
  ASSERT_TRUE(notifier.notify("Task done", "a", [&] { ++first; }).has_value());
  ASSERT_TRUE(notifier.notify("Task done", "b", [&] { ++second; }).has_value());
  ASSERT_TRUE(notifier.notify("Plain", "c").has_value());

  auto calls = session->mockCalls(kBusName, kPath, "Notify");
  ASSERT_TRUE(calls.has_value() && calls->size() == 3u);
  EXPECT_EQ((*calls)[0].args[5], "['default', 'Open']");
  EXPECT_EQ((*calls)[2].args[5], "[]");  // a notice with nothing to open offers no click

  // Another action, a notice without a click and an unknown id run nothing.
  ASSERT_TRUE(click(*session, 1, "other").has_value());
  ASSERT_TRUE(click(*session, 3, "default").has_value());
  ASSERT_TRUE(click(*session, 9, "default").has_value());
  ASSERT_TRUE(click(*session, 2, "default").has_value());
  ASSERT_TRUE(becomesTrue(second, 1));
  ASSERT_TRUE(base::waitForSpawnedTasks(std::chrono::seconds(20)));
  EXPECT_EQ(first.load(), 0);
  // A second click on the same notice runs nothing more.
  ASSERT_TRUE(click(*session, 2, "default").has_value());
  ASSERT_TRUE(click(*session, 1, "default").has_value());
  ASSERT_TRUE(becomesTrue(first, 1));
  ASSERT_TRUE(base::waitForSpawnedTasks(std::chrono::seconds(20)));
  EXPECT_EQ(second.load(), 1);
}

TEST(NotifierTest, ANoticeTheDesktopClosedCannotBeClickedButAnExpiredOneCan) {
  auto session = startSession();
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->startMockTemplate(kTemplate, kBusName).has_value());
  DesktopNotifier notifier(session->address());
  std::atomic<int> dismissed{0}, expired{0};
  ASSERT_TRUE(notifier.notify("t", "1", [&] { ++dismissed; }).has_value());
  ASSERT_TRUE(notifier.notify("t", "2", [&] { ++expired; }).has_value());
  ASSERT_TRUE(closed(*session, 1, 2).has_value());  // dismissed by the person
  ASSERT_TRUE(closed(*session, 2, 1).has_value());  // expired, still in the desktop's list
  ASSERT_TRUE(click(*session, 1, "default").has_value());
  ASSERT_TRUE(click(*session, 2, "default").has_value());
  ASSERT_TRUE(becomesTrue(expired, 1));
  ASSERT_TRUE(base::waitForSpawnedTasks(std::chrono::seconds(20)));
  EXPECT_EQ(dismissed.load(), 0);
}

TEST(NotifierTest, BodyIsEscapedOnlyForServersThatReadMarkup) {
  struct Case {
    const char* name;
    std::optional<std::string> parameters;
    std::string wantBody;
  };
  const Case cases[] = {
      {"markup server", std::nullopt, "1 &lt; 2 &amp;&amp; &lt;b&gt;x&lt;/b&gt;"},
      {"plain server", R"({"capabilities": "body"})", "1 < 2 && <b>x</b>"},
  };
  for (const Case& c : cases) {
    auto session = startSession();
    ASSERT_TRUE(session);
    ASSERT_TRUE(session->startMockTemplate(kTemplate, kBusName, c.parameters).has_value());
    DesktopNotifier notifier(session->address());
    ASSERT_TRUE(notifier.notify("t", "1 < 2 && <b>x</b>").has_value()) << c.name;
    auto calls = session->mockCalls(kBusName, kPath, "Notify");
    ASSERT_TRUE(calls.has_value() && calls->size() == 1u) << c.name;
    EXPECT_EQ((*calls)[0].args[4], c.wantBody) << c.name;
  }
}

TEST(NotifierTest, TextThatIsNotValidUtf8StillReachesTheDesktop) {
  auto session = startSession();
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->startMockTemplate(kTemplate, kBusName).has_value());
  DesktopNotifier notifier(session->address());
  ASSERT_TRUE(notifier.notify("bad \xff byte", std::string("nul\0here", 8)).has_value());
  auto calls = session->mockCalls(kBusName, kPath, "Notify");
  ASSERT_TRUE(calls.has_value() && calls->size() == 1u);
  EXPECT_EQ((*calls)[0].args[3], "bad \xEF\xBF\xBD byte");
  EXPECT_EQ((*calls)[0].args[4], "nul here");
}

TEST(NotifierTest, KeepsOneConnectionForSuccessiveNotices) {
  auto session = startSession();
  ASSERT_TRUE(session);
  ASSERT_TRUE(session->startMockTemplate(kTemplate, kBusName).has_value());
  DesktopNotifier notifier(session->address());
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(notifier.notify("t", "b").has_value());
  auto calls = session->mockCalls(kBusName, kPath, "Notify");
  ASSERT_TRUE(calls.has_value());
  EXPECT_EQ(calls->size(), 3u);
  // The capabilities are asked once per connection, not once per notice.
  auto caps = session->mockCalls(kBusName, kPath, "GetCapabilities");
  ASSERT_TRUE(caps.has_value());
  EXPECT_EQ(caps->size(), 1u);
}

TEST(NotifierTest, WithoutADesktopServiceOnlyTheTitleGoesToTheLog) {
  auto session = startSession();
  ASSERT_TRUE(session);
  struct Case {
    const char* name;
    std::string address;
  };
  const Case cases[] = {
      {"bus without a notification service", session->address()},
      {"no bus to reach", "unix:path=/nonexistent/rizodiv-test/bus"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    DesktopNotifier notifier(c.address);
    EXPECT_FALSE(notifier.notify("Grant expired", "secret body detail").has_value()) << c.name;
    std::string text = log.text();
    EXPECT_NE(text.find("Grant expired"), std::string::npos) << c.name << ": " << text;
    EXPECT_EQ(text.find("secret body detail"), std::string::npos) << c.name << ": " << text;
  }
}

TEST(NotifierTest, SessionBusComesFromTheEnvironmentAndIsNeverStarted) {
  base::TempDir runtime;
  {
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", "unix:path=/run/user/1/bus");
    ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path());
    EXPECT_EQ(sessionBusAddress(), "unix:path=/run/user/1/bus");
  }
  {
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    ScopedEnv xdg("XDG_RUNTIME_DIR", runtime.path());
    EXPECT_EQ(sessionBusAddress(), "");  // no socket there

    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string socketPath = runtime.join("bus");
    ASSERT_LT(socketPath.size(), sizeof addr.sun_path);
    socketPath.copy(addr.sun_path, socketPath.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(sessionBusAddress(), "unix:path=" + socketPath);
    ::close(fd);
  }
  {
    ScopedEnv address("DBUS_SESSION_BUS_ADDRESS", "");
    ScopedEnv xdg("XDG_RUNTIME_DIR", std::nullopt);
    EXPECT_EQ(sessionBusAddress(), "");
    LogCapture log;
    EXPECT_FALSE(DesktopNotifier().notify("No bus here", "b").has_value());
    EXPECT_NE(log.text().find("No bus here"), std::string::npos);
  }
}

}  // namespace
}  // namespace platform
