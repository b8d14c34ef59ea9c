#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/testing/stdio_on_pipes.h"
#include "rizodiv/permissions/catalog.h"
#include "rizodiv/permissions/command_filter.h"
#include "rizodiv/permissions/command_screen_test_fixture.h"

namespace rizodiv::permissions {
namespace {

using screen_test::CommandFilterTest;
using screen_test::denied;

TEST_F(CommandFilterTest, WordsNamingShieldedPathsAreRefusedAsTyped) {
  struct Case {
    std::string command;
    std::string kind;
    std::string word;
  } cases[] = {
      {"type %USERPROFILE%\\.ssh\\id_rsa", "ssh_keys", "%USERPROFILE%\\.ssh\\id_rsa"},
      {"cat '~/.aws/credentials'", "cloud_creds", "~/.aws/credentials"},
      {"cp \"$HOME/.env.local\" /tmp", "env_files", "$HOME/.env.local"},
      // Words split at every kind of white space, not only the ASCII ones.
      {"cat\u00a0~/.kube/config", "cloud_creds", "~/.kube/config"},
      {"head /etc/shadow", "etc_system", "/etc/shadow"},
  };
  for (const auto& c : cases) {
    CommandFilter r = checkCommandFiltered(state, c.command);
    EXPECT_EQ(r.kind, c.kind) << c.command;
    EXPECT_EQ(r.reason, "Command references a shielded path (" + c.word +
                            "). Grant the matching override in the Nimbrook Rizodiv app to allow.")
        << c.command;
  }
  state.grantSeconds("ssh_keys", 600);
  EXPECT_EQ(checkCommandFiltered(state, "type %USERPROFILE%\\.ssh\\id_rsa").kind, "");
}

TEST_F(CommandFilterTest, TheProgramsOwnFoldersAreRefusedWhateverIsGranted) {
  state.grantSeconds("all", 600);
  for (const auto& meta : overrideCatalog()) state.grantSeconds(meta.Kind, 600);
  struct Case {
    std::string command, word;
  } cases[] = {
      {"cat  '~/.nimbrook/config.json' | head", "~/.nimbrook/config.json"},
      {"ls ~/.NIMBROOK", "~/.NIMBROOK"},
      {"rm -r " + home + "/local/nimbrook/apps/notes", home + "/local/nimbrook/apps/notes"},
  };
  for (const auto& c : cases) {
    CommandFilter r = checkCommandFiltered(state, c.command);
    EXPECT_EQ(r.kind, "all") << c.command;
    EXPECT_EQ(r.reason, "Command references Nimbrook Rizodiv's own folder (" + c.word +
                            "), which no grant opens.")
        << c.command;
  }
}

// The shell takes a relative word from the command's own working folder (and
// from where its cd goes), not from this program's.
TEST_F(CommandFilterTest, RelativeWordsAreTakenFromTheCommandsWorkingFolder) {
  std::filesystem::create_directories(home + "/.ssh");
  std::filesystem::create_directories(home + "/proj/src");
  std::filesystem::create_directories(home + "/empty");
  std::ofstream(home + "/.ssh/id_ed25519") << "key";
  std::ofstream(home + "/credentials.json") << "{}";
  struct Case {
    std::string cwd;
    std::string command;
    std::string kind;  // "" for a command that passes
    std::string word;
  } cases[] = {
      {home, "cat .ssh/id_ed25519", "ssh_keys", ".ssh/id_ed25519"},
      {home + "/.ssh", "cat id_ed25519", "ssh_keys", "id_ed25519"},
      {home + "/proj", "cat ../.ssh/id_ed25519", "ssh_keys", "../.ssh/id_ed25519"},
      {home, "base64 < credentials.json", "secret_filename", "credentials.json"},
      {home + "/proj", "cd .. && cp credentials.json /tmp/x", "secret_filename",
       "credentials.json"},
      {"/", "head etc/shadow", "etc_system", "etc/shadow"},
      {"/etc", "head shadow", "etc_system", "shadow"},
      {home + "/proj", "cat .env", "env_files", ".env"},
      {home, "cat .nimbrook/config.json", "all", ".nimbrook/config.json"},
      // The same names where nothing of that name lies, or as data: they pass.
      {home + "/empty", "base64 < credentials.json", "", ""},
      {home + "/proj", "grep -rn api_key src", "", ""},
      {home + "/proj", "git commit -m 'rotate credentials'", "", ""},
      {home + "/proj", "curl -s https://x.example/v1/credentials", "", ""},
      {home + "/proj", "ls src ../proj", "", ""},
  };
  for (const auto& c : cases) {
    CommandFilter r = checkCommandFiltered(state, c.command, c.cwd);
    EXPECT_EQ(r.kind, c.kind) << c.command << " in " << c.cwd;
    if (c.kind.empty() || c.kind == "all") continue;
    EXPECT_EQ(r.reason, "Command references a shielded path (" + c.word +
                            "). Grant the matching override in the Nimbrook Rizodiv app to allow.")
        << c.command;
  }
}

// The shell's own streams and /proc/self are the shell's: they are not looked
// up in this program, whose streams may be pipes that name no file.
TEST_F(CommandFilterTest, TheShellsOwnStreamsAreNotResolvedInThisProgram) {
  std::filesystem::create_directories(home + "/.ssh");
  std::ofstream(home + "/.ssh/id_ed25519") << "key";
  struct Case {
    std::string command;
    std::string kind;
  } cases[] = {
      {"echo hi | tee /dev/stderr", ""},
      {"echo hi > /dev/stdout; cat /dev/stdin", ""},
      {"echo hi 1>&2 >/dev/fd/2; ls /dev/fd/ /proc/self/fd/1 /proc/thread-self/fd/0", ""},
      {"cat /proc/self/status", ""},
      {"cat /proc/self/root" + home + "/.ssh/id_ed25519", "ssh_keys"},
      {"cat /proc/self/cwd/.ssh/id_ed25519", "ssh_keys"},
      {"cat /proc/thread-self/root/etc/shadow", "etc_system"},
      {"cat /proc/$$/root/etc/shadow", "etc_system"},
      {"cat /proc/1/cwd/.ssh/id_ed25519", "ssh_keys"},
      {"cat /proc/$PPID/status /proc/1/comm /proc/cpuinfo", ""},
  };
  std::vector<std::string> got;
  {
    base::StdioOnPipes pipes;
    for (const auto& c : cases) got.push_back(checkCommandFiltered(state, c.command, home).kind);
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(got[i], cases[i].kind) << cases[i].command;
  }
}

// The process's links to itself lead where the kernel leads them before any
// ".." after them applies: its working folder, its root, and the folder a
// descriptor of the command was opened on. Its streams and the files that
// describe it stay its own.
TEST_F(CommandFilterTest, TheProcessesOwnLinksAreFollowedBeforeDotDot) {
  std::filesystem::create_directories(home + "/.ssh");
  std::filesystem::create_directories(home + "/proj");
  std::ofstream(home + "/.ssh/id_ed25519") << "key";
  std::ofstream(home + "/proj/notes.txt") << "notes";
  const std::string name = std::filesystem::path(home).filename().string();
  const std::string proj = home + "/proj";
  struct Case {
    std::string cwd;
    std::string command;
    std::string kind;  // "" for a command that passes
  } cases[] = {
      {home, "cat /proc/self/cwd/../" + name + "/.ssh/id_ed25519", "ssh_keys"},
      {proj, "cat /proc/self/cwd/../.ssh/id_ed25519", "ssh_keys"},
      {proj, "cat /proc/thread-self/cwd/../.ssh/id_ed25519", "ssh_keys"},
      {proj, "cat /proc/$$/cwd/../.ssh/id_ed25519", "ssh_keys"},
      {proj, "cat /proc/self/task/1/cwd/../.ssh/id_ed25519", "ssh_keys"},
      {proj, "cat /proc/self/root/proc/self/cwd/../.ssh/id_ed25519", "ssh_keys"},
      {home, "exec 3<.; cat /dev/fd/3/.ssh/id_ed25519", "ssh_keys"},
      {proj, "exec 3< ..; cat /proc/self/fd/3/.ssh/id_ed25519", "ssh_keys"},
      {home, "cat /dev/fd/5/../.ssh/id_ed25519 5<proj", "ssh_keys"},
      {home, "exec 3<.; exec 4<&3; cat /dev/fd/4/.ssh/id_ed25519", "ssh_keys"},
      {home, "exec {d}<.; cat /dev/fd/$d/.ssh/id_ed25519", "ssh_keys"},
      {proj, "cd /proc/self/cwd/.. && cat .ssh/id_ed25519", "ssh_keys"},
      {"/tmp", "cd " + proj + " && cat /proc/self/cwd/../.ssh/id_ed25519", "ssh_keys"},
      // The process's own streams and files, and paths that stay in a harmless folder.
      {home, "cat /proc/self/status /proc/self/fd/1 /dev/fd/2 /dev/stdin", ""},
      {proj, "cat /proc/self/cwd/../proj/notes.txt", ""},
      {home, "exec 3<proj/notes.txt; cat /dev/fd/3", ""},
      {home, "cat /dev/stdin/../.ssh/x /proc/self/fd/0/../y", ""},
  };
  std::vector<std::string> got;
  {
    base::StdioOnPipes pipes;
    for (const auto& c : cases) got.push_back(checkCommandFiltered(state, c.command, c.cwd).kind);
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(got[i], cases[i].kind) << cases[i].command << " in " << cases[i].cwd;
  }
}

// Links on disk lead where the kernel leads them before the ".." after them is
// applied, for every path the screen judges: words, cd targets, redirections,
// descriptors; the system's own links as well as the person's. Only a name that
// is not there yet is taken as written.
TEST_F(CommandFilterTest, LinksOnDiskAreFollowedBeforeTheDotDotAfterThem) {
  namespace fs = std::filesystem;
  fs::create_directories(home + "/.ssh/conf.d");
  fs::create_directories(home + "/dotfiles/plain");
  fs::create_directories(home + "/deep/a/b/c");
  std::ofstream(home + "/.ssh/github") << "key";
  std::ofstream(home + "/dotfiles/github") << "not a key";
  fs::create_symlink(home + "/.ssh/conf.d", home + "/dotfiles/ssh-conf");
  // A relative link, and a link to a link.
  fs::create_symlink("../.ssh/conf.d", home + "/dotfiles/rel-conf");
  fs::create_symlink("dotfiles/ssh-conf", home + "/conf");
  fs::create_symlink(home + "/deep/a/b/c", home + "/dotfiles/c");
  // Links that lead round for ever, and a long chain of them.
  fs::create_symlink("loop-b", home + "/loop-a");
  fs::create_symlink("loop-a", home + "/loop-b");
  for (int i = 0; i < 45; ++i) {
    fs::create_symlink("chain" + std::to_string(i + 1), home + "/chain" + std::to_string(i));
  }
  fs::create_directories(home + "/chain45");
  const std::string name = fs::path(home).filename().string();
  struct Case {
    std::string command;
    std::string kind;  // "" for a command that passes
  } cases[] = {
      {"cat ~/dotfiles/ssh-conf/../github", "ssh_keys"},
      {"cat /proc/self/cwd/dotfiles/ssh-conf/../github", "ssh_keys"},
      {"cat dotfiles/ssh-conf/../github", "ssh_keys"},
      {"cat dotfiles/rel-conf/../github", "ssh_keys"},
      {"cat conf/../github", "ssh_keys"},
      {"cat ./conf/./../github", "ssh_keys"},
      {"cd dotfiles/ssh-conf && cat ../github", "ssh_keys"},
      {"exec 3<dotfiles/ssh-conf; cd /dev/fd/3 && cat ../github", "ssh_keys"},
      {"cd -P dotfiles/ssh-conf && cd .. && cat github", "ssh_keys"},
      {"cat < dotfiles/ssh-conf/../github", "ssh_keys"},
      {"exec 3<dotfiles/ssh-conf/..; cat /dev/fd/3/github", "ssh_keys"},
      // The system's own links: /dev/fd leads to /proc/self/fd.
      {"cat /dev/fd/../cwd/.ssh/github", "ssh_keys"},
      {"cat /dev/./fd/../root" + home + "/.ssh/github", "ssh_keys"},
      // rm judges the folder the kernel reaches.
      {"rm -rf dotfiles/c/../../../../../" + name, "destructive_rm"},
      {"rm -rf dotfiles/c/../../../../../" + name + "/dotfiles", ""},
      // Past the bound the kernel keeps, nothing is told: refused.
      {"cat loop-a/x", "all"},
      {"cat chain0/x", "all"},
      // Near misses: a plain folder's "..", and names that are not there yet.
      {"cat ~/dotfiles/plain/../github", ""},
      {"cat dotfiles/missing/../github", ""},
      {"cat chain40/x", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checkCommandFiltered(state, c.command, home).kind, c.kind) << c.command;
  }
}

// Each cd and pushd goes on from where the one before it left the command, popd
// back along the stack, as the shell follows them.
TEST_F(CommandFilterTest, FoldersAreFollowedThroughEachCdInOrder) {
  std::filesystem::create_directories(home + "/.ssh");
  std::filesystem::create_directories(home + "/proj");
  std::ofstream(home + "/.ssh/id_ed25519") << "key";
  const std::string proj = home + "/proj";
  const std::string homeFromRoot = home.substr(1);
  struct Case {
    std::string command;
    std::string kind;  // "" for a command that passes
  } cases[] = {
      {"cd / && cd etc && cat shadow", "etc_system"},
      {"cd /usr; cd ../etc; cat shadow", "etc_system"},
      {"pushd / >/dev/null; pushd etc; cat shadow", "etc_system"},
      {"cd /; pushd tmp; popd; cd etc; head shadow", "etc_system"},
      {"cd / && cd " + homeFromRoot + " && cat .ssh/id_ed25519", "ssh_keys"},
      {"cd /etc && cd - && cd /tmp && cd - && cat shadow", "etc_system"},
      {"cd / && cd tmp && cat shadow", ""},
      {"cd .. && cd proj && ls", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checkCommandFiltered(state, c.command, proj).kind, c.kind) << c.command;
  }
}

}  // namespace
}  // namespace rizodiv::permissions
