#include "rizodiv/cli/cli_providers.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/hash.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "rizodiv/cli/cli_test_engine.h"

namespace rizodiv::cli {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

std::string writeProgram(const std::string& dir, const std::string& name, const std::string& body,
                         mode_t mode = 0755) {
  std::string path = dir + "/" + name;
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), mode);
  return path;
}

// Points PATH at one folder for the life of a test.
class ScopedPath {
 public:
  explicit ScopedPath(const std::string& dir) {
    if (const char* p = std::getenv("PATH")) old_ = p;
    base::setEnvForTest("PATH", dir.c_str());
  }
  ~ScopedPath() { base::setEnvForTest("PATH", old_.c_str()); }

 private:
  std::string old_;
};

// A desktop's terminal that is there or not; never opened here.
class DesktopTerminal : public TerminalLauncher {
 public:
  explicit DesktopTerminal(bool there) : there_(there) {}
  base::Status Launch(const base::ContextPtr&, const TerminalRequest&) override {
    return base::fail(kErrCapability);
  }
  bool Available() override { return there_; }

 private:
  bool there_;
};

class ProviderTest : public ::testing::Test {
 protected:
  std::shared_ptr<Manager> manager(Options o = {}) {
    if (!o.Authorize)
      o.Authorize = [this](const base::ContextPtr&, const Binding&) -> base::Status {
        if (refuse) return base::fail("refused");
        return {};
      };
    o.ResolveWorkspace = [](const base::ContextPtr&, const Binding&, const std::string&)
        -> base::Result<std::string> { return base::fail("none"); };
    o.RuntimeRoot = runtime_.path();
    if (o.VersionProbeTimeout.count() == 0) o.VersionProbeTimeout = 2s;
    auto m = Manager::New(base::background(), std::move(o));
    EXPECT_TRUE(m);
    return *m;
  }
  static Binding binding() { return testBinding(); }

  base::TempDir bin_, runtime_;
  bool refuse = false;
};

TEST(SupportedVersionTest, AcceptsTheMinimumAndNewerOfTheSameOrAHigherMajor) {
  struct Case {
    const char* provider;
    const char* output;
    bool supported;
  };
  const Case cases[] = {
      {"claude_cli", "2.1.300 (Claude Code)", true},
      {"claude_cli", "2.1.299 (Claude Code)", false},
      {"claude_cli", "1.9.9", false},
      {"claude_cli", "2.2.0", true},
      {"claude_cli", "2.1.300-beta", true},
      {"claude_cli", "v2.1.300", false},
      {"claude_cli", "3.0.0", true},
      {"claude_cli", "2.1.3000", true},
      {"codex_cli", "codex-cli 0.162.1", true},
      {"codex_cli", "codex-cli 0.162.0", false},
      {"codex_cli", "0.9.5", false},
      {"codex_cli", "0.163.0", true},
      {"codex_cli", "1.0.0", true},
      {"codex_cli", "codex-cli 0.00162.1", true},
      {"codex_cli", "", false},
      {"other_cli", "9.9.9", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(supportedVersion(c.provider, c.output), c.supported) << c.provider << " " << c.output;
}

TEST_F(ProviderTest, ExecutableChecksTheVersionTheProgramPrints) {
  struct Case {
    const char* name;
    std::string body;
    std::string error;  // empty: accepted
    // The first probe's limit: short only where the program hangs, since a
    // busy machine may take longer than that to start a shell at all.
    std::chrono::milliseconds timeout = 20s;
  };
  const Case cases[] = {
      {"current", "echo '2.1.300 (Claude Code)'", ""},
      {"newer major", "echo '3.0.1 (Claude Code)'", ""},
      {"too old", "echo '2.1.299 (Claude Code)'",
       "unsupported_version: Claude 2.1.299 is too old; Nimbrook needs Claude 2.1.300 or newer"},
      {"no version", "echo v2.1.300",
       "unsupported_version: could not read a Claude version from `claude --version`; Nimbrook "
       "needs Claude 2.1.300 or newer"},
      {"too much output", "head -c 2000 /dev/zero | tr '\\0' 'x'",
       "could not check the Claude version (`claude --version` printed more output than a "
       "version string)"},
      {"fails", "echo 2.1.300; exit 3",
       "could not check the Claude version (`claude --version` exited with status 3)"},
      {"hangs", "exec sleep 30",
       "could not check the Claude version (`claude --version` timed out after 300ms, then "
       "600ms)",
       300ms},
      {"killed", "kill -9 $$",
       "could not check the Claude version (`claude --version` exited with status -1)"},
  };
  for (const auto& c : cases) {
    std::string path = writeProgram(bin_.path(), c.name[0] == 'h' ? "hang" : "claude", c.body);
    Options o;
    o.Executables["claude_cli"] = path;
    o.VersionProbeTimeout = c.timeout;
    auto m = manager(o);
    auto got = m->executable(base::background(), "claude_cli");
    if (c.error.empty()) {
      ASSERT_TRUE(got) << c.name << ": " << got.error().message();
      EXPECT_EQ(*got, path);
    } else {
      ASSERT_FALSE(got) << c.name;
      EXPECT_EQ(got.error().message(), c.error) << c.name;
    }
  }
}

TEST_F(ProviderTest, ProbeArgumentIsExactlyVersionFlag) {
  std::string path = writeProgram(bin_.path(), "codex",
                                  "[ \"$#\" = 1 ] && [ \"$1\" = --version ] && echo 'codex-cli "
                                  "0.162.1' || echo wrong");
  Options o;
  o.Executables["codex_cli"] = path;
  EXPECT_EQ(*manager(o)->probeVersion(base::background(), "codex_cli", path), "codex-cli 0.162.1");
}

TEST_F(ProviderTest, CancelledProbeSaysSoWithoutWaitingForTheProgram) {
  std::string path = writeProgram(bin_.path(), "codex", "exec sleep 30");
  Options o;
  o.Executables["codex_cli"] = path;
  o.VersionProbeTimeout = 20s;
  auto m = manager(o);
  auto ctx = base::withCancel(base::background());
  std::thread cancel([&] {
    std::this_thread::sleep_for(200ms);
    ctx.cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto got = m->probeVersion(ctx.context, "codex_cli", path);
  cancel.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "could not check the Codex version (cancelled)");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST_F(ProviderTest, ProgramNeedsAnExecutableRegularFileFollowingLinks) {
  std::string exec = writeProgram(bin_.path(), "real", "echo 2.1.300");
  std::string plain = writeProgram(bin_.path(), "plain", "echo 2.1.300", 0644);
  std::string groupOnly = writeProgram(bin_.path(), "group", "echo 2.1.300", 0610);
  fs::create_symlink(exec, bin_.path() + "/link");
  fs::create_symlink(plain, bin_.path() + "/plainlink");
  struct Case {
    std::string path;
    bool usable;
  };
  const Case cases[] = {{exec, true},
                        {bin_.path() + "/link", true},
                        {groupOnly, true},
                        {plain, false},
                        {bin_.path() + "/plainlink", false},
                        {bin_.path(), false},
                        {bin_.path() + "/missing", false}};
  for (const auto& c : cases) {
    Options o;
    o.Executables["claude_cli"] = c.path;
    auto got = manager(o)->program("claude_cli");
    EXPECT_EQ(got.has_value(), c.usable) << c.path;
    if (!c.usable) {
      EXPECT_EQ(got.error().message(), "claude_cli executable is unavailable");
    }
  }
}

TEST_F(ProviderTest, ProgramSearchesThePathAndRefusesUnknownProviders) {
  ScopedPath path(bin_.path());
  auto m = manager();
  auto missing = m->program("codex_cli");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "codex_cli is not installed");
  std::string codex = writeProgram(bin_.path(), "codex", "echo codex-cli 0.162.1");
  EXPECT_EQ(*m->program("codex_cli"), codex);
  auto other = m->program("gemini_cli");
  ASSERT_FALSE(other);
  EXPECT_TRUE(other.error().is(kErrCapability));
}

TEST_F(ProviderTest, RelativeConfiguredPathIsTakenFromTheCurrentFolder) {
  writeProgram(bin_.path(), "codex", "echo codex-cli 0.162.1");
  auto cwd = fs::current_path();
  fs::current_path(bin_.path());
  Options o;
  o.Executables["codex_cli"] = "./codex";
  auto got = manager(o)->program("codex_cli");
  fs::current_path(cwd);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->starts_with("/"));
}

TEST_F(ProviderTest, StatusListsBothProvidersInOrderWithTheirProblems) {
  ScopedPath path(bin_.path());
  writeProgram(bin_.path(), "codex", "echo 'codex-cli 0.161.9'");
  Options o;
  o.ListWorkspaces = [](const base::ContextPtr&, const Binding&)
      -> base::Result<std::vector<Workspace>> { return std::vector<Workspace>{{"w1", "Project"}}; };
  auto st = manager(o)->ProviderStatuses(base::background(), binding());
  ASSERT_TRUE(st);
  EXPECT_EQ(toJson(*st), nlohmann::json::parse(R"({
    "providers": [
      {"provider": "codex_cli", "installed": true, "version": "codex-cli 0.161.9",
       "capabilities": {"visible_terminal": false, "send": false, "events": false, "stop": false,
                        "peer_mcp": false, "native_permissions": false},
       "setup_required": "unsupported_version"},
      {"provider": "claude_cli", "installed": false,
       "capabilities": {"visible_terminal": false, "send": false, "events": false, "stop": false,
                        "peer_mcp": false, "native_permissions": false},
       "setup_required": "uninstalled"}],
    "workspaces": [{"id": "w1", "label": "Project"}]})"));
}

TEST_F(ProviderTest, UsableProviderReportsItsCapabilitiesAndTheConsentDigest) {
  ScopedPath path(bin_.path());
  writeProgram(bin_.path(), "claude", "echo '2.1.300 (Claude Code)'");
  writeProgram(bin_.path(), "codex", "echo 'codex-cli 0.170.0'");
  std::string helper = writeProgram(runtime_.path(), "helper", "exit 0");
  Options o;
  o.HelperExecutable = helper;
  o.Terminal = std::make_shared<DesktopTerminal>(true);
  o.Engines = [](const std::string&) -> base::Result<std::shared_ptr<engine>> {
    return std::shared_ptr<engine>(std::make_shared<fakeEngine>());
  };
  auto m = manager(o);
  auto st = m->ProviderStatuses(base::background(), binding());
  ASSERT_TRUE(st);
  ASSERT_EQ(st->Providers.size(), 2u);
  for (const auto& p : st->Providers) {
    EXPECT_TRUE(p.Installed);
    EXPECT_EQ(p.SetupRequired, "");
    EXPECT_TRUE(p.Caps.Send && p.Caps.Events && p.Caps.Stop && p.Caps.NativePermissions);
    EXPECT_FALSE(p.Caps.PeerMCP);  // no relay
  }
  EXPECT_EQ(st->Providers[0].ConsentPackageSHA, "");
  EXPECT_EQ(st->Providers[1].ConsentPackageSHA, *m->packageSHA());
  EXPECT_EQ(toJson(*st)["workspaces"], nlohmann::json::array());

  // Without an engine for it this build cannot run a provider.
  auto bare = manager()->ProviderStatuses(base::background(), binding());
  EXPECT_EQ(bare->Providers[1].SetupRequired, "unsupported_platform");
  // Nor one that none of its engines drives.
  o.Engines = [](const std::string& provider) -> base::Result<std::shared_ptr<engine>> {
    if (provider != "claude_cli") return base::fail(kErrCapability);
    return std::shared_ptr<engine>(std::make_shared<fakeEngine>());
  };
  auto partial = manager(o)->ProviderStatuses(base::background(), binding());
  EXPECT_EQ(partial->Providers[0].SetupRequired, "unsupported_platform");
  EXPECT_EQ(partial->Providers[1].SetupRequired, "");
}

// The status says what a start would do on this computer: Claude runs only in
// a visible terminal, so without a desktop it is not offered; Codex is, and
// says that it shows no terminal.
TEST_F(ProviderTest, WithoutADesktopClaudeNeedsSetupAndCodexRunsHeadless) {
  ScopedPath path(bin_.path());
  writeProgram(bin_.path(), "claude", "echo '2.1.300 (Claude Code)'");
  writeProgram(bin_.path(), "codex", "echo 'codex-cli 0.170.0'");
  const std::string helper = writeProgram(runtime_.path(), "helper", "exit 0");
  struct Case {
    bool desktop;
    std::string claudeSetup;
    bool claudeSends;
  };
  for (const Case& c : {Case{true, "", true}, Case{false, "unsupported_platform", false}}) {
    SCOPED_TRACE(c.desktop ? "desktop" : "no desktop");
    Options o;
    o.HelperExecutable = helper;
    o.Terminal = std::make_shared<DesktopTerminal>(c.desktop);
    o.Engines = [](const std::string&) -> base::Result<std::shared_ptr<engine>> {
      return std::shared_ptr<engine>(std::make_shared<fakeEngine>());
    };
    auto st = manager(o)->ProviderStatuses(base::background(), binding());
    ASSERT_TRUE(st);
    const auto& codex = st->Providers[0];
    const auto& claude = st->Providers[1];
    EXPECT_TRUE(claude.Installed);
    EXPECT_EQ(claude.SetupRequired, c.claudeSetup);
    EXPECT_EQ(claude.Caps.Send, c.claudeSends);
    EXPECT_EQ(claude.Caps.Events, c.claudeSends);
    EXPECT_EQ(claude.Caps.Stop, c.claudeSends);
    EXPECT_EQ(claude.Caps.VisibleTerminal, c.desktop);
    EXPECT_EQ(claude.ConsentPackageSHA.empty(), !c.desktop);
    EXPECT_EQ(codex.SetupRequired, "");
    EXPECT_TRUE(codex.Caps.Send && codex.Caps.Events && codex.Caps.Stop);
    EXPECT_EQ(codex.Caps.VisibleTerminal, c.desktop);
  }
}

TEST_F(ProviderTest, StatusFailsOnAuthorityAndOnWorkspaceErrors) {
  Options o;
  o.ListWorkspaces = [](const base::ContextPtr&, const Binding&)
      -> base::Result<std::vector<Workspace>> { return base::fail("grant gone"); };
  auto m = manager(o);
  auto st = m->ProviderStatuses(base::background(), binding());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "CLI session authority ended or does not match");
  refuse = true;
  EXPECT_TRUE(manager()->ProviderStatuses(base::background(), binding()).error().is(
      kErrAuthorityEnded));
}

TEST_F(ProviderTest, PackageDigestCoversExecutableLabelAndSkill) {
  std::string helper = runtime_.path() + "/helper";
  std::ofstream(helper) << "binary-1";
  Options o;
  o.HelperExecutable = helper;
  auto m = manager(o);
  auto first = m->packageSHA();
  ASSERT_TRUE(first);
  EXPECT_EQ(*first, base::hexLower(base::sha256("binary-1nimbrook-cli-mcp-channel-v1" +
                                                managedSkillFile())));
  std::ofstream(helper) << "binary-2";
  EXPECT_NE(*m->packageSHA(), *first);
  std::ofstream(helper + ".gone");
  Options gone;
  gone.HelperExecutable = runtime_.path() + "/missing";
  EXPECT_FALSE(manager(gone)->packageSHA());
}

TEST_F(ProviderTest, CollaborationSkillHasFourteenLinesAndNoTrailingBreak) {
  const std::string& s = collaborationSkill();
  EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 13);
  EXPECT_TRUE(s.starts_with("Nimbrook roundhouse collaboration skill:\n"));
  EXPECT_NE(s.back(), '\n');
}

TEST_F(ProviderTest, ResolveTakesThePathFirstThenTheFirstUsableCandidate) {
  std::string onPath = writeProgram(bin_.path(), "claude", "true");
  std::string local = writeProgram(runtime_.path(), "claude", "true");
  std::string notExec = writeProgram(runtime_.path(), "plain", "true", 0644);
  auto found = [&](const std::string&) -> base::Result<std::string> { return onPath; };
  auto none = [](const std::string&) -> base::Result<std::string> { return base::fail("no"); };
  EXPECT_EQ(resolveCLIExecutable("claude", found, {local}), onPath);
  EXPECT_EQ(resolveCLIExecutable("claude", none, {notExec, "relative/claude", local}), local);
  EXPECT_EQ(resolveCLIExecutable("claude", none, {notExec}), "");
  EXPECT_EQ(resolveCLIExecutable("gemini", found, {local}), "");
  EXPECT_EQ(cliExecutableLocations("/home/ada", "codex"),
            (std::vector<std::string>{"/home/ada/.local/bin/codex", "/opt/homebrew/bin/codex",
                                      "/usr/local/bin/codex"}));
  EXPECT_EQ(cliExecutableLocations("", "codex").size(), 2u);
}

}  // namespace
}  // namespace rizodiv::cli
