#include "rizodiv/platform_services.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "base/task_runner.h"
#include "base/testing/temp_dir.h"
#include "platform/autostart.h"
#include "platform/dialogs.h"
#include "platform/notifier.h"
#include "platform/opener.h"
#include "testing/dbus_session.h"
#include "testing/forwarding_page.h"
#include "testing/recorder_program.h"

namespace rizodiv {
namespace {

using testing_peers::DbusSession;
using testing_peers::RecorderProgram;
using Calls = std::vector<std::vector<std::string>>;

constexpr char kBusName[] = "org.freedesktop.Notifications";
constexpr char kPath[] = "/org/freedesktop/Notifications";
constexpr auto kTaskWait = std::chrono::seconds(10);
const base::TimePoint kStart = base::TimePoint{} + std::chrono::hours(24 * 365 * 55);

class PlatformServicesTest : public ::testing::Test {
 protected:
  PlatformServices::Parts parts() {
    return {
        .notifier = nullptr,
        .opener = std::make_shared<platform::Opener>(opener.path()),
        .runKey = autostart,
        .executable = [this]() -> base::Result<std::string> { return exe; },
    };
  }

  // A notification service on a bus of this test's own, and services that use it.
  std::unique_ptr<PlatformServices> servicesOnFakeDesktop() {
    auto started = DbusSession::start();
    if (!started) {
      ADD_FAILURE() << started.error().message();
      return nullptr;
    }
    session = std::move(*started);
    if (auto mock = session->startMockTemplate("notification_daemon", kBusName); !mock) {
      ADD_FAILURE() << mock.error().message();
      return nullptr;
    }
    auto p = parts();
    p.notifier = std::make_shared<platform::DesktopNotifier>(session->address());
    return std::make_unique<PlatformServices>(std::move(p), clock);
  }

  // The titles of the notices the fake service has received, once every
  // notifying task has ended.
  std::vector<std::string> shownTitles() {
    EXPECT_TRUE(base::waitForSpawnedTasks(kTaskWait));
    auto calls = session->mockCalls(kBusName, kPath, "Notify");
    EXPECT_TRUE(calls.has_value()) << calls.error().message();
    std::vector<std::string> titles;
    if (calls) {
      for (const auto& call : *calls) titles.push_back(call.args.at(3));
    }
    return titles;
  }

  std::string entryPath() const { return tmp.join("autostart/NimbrookRizodiv.desktop"); }

  base::TempDir tmp;
  base::ManualClock clock{kStart};
  RecorderProgram opener{tmp.path(), "xdg-open"};
  RecorderProgram zenity{tmp.path(), "zenity", "printf '/home/u/Shared Work\\n'"};
  std::shared_ptr<platform::XdgAutostart> autostart =
      std::make_shared<platform::XdgAutostart>(tmp.join("autostart"));
  base::Result<std::string> exe = std::string("/opt/Nimbrook Rizodiv/nimbrook-rizodiv");
  std::unique_ptr<DbusSession> session;
};

TEST_F(PlatformServicesTest, ANoticeWithinTwoSecondsOfTheLastShownIsDropped) {
  auto services = servicesOnFakeDesktop();
  ASSERT_TRUE(services);
  services->notifyOS("first", "b");
  clock.advance(std::chrono::milliseconds(1999));
  services->notifyOS("too soon", "b");
  clock.advance(std::chrono::milliseconds(1));
  services->notifyOS("two seconds later", "b");
  clock.advance(std::chrono::milliseconds(500));
  services->notifyOS("too soon again", "b");
  // Each notice goes out on a task of its own, so they may reach the desktop in
  // either order.
  EXPECT_THAT(shownTitles(), ::testing::UnorderedElementsAre("first", "two seconds later"));
}

TEST_F(PlatformServicesTest, NoticesFromManyThreadsAtOnceShowOnlyOne) {
  auto services = servicesOnFakeDesktop();
  ASSERT_TRUE(services);
  std::vector<std::jthread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&services, i] { services->notifyOS("notice " + std::to_string(i), ""); });
  }
  threads.clear();
  EXPECT_EQ(shownTitles().size(), 1u);
}

TEST_F(PlatformServicesTest, AClockSetBackDoesNotSilenceNotices) {
  auto services = servicesOnFakeDesktop();
  ASSERT_TRUE(services);
  services->notifyOS("before", "b");
  clock.set(kStart - std::chrono::hours(1));
  services->notifyOS("after the clock went back", "b");
  // Each notice goes out on a task of its own: either may arrive first.
  EXPECT_THAT(shownTitles(), ::testing::UnorderedElementsAre("before", "after the clock went back"));
}

TEST_F(PlatformServicesTest, TheCallerNeverWaitsForTheDesktop) {
  auto p = parts();
  // A desktop that is slow to answer.
  struct StuckNotifier : platform::Notifier {
    base::Status notify(const std::string&, const std::string&, platform::NoticeClick) override {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      return {};
    }
  };
  p.notifier = std::make_shared<StuckNotifier>();
  PlatformServices services(std::move(p), clock);
  auto started = std::chrono::steady_clock::now();
  services.notifyOS("t", "b");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(250));
  EXPECT_TRUE(base::waitForSpawnedTasks(kTaskWait));
}

TEST_F(PlatformServicesTest, RevealOpensTheCleanedPathAndIgnoresTheExitStatus) {
  struct Case {
    std::string path;
    std::string opened;
  };
  const Case cases[] = {
      {"/home/u//Shared/./docs/../work/", "/home/u/Shared/work"},
      {"/../etc/./", "/etc"},
      {"-dir/../-reports", "./-reports"},
  };
  for (const Case& c : cases) {
    base::TempDir dir;
    // File managers may exit non-zero although the folder opened.
    RecorderProgram failing(dir.path(), "xdg-open", "exit 1");
    auto p = parts();
    p.opener = std::make_shared<platform::Opener>(failing.path());
    PlatformServices services(std::move(p), clock);
    auto revealed = services.revealPath(c.path);
    EXPECT_TRUE(revealed.has_value()) << c.path;
    EXPECT_EQ(failing.calls(), (Calls{{c.opened}})) << c.path;
  }
}

TEST_F(PlatformServicesTest, OpenReportsAFailingOpenerWithNoFallback) {
  auto p = parts();
  PlatformServices ok(p, clock);
  EXPECT_TRUE(ok.openPath("https://example.com/docs").has_value());
  ASSERT_EQ(opener.calls().size(), 1u);
  EXPECT_EQ(testing_peers::forwardedAddress(opener.calls()[0].at(0)), "https://example.com/docs");

  RecorderProgram failing(tmp.path(), "failing-open", "exit 4");
  p.opener = std::make_shared<platform::Opener>(failing.path());
  auto opened = PlatformServices(p, clock).openPath("/home/u/report.pdf");
  ASSERT_FALSE(opened.has_value());
  EXPECT_EQ(opened.error().message(), failing.path() + ": exit status 4");
  EXPECT_EQ(failing.calls().size(), 1u);

  p.opener = std::make_shared<platform::Opener>(tmp.join("missing-open"));
  EXPECT_FALSE(PlatformServices(p, clock).openPath("/home/u/report.pdf").has_value());
  EXPECT_FALSE(PlatformServices(p, clock).revealPath("/home/u").has_value());
}

TEST_F(PlatformServicesTest, RevealFolderStartsNothingForAPathThatIsNotAllowed) {
  PlatformServices services(parts(), clock);
  int asked = 0;
  AllowedPathFn refuse = [&](const std::string&) {
    ++asked;
    return false;
  };
  AllowedPathFn allowAll = [&](const std::string&) {
    ++asked;
    return true;
  };

  EXPECT_EQ(services.RevealFolder("", allowAll), kFolderNotAllowed);
  EXPECT_EQ(asked, 0);  // empty is refused before asking
  EXPECT_EQ(services.RevealFolder("/etc", refuse), kFolderNotAllowed);
  EXPECT_EQ(services.RevealFolder("/etc", AllowedPathFn()), kFolderNotAllowed);
  EXPECT_TRUE(opener.calls().empty());

  EXPECT_EQ(services.RevealFolder("/home/u/Shared", allowAll), "");
  EXPECT_EQ(opener.calls(), (Calls{{"/home/u/Shared"}}));

  auto p = parts();
  p.opener = std::make_shared<platform::Opener>(tmp.join("missing-open"));
  EXPECT_NE(PlatformServices(p, clock).RevealFolder("/home/u/Shared", allowAll), "");
}

TEST_F(PlatformServicesTest, LaunchAtLoginWritesTheQuotedExecutableAndTurnsOffOnce) {
  PlatformServices services(parts(), clock);
  EXPECT_FALSE(services.launchAtLoginEnabled());
  // Off while already off: nothing to remove, and no folder made for it.
  EXPECT_TRUE(services.setLaunchAtLoginEnabled(false).has_value());
  EXPECT_FALSE(std::filesystem::exists(tmp.join("autostart")));

  ASSERT_TRUE(services.setLaunchAtLoginEnabled(true).has_value());
  EXPECT_TRUE(services.launchAtLoginEnabled());
  EXPECT_EQ(autostart->read("NimbrookRizodiv").value(),
            "\"/opt/Nimbrook Rizodiv/nimbrook-rizodiv\"");

  ASSERT_TRUE(services.setLaunchAtLoginEnabled(false).has_value());
  EXPECT_FALSE(services.launchAtLoginEnabled());
  EXPECT_FALSE(std::filesystem::exists(entryPath()));
  EXPECT_TRUE(services.setLaunchAtLoginEnabled(false).has_value());
}

TEST_F(PlatformServicesTest, AnEntryWithAnEmptyCommandIsNotEnabled) {
  std::filesystem::create_directories(tmp.join("autostart"));
  std::ofstream(entryPath()) << "[Desktop Entry]\nType=Application\nExec=\n";
  EXPECT_FALSE(PlatformServices(parts(), clock).launchAtLoginEnabled());
}

TEST_F(PlatformServicesTest, LaunchAtLoginFailuresNameTheStepThatFailed) {
  {
    exe = base::fail("readlink /proc/self/exe: No such file or directory");
    auto set = PlatformServices(parts(), clock).setLaunchAtLoginEnabled(true);
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().message(),
              "cannot locate the executable: readlink /proc/self/exe: No such file or directory");
    exe = std::string("/opt/x/nimbrook-rizodiv");
  }
  {
    // The autostart folder's place is taken by a file.
    std::ofstream(tmp.join("autostart")) << "not a folder";
    auto set = PlatformServices(parts(), clock).setLaunchAtLoginEnabled(true);
    ASSERT_FALSE(set.has_value());
    EXPECT_TRUE(set.error().message().starts_with("cannot write the Run entry: "))
        << set.error().message();
    std::filesystem::remove(tmp.join("autostart"));
  }
  {
    // Something that cannot be unlinked where the entry belongs.
    std::filesystem::create_directories(entryPath());
    auto set = PlatformServices(parts(), clock).setLaunchAtLoginEnabled(false);
    ASSERT_FALSE(set.has_value());
    EXPECT_TRUE(set.error().message().starts_with("cannot remove the Run entry: "))
        << set.error().message();
  }
}

TEST_F(PlatformServicesTest, SelectFoldersAsksOnlyOnceTheWindowIsReady) {
  auto early = SelectFolders(nullptr);
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().message(), kFolderPickerNotReady);
  EXPECT_TRUE(zenity.calls().empty());

  platform::ZenityDialogs dialogs(zenity.path());
  auto chosen = SelectFolders(&dialogs);
  ASSERT_TRUE(chosen.has_value()) << chosen.error().message();
  EXPECT_EQ(*chosen, "/home/u/Shared Work");
  EXPECT_EQ(zenity.calls(),
            (Calls{{"--file-selection", "--directory", "--title=Alege un folder"}}));
}

TEST_F(PlatformServicesTest, SelectFoldersCancelIsEmptyAndNoWayToAskIsAnError) {
  RecorderProgram cancelling(tmp.path(), "cancelling-zenity", "exit 1");
  platform::ZenityDialogs cancelled(cancelling.path());
  EXPECT_EQ(SelectFolders(&cancelled).value(), "");

  platform::NoDialogs noWay;
  auto none = SelectFolders(&noWay);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().message(),
            "Could not open the folder picker: no display to show a dialog on");
}

class CommonFoldersTest : public ::testing::Test {
 protected:
  std::string mkdir(const std::string& relative) {
    std::string path = tmp.join(relative);
    std::filesystem::create_directories(path);
    return path;
  }

  base::TempDir tmp;
  std::string home = tmp.join("home");
};

TEST_F(CommonFoldersTest, CandidatesComeInOrderAndOnlyWhenTheyAreFolders) {
  mkdir("home/Dokumente");
  mkdir("home/Documents");  // the user-directory setting points elsewhere
  mkdir("home/Schreibtisch");
  mkdir("home/Desktop");  // so does the desktop's
  mkdir("home/Rizodiv");  // named after the program: not a folder of the person's
  mkdir("home/Downloads");
  mkdir("cloud/Desktop");
  mkdir("cloud/Rizodiv");
  mkdir("home/source/repos");
  mkdir("elsewhere/projects");
  std::filesystem::create_directory_symlink(tmp.join("elsewhere/projects"), home + "/Projects");
  std::ofstream(home + "/dev") << "a file, not a folder";
  mkdir("home/code");

  FolderSources sources{
      .home = home,
      .oneDrive = tmp.join("cloud/"),
      .userDirs = platform::UserDirs::parse(
          "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\nXDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n", home),
  };
  std::vector<folderCandidate> want = {
      {"Documents", home + "/Dokumente"},
      {"Desktop", home + "/Schreibtisch"},
      {"Downloads", home + "/Downloads"},
      {"OneDrive Desktop", tmp.join("cloud/Desktop")},
      {"source/repos", home + "/source/repos"},
      {"Projects", home + "/Projects"},
      {"code", home + "/code"},
  };
  EXPECT_EQ(commonFolderCandidates(sources), want);
  EXPECT_EQ(toJson(want).at(3),
            (nlohmann::json{{"label", "OneDrive Desktop"}, {"path", tmp.join("cloud/Desktop")}}));
}

TEST_F(CommonFoldersTest, WithoutAUserDirectorySettingTheDesktopIsTheHomeDesktopFolder) {
  mkdir("home/Desktop");
  FolderSources sources{.home = home, .oneDrive = "", .userDirs = {}};
  EXPECT_EQ(commonFolderCandidates(sources),
            (std::vector<folderCandidate>{{"Desktop", home + "/Desktop"}}));
}

TEST_F(CommonFoldersTest, ASameFolderIgnoringCaseIsListedOnceUnderTheEarlierLabel) {
  mkdir("home/Documents");
  mkdir("HOME/documents");
  FolderSources sources{.home = home, .oneDrive = tmp.join("HOME"), .userDirs = {}};
  EXPECT_EQ(commonFolderCandidates(sources),
            (std::vector<folderCandidate>{{"Documents", home + "/Documents"}}));

  // A user directory that names a folder already listed.
  sources.oneDrive.clear();
  sources.userDirs = platform::UserDirs::parse("XDG_DOWNLOAD_DIR=\"$HOME/DOCUMENTS\"\n", home);
  mkdir("home/DOCUMENTS");
  EXPECT_EQ(commonFolderCandidates(sources),
            (std::vector<folderCandidate>{{"Documents", home + "/Documents"}}));
}

TEST_F(CommonFoldersTest, WithoutAHomeOnlyOneDriveFoldersAreOffered) {
  mkdir("cloud/Documents");
  mkdir("cloud/Desktop");
  FolderSources sources{.home = "", .oneDrive = tmp.join("cloud"), .userDirs = {}};
  EXPECT_EQ(commonFolderCandidates(sources),
            (std::vector<folderCandidate>{{"OneDrive Documents", tmp.join("cloud/Documents")},
                                          {"OneDrive Desktop", tmp.join("cloud/Desktop")}}));
  EXPECT_TRUE(commonFolderCandidates(FolderSources{}).empty());
}

}  // namespace
}  // namespace rizodiv
