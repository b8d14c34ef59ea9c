#include "rizodiv/cli/cli_helper.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <sstream>
#include <thread>

#include "base/process.h"
#include "base/testing/as_nobody.h"
#include "base/testing/no_free_descriptor.h"
#include "base/testing/proc_alive.h"
#include "base/testing/read_line.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "internal/cliagents/channel.h"
#include "internal/cliagents/contracts.h"
#include "rizodiv/cli/cli_providers.h"
#include "rizodiv/cli/cli_test_engine.h"
#include "testing/webhost/xvfb_display.h"

namespace rizodiv::cli {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

mode_t modeOf(const std::string& path) {
  struct stat st {};
  ::lstat(path.c_str(), &st);
  return st.st_mode & 07777;
}

base::CaptureResult runBinary(const std::vector<std::string>& args, const std::string& input = "",
                              std::optional<std::vector<std::string>> env = std::nullopt) {
  base::SpawnOptions opts;
  opts.argv = {kProgramBinary};
  opts.argv.insert(opts.argv.end(), args.begin(), args.end());
  opts.env = std::move(env);
  auto r = base::runCapture(opts, input, 1 << 20, 1 << 20, std::chrono::milliseconds(60s));
  EXPECT_TRUE(r) << (r ? "" : r.error().message());
  return r ? *r : base::CaptureResult{};
}

class HelperTest : public ::testing::Test {
 protected:
  void SetUp() override {
    workspace = fs::canonical(dir_.path()).string();
    terminal = std::make_shared<ShellTerminal>();
    Options o = standInOptions(refuse, workspace, runtime_.path(), terminal);
    o.Engines = [this](const std::string&) -> base::Result<std::shared_ptr<engine>> {
      eng = std::make_shared<fakeEngine>();
      return std::shared_ptr<engine>(eng);
    };
    auto m = Manager::New(base::background(), o);
    ASSERT_TRUE(m);
    manager = *m;
    StartRequest req;
    req.binding = binding();
    req.Provider = "claude_cli";
    req.WorkspaceID = "ws";
    req.RequestID = "r1";
    req.Message = "hello";
    auto out = manager->Start(base::background(), req);
    ASSERT_FALSE(out.error) << out.error->message();
    s = manager->find(out.view.SessionID);
    ASSERT_TRUE(s);
  }
  void TearDown() override { manager->Close(); }

  static Binding binding() { return testBinding(); }
  std::string descriptorPath() {
    auto d = manager->descriptor(*s);
    EXPECT_TRUE(d);
    return d ? *d : "";
  }
  std::string script(const std::string& name, const std::string& body) {
    std::string path = workspace + "/" + name;
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  }

  base::TempDir dir_, runtime_;
  std::string workspace;
  std::shared_ptr<ShellTerminal> terminal;
  std::shared_ptr<fakeEngine> eng;
  std::shared_ptr<Manager> manager;
  std::shared_ptr<session> s;
  bool refuse = false;
};

TEST_F(HelperTest, SocketAndDescriptorArePrivate) {
  std::string desc = descriptorPath();
  auto server = manager->ensureHelper();
  ASSERT_TRUE(server);
  EXPECT_EQ(modeOf((*server)->path()), 0600u);
  EXPECT_EQ(modeOf(manager->dir()), 0700u);
  EXPECT_EQ(modeOf(desc), 0600u);
  auto d = cliagents::readDescriptor(desc);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->socket, (*server)->path());
  EXPECT_EQ(d->sessionID, s->id);
  EXPECT_EQ(d->nonce, s->nonce);
}

TEST_F(HelperTest, CLIThatExitsByItselfFinishesTheSession) {
  std::string cli = script("cli", "echo \"$@\" > \"$PWD/ran\"; exit 3");
  ASSERT_TRUE(manager->launchTerminal(base::background(), *s, cli, {"--a", "b c"}, workspace));
  ASSERT_EQ(terminal->exit.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(terminal->exit.get().code, 1);  // the CLI failed
  ASSERT_TRUE(s->terminalExited.waitUntil(*base::background(),
                                          std::chrono::steady_clock::now() + 10s));
  // The exit is acknowledged first; the session finishes right after.
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (s->view().State != "exited" && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(s->view().State, "exited");
  std::ifstream ran(workspace + "/ran");
  std::string line;
  std::getline(ran, line);
  EXPECT_EQ(line, "--a b c");
  std::ifstream command(s->dir + "/Nimbrook.command");
  std::string text((std::istreambuf_iterator<char>(command)), {});
  EXPECT_EQ(text, "#!/bin/sh\nexec '" + kProgramBinary + "' --cli-agent-terminal '" + s->dir +
                      "/helper.json'\n");
  EXPECT_EQ(modeOf(s->dir + "/Nimbrook.command"), 0700u);
}

// A CLI that leaves two children running that never end by themselves: one in
// its group, and a daemon that left its session and parentage.
std::string cliWithChildren(const std::string& pids) {
  return "sleep 300 & echo $! >> " + pids + "\n(setsid sh -c 'sleep 300 & echo $! >> " + pids +
         "' &)\nexec sleep 60";
}

// The two pids in `path` once both are there, waiting for them.
std::vector<pid_t> childPids(const std::string& path) {
  std::vector<pid_t> pids;
  for (int i = 0; i < 3000; ++i) {
    pids.clear();
    std::ifstream in(path);
    for (pid_t pid; in >> pid;) pids.push_back(pid);
    if (pids.size() == 2) break;
    std::this_thread::sleep_for(10ms);
  }
  return pids;
}

// Whether every one of `pids` is gone within `limit`.
bool allGone(const std::vector<pid_t>& pids, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (pid_t pid : pids) {
    while (base::testing::processAlive(pid)) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(10ms);
    }
  }
  return true;
}

TEST_F(HelperTest, StoppedSessionEndsTheCLIAndOnlyTheFirstHelperGetsThePlan) {
  const std::string pidsFile = workspace + "/children";
  std::string cli = script("cli", cliWithChildren(pidsFile));
  ASSERT_TRUE(manager->launchTerminal(base::background(), *s, cli, {}, workspace));
  // A second terminal helper for the same session is closed at once.
  auto second = runBinary({"--cli-agent-terminal", s->dir + "/helper.json"});
  EXPECT_EQ(second.status.code, 1);

  const auto children = childPids(pidsFile);
  ASSERT_EQ(children.size(), 2u);

  SessionRequest stop;
  stop.binding = binding();
  stop.SessionID = s->id;
  stop.RequestID = "stop-1";
  auto out = manager->Stop(base::background(), stop);
  EXPECT_FALSE(out.error) << out.error->message();
  ASSERT_EQ(terminal->exit.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(terminal->exit.get().code, 0);
  EXPECT_TRUE(s->terminalExited.raised());
  // What the CLI started ended with it, at once rather than after a grace,
  // the daemon with no cgroup to hold it included.
  EXPECT_TRUE(allGone(children, 1s)) << "what the CLI started outlived the stop";
  for (pid_t pid : children) ::kill(pid, SIGKILL);
}

// Started only by the test below, as the program it kills.
TEST_F(HelperTest, DISABLED_HostKilledByTheTest) {
  const std::string pidsFile = workspace + "/children";
  ASSERT_TRUE(manager->launchTerminal(base::background(), *s,
                                      script("cli", cliWithChildren(pidsFile)), {}, workspace));
  const auto children = childPids(pidsFile);
  ASSERT_EQ(children.size(), 2u);
  std::cout << "tree " << children[0] << " " << children[1] << std::endl;
  std::this_thread::sleep_for(10min);
}

// Like a job object, a CLI session's tree never outlives the program, however
// it ends: a SIGKILL of the program leaves nothing the CLI started 5 s later,
// as root and as an ordinary user. The terminal helper holds the tree; no
// cgroup is involved.
TEST(HelperKillTest, NothingACLIStartedOutlivesAKilledProgram) {
  for (const auto& v : base::testing::killedProgramCases()) {
    if (!v.cgroupLeaves) continue;  // the helper makes none either way
    SCOPED_TRACE(v.name());
    base::TempDir tmp;
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0777), 0);
    auto host =
        base::Process::spawn(v.hostOptions("HelperTest.DISABLED_HostKilledByTheTest", tmp.path()));
    ASSERT_TRUE(host) << host.error().message();
    const std::string line = base::readLineStartingWith(host->stdoutFd().get(), "tree ", 90s);
    std::vector<pid_t> children(2, 0);
    std::istringstream(line.substr(std::min<size_t>(line.size(), 5))) >> children[0] >> children[1];
    ASSERT_GT(children[1], 0) << line;
    ASSERT_TRUE(host->kill(SIGKILL));
    host->wait();
    EXPECT_TRUE(allGone(children, 5s)) << "what the CLI started outlived the program";
    for (pid_t pid : children) ::kill(pid, SIGKILL);
  }
}

TEST_F(HelperTest, HookIsForwardedAndAlwaysAnswersEmptyObject) {
  std::string desc = descriptorPath();
  auto r = runBinary({"--cli-agent-hook", desc},
                     R"({"session_id":"c1","hook_event_name":"Stop","index":2,"extra":1})");
  EXPECT_EQ(r.status.code, 0);
  EXPECT_EQ(r.out, "{}\n");
  ASSERT_EQ(eng->hooks.size(), 1u);
  EXPECT_EQ(eng->hooks[0].SessionID, "c1");
  EXPECT_EQ(eng->hooks[0].Event, "Stop");
  EXPECT_EQ(eng->hooks[0].Index, 2);

  // Input that is no hook is not forwarded; the CLI still gets its answer.
  r = runBinary({"--cli-agent-hook", desc}, R"({"session_id":5})");
  EXPECT_EQ(r.out, "{}\n");
  EXPECT_EQ(eng->hooks.size(), 1u);
}

TEST_F(HelperTest, ArgumentsAndDescriptorsDecideTheExitCode) {
  std::string desc = descriptorPath();
  std::string dir = runtime_.path();
  auto write = [&](const std::string& name, const std::string& data, mode_t mode) {
    std::string p = dir + "/" + name;
    std::ofstream(p) << data;
    ::chmod(p.c_str(), mode);
    return p;
  };
  std::ifstream in(desc);
  std::string good((std::istreambuf_iterator<char>(in)), {});
  auto d = nlohmann::json::parse(good);
  auto shortNonce = d;
  shortNonce["nonce"] = d["nonce"].get<std::string>().substr(1);
  auto relative = d;
  relative["socket"] = "control.sock";
  auto gone = d;
  gone["socket"] = dir + "/missing.sock";
  std::string goneDesc = write("gone.json", gone.dump(), 0600);
  fs::create_symlink(desc, dir + "/link.json");
  std::string padded = good + std::string(4097 - good.size(), ' ');

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string out;
  };
  const Case cases[] = {
      {{"--cli-agent-mcp"}, 2, ""},
      {{"--cli-agent-mcp", desc, "extra"}, 2, ""},
      {{"--cli-agent-terminal"}, 2, ""},
      {{"--cli-agent-hook", "a", "b"}, 2, ""},
      {{"--cli-agent-mcp", write("open.json", good, 0644)}, 1, ""},
      {{"--cli-agent-mcp", write("big.json", padded, 0600)}, 1, ""},
      {{"--cli-agent-mcp", write("short.json", shortNonce.dump(), 0600)}, 1, ""},
      {{"--cli-agent-mcp", write("rel.json", relative.dump(), 0600)}, 1, ""},
      {{"--cli-agent-mcp", dir + "/link.json"}, 1, ""},
      {{"--cli-agent-mcp", dir + "/absent.json"}, 1, ""},
      {{"--cli-agent-mcp", goneDesc}, 1, ""},
      {{"--cli-agent-terminal", goneDesc}, 1, ""},
      {{"--cli-agent-hook", goneDesc}, 0, "{}\n"},
      {{"--cli-agent-hook", dir + "/open.json"}, 1, ""},
  };
  for (const auto& c : cases) {
    auto r = runBinary(c.args);
    EXPECT_EQ(r.status.code, c.code) << c.args[0] << " " << (c.args.size() > 1 ? c.args[1] : "");
    EXPECT_EQ(r.out, c.out) << c.args[0];
  }
}

TEST_F(HelperTest, HelloWithAWrongNonceIsClosedUnanswered) {
  descriptorPath();
  auto server = manager->ensureHelper();
  std::string wrong = s->nonce;
  wrong.back() = wrong.back() == 'a' ? 'b' : 'a';
  for (const auto& [id, nonce] : std::vector<std::pair<std::string, std::string>>{
           {s->id, wrong}, {"no-such-session", s->nonce}, {s->id, s->nonce}}) {
    auto ch = cliagents::connectHelper({(*server)->path(), id, nonce}, "hook");
    ASSERT_TRUE(ch);
    ASSERT_TRUE((*ch)->send({{"session_id", "c"}, {"hook_event_name", "Stop"}}));
    auto reply = (*ch)->decode(cliagents::kMaxFrameLine);
    if (nonce == s->nonce && id == s->id) {
      ASSERT_TRUE(reply);
      EXPECT_EQ(*reply, nlohmann::json({{"ok", true}}));
    } else {
      ASSERT_FALSE(reply) << id;
      EXPECT_EQ(reply.error().code(), "eof");
    }
  }
  EXPECT_EQ(eng->hooks.size(), 1u);
}

// A hook that arrives while the process has no descriptor to spare waits for one:
// the helper does not stop serving over it.
TEST_F(HelperTest, RunningOutOfDescriptorsDoesNotEndTheHelper) {
  descriptorPath();
  auto server = manager->ensureHelper();
  ASSERT_TRUE(server);
  const int waiting = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  {
    base::testing::NoFreeDescriptor none;
    ASSERT_TRUE(base::testing::connectTo(waiting, (*server)->path()));
    std::this_thread::sleep_for(500ms);
  }
  ::close(waiting);
  auto ch = cliagents::connectHelper({(*server)->path(), s->id, s->nonce}, "hook");
  ASSERT_TRUE(ch);
  ASSERT_TRUE((*ch)->send({{"session_id", "c"}, {"hook_event_name", "Stop"}}));
  auto reply = (*ch)->decode(cliagents::kMaxFrameLine);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(*reply, nlohmann::json({{"ok", true}}));
}

TEST_F(HelperTest, RefusedBindingClosesTheConnection) {
  std::string desc = descriptorPath();
  refuse = true;
  auto r = runBinary({"--cli-agent-hook", desc}, R"({"session_id":"c1","hook_event_name":"x"})");
  EXPECT_EQ(r.out, "{}\n");
  EXPECT_TRUE(eng->hooks.empty());
}

TEST_F(HelperTest, AnotherUserIsRefusedEvenWhenTheFoldersAreOpen) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as nobody";
  std::string desc = descriptorPath();
  auto server = manager->ensureHelper();
  // Open every door the file modes keep shut, so only the peer check remains.
  ::chmod(manager->dir().c_str(), 0755);
  ::chmod((*server)->path().c_str(), 0666);
  std::string copy = runtime_.path() + "/nobody.json";
  fs::copy_file(desc, copy);
  ASSERT_EQ(::chown(copy.c_str(), 65534, 65534), 0);
  ::chmod(runtime_.path().c_str(), 0755);
  base::SpawnOptions opts;
  opts.argv = {"runuser", "-u", "nobody", "--", kProgramBinary, "--cli-agent-hook", copy};
  auto asNobody = base::runCapture(opts, R"({"session_id":"c1","hook_event_name":"Stop"})",
                                   4096, 4096, std::chrono::milliseconds(60s));
  ASSERT_TRUE(asNobody);
  EXPECT_EQ(asNobody->out, "{}\n") << asNobody->err;
  EXPECT_TRUE(eng->hooks.empty());
  // The same call as this user goes through.
  EXPECT_EQ(runBinary({"--cli-agent-hook", desc}, R"({"session_id":"c1"})").out, "{}\n");
  EXPECT_EQ(eng->hooks.size(), 1u);
}

TEST_F(HelperTest, StaleSocketFileIsReplaced) {
  std::string path = manager->dir() + "/control.sock";
  {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, path.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);  // the file stays, nobody listens
  }
  std::string desc = descriptorPath();
  EXPECT_EQ(runBinary({"--cli-agent-hook", desc}, R"({"session_id":"c1"})").out, "{}\n");
  EXPECT_EQ(eng->hooks.size(), 1u);
}

TEST(HelperSocketTest, RuntimeFolderTooLongForTheSocketPath) {
  base::TempDir root;
  // mkdtemp adds "/nimbrook-cli-XXXXXX" (20 bytes), the socket "/control.sock" (13).
  std::string deep = root.path();
  size_t want = 101 - 13 - 20;
  ASSERT_LT(deep.size(), want);
  deep += "/" + std::string(want - deep.size() - 1, 'd');
  ASSERT_EQ(::mkdir(deep.c_str(), 0700), 0);
  Options o;
  o.Authorize = [](const base::ContextPtr&, const Binding&) -> base::Status { return {}; };
  o.ResolveWorkspace = [](const base::ContextPtr&, const Binding&, const std::string&)
      -> base::Result<std::string> { return base::fail("none"); };
  o.RuntimeRoot = deep;
  auto m = Manager::New(base::background(), o);
  ASSERT_TRUE(m);
  ASSERT_EQ((*m)->dir().size() + 13, 101u);
  auto server = (*m)->ensureHelper();
  ASSERT_FALSE(server);
  EXPECT_EQ(server.error().message(), "CLI runtime directory is too long for private transport");
}

TEST(QuoteArgTest, WrapsInSingleQuotesAndRefusesLineBreaks) {
  EXPECT_EQ(*cliagents::quoteArg("/a b/c"), "'/a b/c'");
  EXPECT_EQ(*cliagents::quoteArg("it's"), "'it'\"'\"'s'");
  for (std::string bad : {std::string("a\nb"), std::string("a\rb"), std::string("a\0b", 3)}) {
    auto q = cliagents::quoteArg(bad);
    ASSERT_FALSE(q);
    EXPECT_EQ(q.error().message(), "invalid launcher path");
  }
}

TEST_F(HelperTest, ManagedSkillAndPluginFiles) {
  auto files = manager->writeManagedSkill(*s, true);
  ASSERT_TRUE(files);
  EXPECT_EQ(files->first, s->dir + "/nimbrook-plugin/skills/nimbrook-roundhouse/SKILL.md");
  EXPECT_EQ(files->second, s->dir + "/nimbrook-plugin");
  std::ifstream skill(files->first);
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(skill)), {}), managedSkillFile());
  EXPECT_EQ(modeOf(files->first), 0600u);
  std::ifstream manifest(files->second + "/.claude-plugin/plugin.json");
  EXPECT_EQ(nlohmann::json::parse(manifest)["name"], "nimbrook-roundhouse");
  // The manifest folder must be new.
  EXPECT_FALSE(manager->writeManagedSkill(*s, true));
  EXPECT_TRUE(manager->writeManagedSkill(*s, false));
}

// A display variable left over from a desktop that has ended offers no
// terminal (a window opened there would never appear); a display that answers
// does.
TEST(PlatformTerminalTest, OnlyADisplayThatAnswersOffersATerminal) {
  if (!testing_peers::XvfbDisplay::installed()) GTEST_SKIP() << "Xvfb is not installed";
  auto xvfb = testing_peers::XvfbDisplay::start();
  ASSERT_TRUE(xvfb.has_value()) << xvfb.error().message();
  const std::string stale = testing_peers::displayNobodyServes();
  ASSERT_FALSE(stale.empty());
  // A terminal program is there either way.
  base::ScopedEnv terminal("TERMINAL", "/bin/true");
  base::ScopedEnv wayland("WAYLAND_DISPLAY", std::nullopt);
  {
    base::ScopedEnv display("DISPLAY", stale);
    PlatformTerminal t;
    EXPECT_FALSE(t.Available());
    auto r = t.Launch(base::background(), {"/nonexistent"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(kErrCapability));
  }
  {
    base::ScopedEnv display("DISPLAY", xvfb->name());
    EXPECT_TRUE(PlatformTerminal().Available());
  }
}

TEST(PlatformTerminalTest, NoDisplayMeansNoTerminal) {
  std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
  std::string wayland = std::getenv("WAYLAND_DISPLAY") ? std::getenv("WAYLAND_DISPLAY") : "";
  base::setEnvForTest("DISPLAY", nullptr);
  base::setEnvForTest("WAYLAND_DISPLAY", nullptr);
  PlatformTerminal t;
  auto r = t.Launch(base::background(), {"/nonexistent"});
  if (!display.empty()) base::setEnvForTest("DISPLAY", display.c_str());
  if (!wayland.empty()) base::setEnvForTest("WAYLAND_DISPLAY", wayland.c_str());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(kErrCapability));
}

// The window that shows a session's thread belongs to that session: it ends
// when the session ends; one that belongs to nothing is left to the person.
TEST(PlatformTerminalTest, AWindowTiedToASessionEndsWithIt) {
  base::TempDir bin;
  const std::string fake = bin.path() + "/x-terminal-emulator";
  std::ofstream(fake) << "#!/bin/sh\necho $$ > \"$2.pid\"\nexec /bin/sleep 600\n";
  ::chmod(fake.c_str(), 0755);
  base::ScopedEnv pathEnv("PATH", bin.path() + ":/usr/bin:/bin");
  // A desktop is there when its display answers.
  if (!testing_peers::XvfbDisplay::installed()) GTEST_SKIP() << "Xvfb is not installed";
  auto xvfb = testing_peers::XvfbDisplay::start();
  ASSERT_TRUE(xvfb.has_value()) << xvfb.error().message();
  base::ScopedEnv display("DISPLAY", xvfb->name());
  auto windowOf = [&](const std::string& file) {
    pid_t pid = 0;
    for (int i = 0; i < 1500 && pid == 0; ++i) {
      std::ifstream(file + ".pid") >> pid;
      if (pid == 0) std::this_thread::sleep_for(20ms);
    }
    return pid;
  };
  auto gone = [](pid_t pid) {
    for (int i = 0; i < 1000 && base::testing::processAlive(pid); ++i) {
      std::this_thread::sleep_for(20ms);
    }
    return !base::testing::processAlive(pid);
  };
  PlatformTerminal desktop;
  auto session = base::withCancel(base::background());
  const std::string tied = bin.path() + "/tied";
  ASSERT_TRUE(desktop.Launch(base::background(), {tied, session.context}));
  const std::string free = bin.path() + "/free";
  ASSERT_TRUE(desktop.Launch(base::background(), {free}));
  const pid_t tiedWindow = windowOf(tied), freeWindow = windowOf(free);
  ASSERT_GT(tiedWindow, 0);
  ASSERT_GT(freeWindow, 0);
  std::this_thread::sleep_for(500ms);
  EXPECT_TRUE(base::testing::processAlive(tiedWindow));

  session.cancel();
  EXPECT_TRUE(gone(tiedWindow)) << "the window outlived its session";
  EXPECT_TRUE(base::testing::processAlive(freeWindow));
  ::kill(freeWindow, SIGKILL);
  EXPECT_TRUE(gone(freeWindow)) << "the window was not reaped";
}

}  // namespace
}  // namespace rizodiv::cli

namespace rizodiv::cli {
namespace {

TEST_F(HelperTest, DesktopTerminalRunsTheCommandFile) {
  // x-terminal-emulator as desktops install it: "-e" and the command to run.
  base::TempDir bin;
  std::string fake = bin.path() + "/x-terminal-emulator";
  std::ofstream(fake) << "#!/bin/sh\n[ \"$1\" = -e ] && exec /bin/sh \"$2\"\nexit 9\n";
  ::chmod(fake.c_str(), 0755);
  std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  base::ScopedEnv pathEnv("PATH", bin.path() + ":" + path);
  if (!testing_peers::XvfbDisplay::installed()) GTEST_SKIP() << "Xvfb is not installed";
  auto xvfb = testing_peers::XvfbDisplay::start();
  ASSERT_TRUE(xvfb.has_value()) << xvfb.error().message();
  base::ScopedEnv display("DISPLAY", xvfb->name());
  PlatformTerminal desktop;
  std::string cli = script("cli", "echo started > \"$PWD/ran\"");
  // The fixture's launcher is the shell stand-in; ask the desktop one directly
  // with the command file the manager writes.
  auto desc = manager->descriptor(*s);
  ASSERT_TRUE(desc);
  {
    std::lock_guard lock(s->mu);
    s->planExecutable = cli;
    s->planCwd = workspace;
    s->terminalRequired = true;
  }
  std::string file = s->dir + "/run.command";
  std::ofstream(file) << "#!/bin/sh\nexec '" << kProgramBinary << "' --cli-agent-terminal '"
                      << *desc << "'\n";
  auto launched = desktop.Launch(base::background(), {file});
  ASSERT_TRUE(launched) << launched.error().message();
  EXPECT_TRUE(s->terminalReady.waitUntil(*base::background(),
                                         std::chrono::steady_clock::now() + 30s));
  EXPECT_TRUE(s->terminalExited.waitUntil(*base::background(),
                                          std::chrono::steady_clock::now() + 30s));
  EXPECT_TRUE(fs::exists(workspace + "/ran"));
}

}  // namespace
}  // namespace rizodiv::cli
