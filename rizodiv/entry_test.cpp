#include "rizodiv/entry.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>

#include "base/testing/temp_dir.h"

namespace rizodiv {
namespace {

// Launch-at-login values in memory, with failures to inject.
class FakeRunKey : public platform::RunKeyOps {
 public:
  std::map<std::string, std::string> values;
  std::optional<base::Error> readError, writeError, delError;
  std::vector<std::string> calls;

  base::Result<std::string> read(const std::string& name) override {
    calls.push_back("read " + name);
    if (readError) return base::fail(*readError);
    auto it = values.find(name);
    if (it == values.end()) return base::fail(base::Error::fromErrno("read " + name, ENOENT));
    return it->second;
  }
  base::Status write(const std::string& name, const std::string& value) override {
    calls.push_back("write " + name + "=" + value);
    if (writeError) return base::fail(*writeError);
    values[name] = value;
    return {};
  }
  base::Status del(const std::string& name) override {
    calls.push_back("del " + name);
    if (delError) return base::fail(*delError);
    values.erase(name);
    return {};
  }
};

base::Result<base::FileStatus> missing(const std::string& p) {
  return base::fail(base::Error::fromErrno("lstat " + p, ENOENT));
}
base::Result<base::FileStatus> present(const std::string&) { return base::FileStatus{}; }

struct Logged {
  std::vector<std::string> lines;
  LogFn fn() {
    return [this](std::string_view m) { lines.emplace_back(m); };
  }
};

void touch(const std::string& path) { std::ofstream(path) << "x"; }

TEST(MigrateRunKeyTest, RulesForLegacyAndCurrentValues) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> before;
    StatFn lstat;
    std::map<std::string, std::string> after;
  };
  const std::string exe = "/opt/nr/nimbrook-rizodiv";
  const std::string quotedExe = "\"" + exe + "\"";
  Case cases[] = {
      {"legacy value moves to the current name",
       {{"NimbrookLocal", "\"/old/nimbrook-local\""}},
       missing,
       {{"NimbrookRizodiv", quotedExe}}},
      {"no value at all means launch at login is off", {}, missing, {}},
      {"current value at a missing legacy executable is rewritten",
       {{"NimbrookRizodiv", "  \"/old/NIMBROOK-LOCAL\" "}},
       missing,
       {{"NimbrookRizodiv", quotedExe}}},
      {"unquoted value at a missing legacy executable is rewritten",
       {{"NimbrookRizodiv", "/old/nimbrook-local"}},
       missing,
       {{"NimbrookRizodiv", quotedExe}}},
      {"current value at an existing legacy executable stays",
       {{"NimbrookRizodiv", "\"/old/nimbrook-local\""}},
       present,
       {{"NimbrookRizodiv", "\"/old/nimbrook-local\""}}},
      {"current value at another program stays",
       {{"NimbrookRizodiv", "\"/usr/bin/other\""}},
       missing,
       {{"NimbrookRizodiv", "\"/usr/bin/other\""}}},
  };
  for (auto& c : cases) {
    FakeRunKey rk;
    rk.values = c.before;
    auto r = migrateRunKey(rk, exe, c.lstat);
    EXPECT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(rk.values, c.after) << c.name;
  }
}

TEST(MigrateRunKeyTest, FailuresAreWrappedAndReported) {
  const base::Error denied = base::Error::sentinel("access denied");
  {
    FakeRunKey rk;
    rk.values["NimbrookLocal"] = "\"/old/nimbrook-local\"";
    rk.writeError = denied;
    auto r = migrateRunKey(rk, "/x", missing);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "write new value: access denied");
    EXPECT_TRUE(r.error().is(denied));
    EXPECT_EQ(rk.values.count("NimbrookLocal"), 1u);
  }
  {
    FakeRunKey rk;
    rk.values["NimbrookLocal"] = "\"/old/nimbrook-local\"";
    rk.delError = denied;
    auto r = migrateRunKey(rk, "/x", missing);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), "delete legacy value: access denied");
  }
  {
    FakeRunKey rk;
    rk.readError = denied;
    auto r = migrateRunKey(rk, "/x", missing);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is(denied));
    EXPECT_EQ(rk.calls, std::vector<std::string>{"read NimbrookLocal"});
  }
  {
    FakeRunKey rk;
    rk.values["NimbrookRizodiv"] = "\"/old/nimbrook-local\"";
    auto r = migrateRunKey(rk, "/x", [](const std::string& p) -> base::Result<base::FileStatus> {
      return base::fail(base::Error::fromErrno("lstat " + p, EACCES));
    });
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().hasErrno(EACCES));
    EXPECT_EQ(rk.values["NimbrookRizodiv"], "\"/old/nimbrook-local\"");
  }
}

class WindowsMigrationTest : public ::testing::Test {
 protected:
  void TearDown() override { clearExecutableOverrideForTest(); }
  base::TempDir tmp;
  Logged log;
};

TEST_F(WindowsMigrationTest, RenamesLegacyExecutableAndPointsLaunchAtLoginAtIt) {
  std::string legacy = tmp.path() + "/nimbrook-local";
  std::string target = tmp.path() + "/nimbrook-rizodiv";
  touch(legacy);
  platform::XdgAutostart rk(tmp.path() + "/autostart");
  ASSERT_TRUE(rk.write("NimbrookRizodiv", "\"" + legacy + "\""));

  runWindowsMigration(
      {"nimbrook-local"}, [&] { return base::Result<std::string>(legacy); }, base::lstatPath,
      base::renamePath, rk, log.fn());

  EXPECT_TRUE(log.lines.empty()) << log.lines[0];
  EXPECT_TRUE(base::lstatPath(target).has_value());
  EXPECT_FALSE(base::lstatPath(legacy).has_value());
  EXPECT_EQ(appExecutable().value(), target);
  EXPECT_EQ(rk.read("NimbrookRizodiv").value(), "\"" + target + "\"");
}

TEST_F(WindowsMigrationTest, ExistingTargetKeepsCurrentExecutableButStillMigratesRunKey) {
  std::string legacy = tmp.path() + "/nimbrook-local";
  std::string target = tmp.path() + "/nimbrook-rizodiv";
  touch(legacy);
  touch(target);
  FakeRunKey rk;
  rk.values["NimbrookLocal"] = "\"/elsewhere/nimbrook-local\"";

  runWindowsMigration(
      {"x"}, [&] { return base::Result<std::string>(legacy); }, base::lstatPath, base::renamePath,
      rk, log.fn());

  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0],
            "Windows migration: target already exists: " + target + "; keeping current executable");
  EXPECT_TRUE(base::lstatPath(legacy).has_value());
  EXPECT_EQ(rk.values,
            (std::map<std::string, std::string>{{"NimbrookRizodiv", "\"" + legacy + "\""}}));
}

TEST_F(WindowsMigrationTest, UpdateConfirmAnywhereSkipsEverything) {
  bool asked = false;
  FakeRunKey rk;
  rk.values["NimbrookLocal"] = "\"/x\"";
  runWindowsMigration(
      {"prog", "--foo", "--update-confirm", "--bar"},
      [&] {
        asked = true;
        return base::Result<std::string>("/a/nimbrook-local");
      },
      base::lstatPath, base::renamePath, rk, log.fn());
  EXPECT_FALSE(asked);
  EXPECT_TRUE(rk.calls.empty());
}

TEST_F(WindowsMigrationTest, FailuresLogTheirLinesAndStartUpGoesOn) {
  FakeRunKey rk;
  runWindowsMigration(
      {"x"}, [] { return base::Result<std::string>(base::fail("no /proc")); }, base::lstatPath,
      base::renamePath, rk, log.fn());
  EXPECT_EQ(log.lines, std::vector<std::string>{
                           "Windows migration: executable: no /proc; continuing startup"});
  EXPECT_TRUE(rk.calls.empty());

  log.lines.clear();
  rk.readError = base::Error("registry unavailable");
  runWindowsMigration(
      {"x"}, [] { return base::Result<std::string>("/a/nimbrook-local"); }, missing,
      [](const std::string&, const std::string&) -> base::Status {
        return base::fail("rename refused");
      },
      rk, log.fn());
  EXPECT_EQ(log.lines,
            (std::vector<std::string>{
                "Windows migration: rename: rename refused; keeping current executable",
                "Windows migration: Run key: registry unavailable; continuing startup"}));
}

TEST_F(WindowsMigrationTest, StatFailureOfTargetIsLogged) {
  FakeRunKey rk;
  runWindowsMigration(
      {"x"}, [] { return base::Result<std::string>("/a/Nimbrook-Local"); },
      [](const std::string& p) -> base::Result<base::FileStatus> {
        return base::fail(base::Error("stat " + p + ": permission denied"));
      },
      base::renamePath, rk, log.fn());
  EXPECT_EQ(log.lines[0],
            "Windows migration: stat target: stat /a/nimbrook-rizodiv: permission denied; "
            "keeping current executable");
}

TEST(WebviewMigrationTest, ChoosesProfileFolder) {
  base::TempDir tmp;
  const std::string legacy = tmp.path() + "/nimbrook-local";
  const std::string current = tmp.path() + "/nimbrook-rizodiv";
  Logged log;

  EXPECT_EQ(migrateWebviewData("", base::statPath, base::renamePath, log.fn()), "");
  EXPECT_EQ(migrateWebviewData(tmp.path(), base::statPath, base::renamePath, log.fn()), current);

  ::mkdir(legacy.c_str(), 0700);
  touch(legacy + "/Preferences");
  EXPECT_EQ(migrateWebviewData(tmp.path(), base::statPath, base::renamePath, log.fn()), current);
  EXPECT_TRUE(base::statPath(current + "/Preferences").has_value());
  EXPECT_EQ(log.lines, std::vector<std::string>{"WebView2 profile migrated to " + current});

  log.lines.clear();
  ::mkdir(legacy.c_str(), 0700);
  EXPECT_EQ(migrateWebviewData(tmp.path(), base::statPath, base::renamePath, log.fn()), legacy);
  EXPECT_TRUE(log.lines.empty());
}

TEST(WebviewMigrationTest, LegacyFileIsNotAProfileAndFailuresKeepLegacy) {
  base::TempDir tmp;
  const std::string legacy = tmp.path() + "/nimbrook-local";
  const std::string current = tmp.path() + "/nimbrook-rizodiv";
  Logged log;
  touch(legacy);
  EXPECT_EQ(migrateWebviewData(tmp.path(), base::statPath, base::renamePath, log.fn()), current);

  ::unlink(legacy.c_str());
  ::mkdir(legacy.c_str(), 0700);
  auto refuse = [](const std::string&, const std::string&) -> base::Status {
    return base::fail("rename: busy");
  };
  EXPECT_EQ(migrateWebviewData(tmp.path(), base::statPath, refuse, log.fn()), legacy);
  EXPECT_EQ(log.lines, std::vector<std::string>{
                           "WebView2 profile migration: rename: busy; using existing profile"});

  log.lines.clear();
  auto sourceFails = [](const std::string& p) -> base::Result<base::FileStatus> {
    return base::fail(base::Error("stat " + p + ": io error"));
  };
  EXPECT_EQ(migrateWebviewData(tmp.path(), sourceFails, base::renamePath, log.fn()), legacy);
  EXPECT_EQ(log.lines[0], "WebView2 profile migration: stat source: stat " + legacy +
                              ": io error; using existing profile");
}

// A profile made while the folder was named "NimbrookRizodiv.exe" is moved to the
// executable's name once, with the browser's home beside it; a folder already under
// the new name is never replaced.
TEST(WebviewMigrationTest, MovesExeNamedProfileOnce) {
  struct Case {
    std::string name;
    std::string instance;
    std::vector<std::string> before;  // folders made first, each holding a file "mark"
    std::vector<std::string> after;   // the folders whose "mark" then names them
    std::vector<std::string> gone;
  };
  const Case cases[] = {
      {"profile and home move",
       "",
       {"NimbrookRizodiv.exe", "NimbrookRizodiv.exe-home"},
       {"nimbrook-rizodiv=NimbrookRizodiv.exe", "nimbrook-rizodiv-home=NimbrookRizodiv.exe-home"},
       {"NimbrookRizodiv.exe", "NimbrookRizodiv.exe-home"}},
      {"a profile under the new name is kept",
       "",
       {"NimbrookRizodiv.exe", "nimbrook-rizodiv"},
       {"nimbrook-rizodiv=nimbrook-rizodiv", "NimbrookRizodiv.exe=NimbrookRizodiv.exe"},
       {}},
      {"a home under the new name is kept",
       "",
       {"NimbrookRizodiv.exe", "NimbrookRizodiv.exe-home", "nimbrook-rizodiv-home"},
       {"nimbrook-rizodiv=NimbrookRizodiv.exe", "nimbrook-rizodiv-home=nimbrook-rizodiv-home",
        "NimbrookRizodiv.exe-home=NimbrookRizodiv.exe-home"},
       {"NimbrookRizodiv.exe"}},
      {"an instance moves its own",
       "qa",
       {"NimbrookRizodiv.exe", "NimbrookRizodiv.exe-qa"},
       {"nimbrook-rizodiv-qa=NimbrookRizodiv.exe-qa", "NimbrookRizodiv.exe=NimbrookRizodiv.exe"},
       {"NimbrookRizodiv.exe-qa", "nimbrook-rizodiv"}},
  };
  for (const Case& c : cases) {
    base::TempDir tmp;
    for (const auto& dir : c.before) {
      ::mkdir((tmp.path() + "/" + dir).c_str(), 0700);
      std::ofstream(tmp.path() + "/" + dir + "/mark") << dir;
    }
    Logged log;
    moveExeNamedProfile(tmp.path(), c.instance, base::lstatPath, base::renamePath, log.fn());
    for (const auto& pair : c.after) {
      const auto eq = pair.find('=');
      std::ifstream in(tmp.path() + "/" + pair.substr(0, eq) + "/mark");
      std::string mark((std::istreambuf_iterator<char>(in)), {});
      EXPECT_EQ(mark, pair.substr(eq + 1)) << c.name << ": " << pair;
    }
    for (const auto& dir : c.gone) {
      EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/" + dir)) << c.name << ": " << dir;
    }
    // Once moved, a later start has nothing to move.
    log.lines.clear();
    moveExeNamedProfile(tmp.path(), c.instance, base::lstatPath, base::renamePath, log.fn());
    EXPECT_TRUE(log.lines.empty()) << c.name;
  }
}

TEST(WebviewMigrationTest, ExeNamedProfileMoveFailuresKeepIt) {
  base::TempDir tmp;
  const std::string old = tmp.path() + "/NimbrookRizodiv.exe";
  Logged log;
  // A file of that name is no profile.
  touch(old);
  moveExeNamedProfile(tmp.path(), "", base::lstatPath, base::renamePath, log.fn());
  EXPECT_TRUE(log.lines.empty());
  EXPECT_FALSE(std::filesystem::exists(tmp.path() + "/nimbrook-rizodiv"));

  ::unlink(old.c_str());
  ::mkdir(old.c_str(), 0700);
  auto refuse = [](const std::string&, const std::string&) -> base::Status {
    return base::fail("rename: busy");
  };
  moveExeNamedProfile(tmp.path(), "", base::lstatPath, refuse, log.fn());
  EXPECT_EQ(log.lines,
            std::vector<std::string>{"profile folder move: rename: busy; keeping " + old});
  EXPECT_TRUE(std::filesystem::is_directory(old));

  log.lines.clear();
  moveExeNamedProfile("", "", base::lstatPath, base::renamePath, log.fn());
  EXPECT_TRUE(log.lines.empty());
}

TEST(AppExecutableTest, FindsRenamedExecutable) {
  base::TempDir tmp;
  touch(tmp.path() + "/nimbrook-rizodiv");
  auto moved = [&] { return base::Result<std::string>(tmp.path() + "/nimbrook-local"); };
  EXPECT_EQ(appExecutableWith(moved, base::statPath).value(), tmp.path() + "/nimbrook-rizodiv");

  auto other = [&] { return base::Result<std::string>(tmp.path() + "/gone-program"); };
  EXPECT_EQ(appExecutableWith(other, base::statPath).value(), tmp.path() + "/gone-program");

  std::string bundle = tmp.path() + "/Nimbrook Rizodiv.app/Contents/MacOS";
  std::filesystem::create_directories(bundle);
  touch(bundle + "/run");
  auto mac = [&] {
    return base::Result<std::string>(tmp.path() + "/NimbrookLocal.app/Contents/MacOS/run");
  };
  EXPECT_EQ(appExecutableWith(mac, base::statPath).value(), bundle + "/run");

  auto fails = [] { return base::Result<std::string>(base::fail("no exe")); };
  EXPECT_FALSE(appExecutableWith(fails, base::statPath).has_value());
}

// Each instance value has a browser profile of its own, named inside the folder's
// parent whatever the value holds.
TEST(SingleInstanceTest, EachInstanceHasItsOwnWebviewFolder) {
  const std::string folder = "/home/p/.config/nimbrook-rizodiv";
  EXPECT_EQ(webviewFolderForInstance(folder, ""), folder);
  EXPECT_EQ(webviewFolderForInstance(folder, "qa"), folder + "-qa");
  EXPECT_EQ(webviewFolderForInstance(folder, "../x y"), folder + "-..%2Fx+y");
  EXPECT_NE(webviewFolderForInstance(folder, "a"), webviewFolderForInstance(folder, "b"));
  const std::string longOne = webviewFolderForInstance(folder, std::string(300, 'v'));
  EXPECT_EQ(longOne.find('/', folder.size()), std::string::npos);
  EXPECT_LE(longOne.size(), folder.size() + 65);
  EXPECT_EQ(webviewFolderForInstance("", "qa"), "");
}

TEST(SingleInstanceTest, IdentityTakesInstanceValue) {
  EXPECT_EQ(singleInstanceIdentity(""), "ai.nimbrook.rizodiv");
  EXPECT_EQ(singleInstanceIdentity("qa"), "ai.nimbrook.rizodiv.qa");
}

}  // namespace
}  // namespace rizodiv
