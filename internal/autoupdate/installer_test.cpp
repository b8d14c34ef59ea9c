#include "internal/autoupdate/installer.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "base/base64.h"
#include "base/file_status.h"
#include "base/hash.h"
#include "base/helper_executables.h"
#include "base/process.h"
#include "base/random.h"
#include "base/testing/file_contents.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "base/time_format.h"
#include "internal/autoupdate/manifest.h"

namespace autoupdate {
namespace {

using Json = nlohmann::ordered_json;

constexpr char kUpdateBase[] = "https://updates.example.com/rizodiv/";
constexpr char kReleaseVersion[] = "1.2.3";
// Generous: the new copy of the program starts on a loaded machine.
constexpr auto kHelperWait = std::chrono::seconds(60);

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void putFile(const std::string& path, const std::string& bytes, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  ::chmod(path.c_str(), mode);
}

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string fakeApp(const std::string& label, const std::string& mode) {
  return readAll(FAKE_APP) + "\nFAKEAPP:" + label + ":" + mode + "\n";
}

// An installed program, an update root with one release in it, a plan and a
// stand-in for the running program that the helper waits for.
class Install {
 public:
  Install() {
    ::mkdir(dir_.join("app").c_str(), 0700);
    ::mkdir(dir_.join("updates").c_str(), 0700);
    ::mkdir(workDir.c_str(), 0700);
    old = fakeApp("old", "confirm");
    putFile(target, old, 0755);
    // A helper executable of the installed version beside it.
    putFile(helper, "old helper", 0755);
    std::string stageTemplate = dir_.join("app/.nimbrook-desktop-update-XXXXXX");
    stageDir = ::mkdtemp(stageTemplate.data());
    attempt = base::hexLower(*base::secureRandomBytes(32));
    settings.updateBaseURL = kUpdateBase;
    settings.now = [] { return *base::parseRfc3339("2026-06-01T12:00:00Z"); };
    settings.confirmWait = kHelperWait;
    settings.renameAttempts = 3;
    settings.renamePause = std::chrono::milliseconds(10);
    logPath = dir_.join("started.log");
  }

  // The release: `artifact` published with `manifest` changed by `edit`.
  void publish(const std::string& artifact, const std::function<void(Json&)>& edit = {}) {
    putFile(artifactPath(), artifact);
    Json m = {{"schema", 1},
              {"version", kReleaseVersion},
              {"published", "2026-05-30T12:00:00Z"},
              {"expires", "2026-07-01T12:00:00Z"},
              {"artifacts",
               {{"linux-amd64",
                 {{"url", std::string(kUpdateBase) + "1.2.3/nimbrook-rizodiv"},
                  {"sha256", base::hexLower(base::sha256(artifact))},
                  {"size", artifact.size()}}}}}};
    if (edit) edit(m);
    std::string payload = m.dump();
    Json env = {{"payload", base::base64Encode(payload)},
                {"signature", base::base64Encode(base::ed25519Sign(seed, payload))}};
    putFile(base::joinPath(workDir, kManifestFile), env.dump());
  }

  Json plan(const std::string& currentVersion = "1.0.0") {
    return {{"attempt", attempt}, {"parent_pid", parent.pid()}, {"current_version", currentVersion},
            {"target", target},   {"work_dir", workDir},        {"stage_dir", stageDir}};
  }

  std::string writePlan(const Json& p) {
    std::string path = base::joinPath(workDir, "plan-" + attempt + ".json");
    putFile(path, p.dump());
    return path;
  }

  // Runs the helper; the running program exits once the helper says it is ready.
  base::Status apply(const Json& p) {
    std::string planPath = writePlan(p);
    base::ScopedEnv log("FAKEAPP_LOG", logPath);
    auto helper = std::async(std::launch::async, [&] {
      return Apply(planPath, base::ed25519PublicKey(seed), settings);
    });
    while (helper.wait_for(std::chrono::milliseconds(20)) != std::future_status::ready) {
      if (exists(readyPath())) {
        parent.kill();
        parent.wait();
      }
    }
    return helper.get();
  }

  std::string artifactPath() const { return base::joinPath(workDir, kArtifactFile); }
  std::string readyPath() const { return base::joinPath(workDir, "ready-" + attempt + ".json"); }
  std::string errorPath() const { return base::joinPath(workDir, "error-" + attempt + ".json"); }
  std::string failedVersionPath() const { return dir_.join("updates/failed-version"); }

  // Waits until the restarted program has logged `line`.
  bool started(const std::string& line) {
    auto deadline = std::chrono::steady_clock::now() + kHelperWait;
    while (std::chrono::steady_clock::now() < deadline) {
      if (readAll(logPath).find(line) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

 private:
  base::TempDir dir_;

 public:
  std::string seed = *base::secureRandomBytes(32);
  std::string target = dir_.join("app/nimbrook-rizodiv");
  std::string helper = dir_.join("app/" + std::string(base::kHelperExecutables[0]));
  std::string workDir = dir_.join("updates/release-1");
  std::string stageDir;
  std::string attempt;
  std::string old;
  std::string logPath;
  ApplySettings settings;
  base::Process parent = [] {
    base::SpawnOptions o;
    o.argv = {"sleep", "600"};
    return std::move(*base::Process::spawn(o));
  }();
};

TEST(InstallerTest, SwapsInTheNewVersionWhenItConfirms) {
  Install in;
  std::string fresh = fakeApp("new", "confirm");
  in.publish(fresh);
  putFile(in.failedVersionPath(), "1.1.0");
  auto r = in.apply(in.plan());
  ASSERT_TRUE(r) << r.error().message();

  EXPECT_EQ(readAll(in.target), fresh);
  EXPECT_EQ(readAll(base::joinPath(in.workDir, kHealthyFile)), "new");
  Json ready = Json::parse(readAll(in.readyPath()));
  EXPECT_EQ(ready, (Json{{"attempt", in.attempt}, {"version", kReleaseVersion}}));
  // The old version's helper is gone: the new program runs its mode itself.
  EXPECT_FALSE(exists(in.helper));
  // Nothing is left behind: backup, stage folder, the downloaded file and the
  // record of an earlier failure are gone.
  EXPECT_FALSE(exists(in.stageDir));
  EXPECT_FALSE(exists(in.artifactPath()));
  EXPECT_FALSE(exists(in.failedVersionPath()));
  EXPECT_FALSE(exists(in.errorPath()));
}

TEST(InstallerTest, RollsBackAVersionThatDoesNotConfirm) {
  struct Case {
    const char* mode;
    std::chrono::milliseconds wait;
    std::string cause;
  };
  const Case cases[] = {
      {"exit", std::chrono::milliseconds(60'000), "new app exited before startup: exit status 3"},
      {"hang", std::chrono::milliseconds(3'000),
       "new app did not confirm startup within 3 seconds"},
  };
  for (const auto& c : cases) {
    Install in;
    in.settings.confirmWait = c.wait;
    in.publish(fakeApp("new", c.mode));
    auto r = in.apply(in.plan());
    ASSERT_FALSE(r) << c.mode;
    std::string want = "version 1.2.3 failed to start; restored previous version: " + c.cause;
    EXPECT_EQ(r.error().message(), want);
    EXPECT_EQ(readAll(in.errorPath()), want);
    EXPECT_EQ(readAll(in.target), in.old) << c.mode;
    EXPECT_EQ(readAll(in.helper), "old helper") << c.mode;
    EXPECT_EQ(readAll(in.failedVersionPath()), kReleaseVersion);
    EXPECT_TRUE(in.started("old started")) << c.mode;
    struct stat st {};
    ASSERT_EQ(::stat(in.target.c_str(), &st), 0);
    EXPECT_NE(st.st_mode & S_IXUSR, 0u);
  }
}

TEST(InstallerTest, RefusesABadReleaseBeforeTheProgramIsAskedToExit) {
  std::string fresh = fakeApp("new", "confirm");
  struct Case {
    const char* name;
    std::function<void(Install&)> setUp;
    std::string currentVersion;
    std::string want;
  };
  const Case cases[] = {
      {"corrupt artifact",
       [&](Install& in) {
         in.publish(fresh);
         std::string bad = fresh;
         bad[bad.size() / 2] ^= 1;
         putFile(in.artifactPath(), bad);
       },
       "1.0.0", kChecksumFailed},
      {"truncated manifest",
       [&](Install& in) {
         in.publish(fresh);
         std::string m = readAll(base::joinPath(in.workDir, kManifestFile));
         putFile(base::joinPath(in.workDir, kManifestFile), m.substr(0, m.size() / 2));
       },
       "1.0.0", kInvalidManifest},
      {"no artifact for this machine",
       [&](Install& in) {
         in.publish(fresh, [](Json& m) {
           m["artifacts"]["windows-amd64"] = m["artifacts"]["linux-amd64"];
           m["artifacts"].erase("linux-amd64");
         });
       },
       "1.0.0", kNoArtifact},
      {"same version", [&](Install& in) { in.publish(fresh); }, "1.2.3", kDowngrade},
      {"older version", [&](Install& in) { in.publish(fresh); }, "2.0.0", kDowngrade},
      {"not an executable", [&](Install& in) { in.publish("#!/bin/sh\necho hi\n"); }, "1.0.0",
       kNotExecutable},
  };
  for (const auto& c : cases) {
    Install in;
    c.setUp(in);
    auto r = Apply(in.writePlan(in.plan(c.currentVersion)), base::ed25519PublicKey(in.seed),
                   in.settings);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
    EXPECT_EQ(readAll(in.errorPath()), c.want) << c.name;
    EXPECT_FALSE(exists(in.readyPath())) << c.name;
    EXPECT_EQ(readAll(in.target), in.old) << c.name;
  }
}

TEST(InstallerTest, RefusesABadPlanWithoutAnErrorMessage) {
  struct Case {
    const char* name;
    std::function<void(Json&)> edit;
  };
  const Case cases[] = {
      {"stage folder elsewhere",
       [](Json& p) { p["stage_dir"] = "/tmp/.nimbrook-desktop-update-x"; }},
      {"stage folder without the prefix",
       [](Json& p) {
         std::string s = p["stage_dir"];
         p["stage_dir"] = s.substr(0, s.rfind('/')) + "/stage";
       }},
      {"short attempt", [](Json& p) { p["attempt"] = "abcd"; }},
      {"attempt not hexadecimal", [](Json& p) { p["attempt"] = std::string(64, 'z'); }},
      {"no parent", [](Json& p) { p["parent_pid"] = 0; }},
      {"parent as text", [](Json& p) { p["parent_pid"] = "12"; }},
      {"relative target", [](Json& p) { p["target"] = "app/nimbrook-rizodiv"; }},
      {"relative work folder", [](Json& p) { p["work_dir"] = "updates/release-1"; }},
  };
  for (const auto& c : cases) {
    Install in;
    Json p = in.plan();
    c.edit(p);
    auto r = Apply(in.writePlan(p), base::ed25519PublicKey(in.seed), in.settings);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), kInvalidPlan) << c.name;
    EXPECT_FALSE(exists(in.errorPath())) << c.name;
  }
}

TEST(InstallerTest, RefusesAPlanFileThatIsALink) {
  Install in;
  in.publish(fakeApp("new", "confirm"));
  std::string real = in.writePlan(in.plan());
  in.settings.parentExitWait = std::chrono::seconds(2);
  std::string link = base::joinPath(in.workDir, "plan-link.json");
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  auto r = Apply(link, base::ed25519PublicKey(in.seed), in.settings);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), kInvalidPlan);
  EXPECT_EQ(readAll(in.target), in.old);
}

TEST(InstallerTest, VerifyPlatformTakesOnlyX8664Executables) {
  base::TempDir dir;
  std::string elf = readAll(FAKE_APP);
  auto patched = [&](size_t at, char value) {
    std::string b = elf;
    b[at] = value;
    return b;
  };
  struct Case {
    const char* name;
    std::string bytes;
    bool ok;
  };
  const Case cases[] = {
      {"this machine's program", elf, true},
      {"a script", "#!/bin/sh\n", false},
      {"a Windows program", "MZ" + std::string(100, '\0'), false},
      {"32-bit", patched(4, 1), false},
      {"big-endian", patched(5, 2), false},
      {"a relocatable object", patched(16, 1), false},
      {"another processor", patched(18, static_cast<char>(183)), false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    std::string path = dir.join("f");
    putFile(path, c.bytes);
    auto r = verifyPlatform(path);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) {
      EXPECT_EQ(r.error().message(), kNotExecutable) << c.name;
    }
  }
}

TEST(InstallerTest, CopyFileContextRefusesAnExistingDestinationAndAStoppedContext) {
  base::TempDir dir;
  putFile(dir.join("from"), "bytes");
  ASSERT_TRUE(copyFileContext(base::background(), dir.join("from"), dir.join("to"), 0700));
  EXPECT_EQ(readAll(dir.join("to")), "bytes");
  struct stat st {};
  ASSERT_EQ(::stat(dir.join("to").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_FALSE(copyFileContext(base::background(), dir.join("from"), dir.join("to"), 0700));
  auto [ctx, cancel] = base::withCancel(base::background());
  cancel();
  EXPECT_FALSE(copyFileContext(ctx, dir.join("from"), dir.join("again"), 0700));
}

}  // namespace
}  // namespace autoupdate
