#include "rizodiv/permissions/write_shield.h"

#include "rizodiv/apps/folder_rules.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "rizodiv/entry.h"

namespace rizodiv::permissions {
namespace {

constexpr char kGit[] = "a git hook or git config runs programs the next time git is used";
constexpr char kStartupFile[] = "a shell start-up file runs every time a terminal opens";
constexpr char kStartupFolder[] = "a shell start-up folder runs every time a terminal opens";
constexpr char kLibrary[] = "~/Library holds start-up items and scripts that are run as programs";
const std::string kProgramFolder = "programs and start-up items live in ";

class WriteShieldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char buf[PATH_MAX];
    ASSERT_NE(::realpath(tmp.path().c_str(), buf), nullptr);
    home = buf;
  }

  base::TempDir tmp;
  std::string home;
  base::ScopedEnv homeEnv{"HOME", std::nullopt};
  base::ScopedEnv appData{"APPDATA", std::nullopt};
  base::ScopedEnv programData{"ProgramData", std::nullopt};
};

TEST_F(WriteShieldTest, NamesGitHooksConfigStartupFilesAndProgramFolders) {
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("APPDATA", (home + "/Roaming").c_str(), 1);
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {home + "/p/repo/.git/hooks/pre-commit", kGit},
      {home + "/p/repo/.GIT/Config", kGit},
      {home + "/p/repo/.git/config.worktree", kGit},
      {home + "/p/repo/.git/modules/sub/hooks/post-checkout", kGit},
      {home + "/p/repo/.git/modules/sub/config", kGit},
      {"p/repo/.git/hooks", kGit},
      {home + "/p/repo/.git/info/exclude", ""},
      {home + "/p/repo/.git/myhooks/x", ""},
      {home + "/p/repo/.git/config.bak", ""},
      {home + "/p/repo/config", ""},
      {home + "/.bashrc", kStartupFile},
      {home + "/.GitConfig", kStartupFile},
      {home + "/p/.bashrc", ""},
      {home + "/.bashrc.d/x", ""},
      {home + "/.config/fish/config.fish", kStartupFolder},
      {home + "/.oh-my-zsh", kStartupFolder},
      {home + "/.config/fishy/x", ""},
      {home + "/.config/autostart/agent.desktop", kProgramFolder + home + "/.config/autostart"},
      {home + "/.config/systemd/user/x.service", kProgramFolder + home + "/.config/systemd/user"},
      {home + "/.local/bin/tool", kProgramFolder + home + "/.local/bin"},
      {home + "/bin", kProgramFolder + home + "/bin"},
      {home + "/binaries/x", ""},
      {home + "/Roaming/Microsoft/Windows/Start Menu/Programs/Startup/x.lnk",
       kProgramFolder + home + "/Roaming/Microsoft/Windows/Start Menu/Programs/Startup"},
      {"/usr/local/bin/x", kProgramFolder + "/usr/local/bin"},
      {"/USR/Local/Bin/x", kProgramFolder + "/usr/local/bin"},
      {"/usr/local/share/x", kProgramFolder + "/usr/local"},
      {"/usr/localx/bin", ""},
      // Library/LaunchAgents is a program folder before it is a Library folder.
      {home + "/Library/LaunchAgents/x.plist", kProgramFolder + home + "/Library/LaunchAgents"},
      {home + "/Library/Preferences/x.plist", kLibrary},
      {home + "/Library/Mobile Documents/notes.txt", ""},
      {home + "/Library/CloudStorage/x", ""},
      {home + "/p/notes.txt", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(runsWhenWritten(c.path), c.want) << c.path;
}

// Linux keeps code that runs later in more places than a shell's start-up files:
// the X session and PAM, systemd and D-Bus, .desktop launchers and the file
// associations that pick them, Python's start-up hooks and the editors' files.
TEST_F(WriteShieldTest, NamesTheLinuxPlacesThatRunWhatIsWrittenThere) {
  ::setenv("HOME", home.c_str(), 1);
  const std::string kSession = "a desktop session start-up file runs every time you log in";
  const std::string kEditorFile = "an editor start-up file runs every time the editor opens";
  const std::string kEditorFolder = "an editor start-up folder runs every time the editor opens";
  const std::string kMime = "the desktop's file associations choose the program that opens a file";
  const std::string kPython = "Python runs this file every time it starts";
  const std::string site = home + "/.local/lib/python3.11/site-packages";
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {home + "/.bash_aliases", kStartupFile},
      {home + "/p/.bash_aliases", ""},
      {home + "/.xsessionrc", kSession},
      {home + "/.xprofile", kSession},
      {home + "/.XInitRC", kSession},
      {home + "/.xsession", kSession},
      {home + "/.pam_environment", kSession},
      {home + "/.xsession-errors", ""},
      {home + "/.config/systemd/user/evil.service",
       kProgramFolder + home + "/.config/systemd/user"},
      {home + "/.config/systemd/user/default.target.wants/evil.service",
       kProgramFolder + home + "/.config/systemd/user"},
      {home + "/.local/share/systemd/user/evil.timer",
       kProgramFolder + home + "/.local/share/systemd/user"},
      {home + "/.local/share/dbus-1/services/org.freedesktop.secrets.service",
       kProgramFolder + home + "/.local/share/dbus-1/services"},
      {home + "/.config/autostart/x.desktop", kProgramFolder + home + "/.config/autostart"},
      {home + "/.local/share/applications/firefox.desktop",
       kProgramFolder + home + "/.local/share/applications"},
      {home + "/.local/share/applicationsx/a", ""},
      {home + "/.local/share/recently-used.xbel", ""},
      {home + "/.config/mimeapps.list", kMime},
      {home + "/p/.config/mimeapps.list", ""},
      {site + "/evil.pth", kPython},
      {site + "/usercustomize.py", kPython},
      {site + "/sitecustomize.py", kPython},
      {home + "/.local/lib/python3/site-packages/x.PTH", kPython},
      {site + "/requests/__init__.py", ""},
      {site + "/notes.pth.txt", ""},
      {home + "/p/.venv/lib/python3.11/site-packages/x.pth", ""},
      {home + "/.vimrc", kEditorFile},
      {home + "/.gvimrc", kEditorFile},
      {home + "/.exrc", kEditorFile},
      {home + "/.emacs", kEditorFile},
      {home + "/.emacs.el", kEditorFile},
      {home + "/p/.vimrc", ""},
      {home + "/.vim/plugin/x.vim", kEditorFolder},
      {home + "/.config/nvim/init.lua", kEditorFolder},
      {home + "/.emacs.d/init.el", kEditorFolder},
      {home + "/.config/emacs/init.el", kEditorFolder},
      {home + "/.viminfo", ""},
      {home + "/.vimx/x", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(runsWhenWritten(c.path), c.want) << c.path;
}

// A shared folder that holds the program holds the supervisor every shell
// command starts through and the executable every PDF is read by.
TEST_F(WriteShieldTest, TheSupervisorBesideTheProgramIsAProgramFolder) {
  const std::string install = home + "/opt/nimbrook";
  std::filesystem::create_directories(install);
  auto saved = apps::ownInstallPath;
  apps::ownInstallPath = [&] { return std::optional<std::string>(install + "/nimbrook-rizodiv"); };
  EXPECT_EQ(runsWhenWritten(install + "/nimbrook-shell-supervisor"),
            kProgramFolder + install + "/nimbrook-shell-supervisor");
  EXPECT_EQ(runsWhenWritten(install + "/nimbrook-pdf-text"),
            kProgramFolder + install + "/nimbrook-pdf-text");
  EXPECT_EQ(runsWhenWritten(install + "/nimbrook-rizodiv"),
            kProgramFolder + install + "/nimbrook-rizodiv");
  EXPECT_EQ(runsWhenWritten(install + "/README.md"), "");
  apps::ownInstallPath = saved;
}

TEST_F(WriteShieldTest, TheProgramsOwnExecutableIsAProgramFolder) {
  auto exe = appExecutable();
  ASSERT_TRUE(exe);
  char buf[PATH_MAX];
  ASSERT_NE(::realpath(exe->c_str(), buf), nullptr);
  EXPECT_EQ(runsWhenWritten(buf), kProgramFolder + buf);
  auto targets = apps::appWriteTargets();
  EXPECT_NE(std::find(targets.begin(), targets.end(), std::string(buf)), targets.end());
}

TEST_F(WriteShieldTest, LinksIntoShieldedPlacesAreSeenThrough) {
  ::setenv("HOME", home.c_str(), 1);
  ASSERT_EQ(::mkdir((home + "/repo").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((home + "/repo/.git").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((home + "/repo/.git").c_str(), (home + "/gitdir").c_str()), 0);
  ASSERT_EQ(::mkdir((home + "/.config").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((home + "/.config/autostart").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((home + "/.config/autostart").c_str(), (home + "/innocent").c_str()), 0);
  EXPECT_EQ(runsWhenWritten(home + "/gitdir/hooks/pre-push"), kGit);
  EXPECT_EQ(runsWhenWritten(home + "/innocent/x.desktop"),
            kProgramFolder + home + "/.config/autostart");
}

// HOME written through a link (/home -> /var/home): the start-up files are the
// same files under either spelling.
TEST_F(WriteShieldTest, StartupFilesAreKnownUnderEitherSpellingOfTheHome) {
  const std::string real = home + "/var/home/ann";
  const std::string linked = home + "/home-ann";
  std::filesystem::create_directories(real);
  ASSERT_EQ(::symlink(real.c_str(), linked.c_str()), 0);
  struct Case {
    std::string homeAs;
    std::string path;
  } cases[] = {
      {linked, real + "/.bashrc"},   {linked, real + "/.profile"}, {linked, real + "/.gitconfig"},
      {linked, linked + "/.bashrc"}, {real, linked + "/.zshrc"},   {real, real + "/.bash_profile"},
  };
  for (const auto& c : cases) {
    ::setenv("HOME", c.homeAs.c_str(), 1);
    EXPECT_EQ(runsWhenWritten(c.path), kStartupFile) << "HOME=" << c.homeAs << " " << c.path;
    EXPECT_EQ(runsWhenWritten(c.path + ".bak"), "") << c.path;
  }
}

// Git runs hooks and reads config from wherever a repository says its git folder
// is, whatever that folder is named.
TEST_F(WriteShieldTest, EveryGitFolderIsShieldedLikeDotGit) {
  ::setenv("HOME", home.c_str(), 1);
  auto write = [](const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
  };
  write(home + "/p/meta/config", "[core]\n\trepositoryformatversion = 0\n\tbare = true\n");
  write(home + "/p/Upper/config", "[Core]\n\tbare = true\n");
  write(home + "/p/tool/config", "[settings]\nhooks = on\n");
  ASSERT_EQ(::mkdir((home + "/p/fifo").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo((home + "/p/fifo/config").c_str(), 0644), 0);
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      // A worktree's or submodule's ".git" file names the git folder to use.
      {home + "/p/wt/.git", kGit},
      {home + "/p/wt/.GIT", kGit},
      // Bare repositories by their usual name.
      {home + "/p/srv/x.git/hooks/post-receive", kGit},
      {home + "/p/srv/x.git/hooks", kGit},
      {home + "/p/srv/x.git/config", kGit},
      {home + "/p/srv/X.Git/worktrees/w/config.worktree", kGit},
      {home + "/p/srv/x.git/description", ""},
      {home + "/p/srv/x.github/hooks/x", ""},
      {home + "/p/.gitignore", ""},
      {home + "/p/.gitmodules", ""},
      // Any folder whose config is a repository's.
      {home + "/p/meta/hooks/pre-commit", kGit},
      {home + "/p/meta/hooks", kGit},
      {home + "/p/Upper/hooks/x", kGit},
      {home + "/p/meta/notes/hooks.txt", ""},
      {home + "/p/tool/hooks/x", ""},
      {home + "/p/plain/hooks/x", ""},
      // A config that cannot be read is taken for a repository's, without waiting.
      {home + "/p/fifo/hooks/x", kGit},
  };
  for (const auto& c : cases) EXPECT_EQ(runsWhenWritten(c.path), c.want) << c.path;
}

TEST_F(WriteShieldTest, WithoutAHomeFolderOnlyItsRulesAreLeftOut) {
  ::setenv("HOME", "relative-is-no-home", 1);
  EXPECT_EQ(runsWhenWritten(home + "/.bashrc"), "");
  EXPECT_EQ(runsWhenWritten(home + "/r/.git/hooks/x"), kGit);
  EXPECT_EQ(runsWhenWritten("/usr/local/bin/x"), kProgramFolder + "/usr/local/bin");
}

}  // namespace
}  // namespace rizodiv::permissions
