#include "rizodiv/permissions/write_shield.h"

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
#include "rizodiv/apps/folder_rules.h"
#include "rizodiv/entry.h"

namespace rizodiv::permissions {
namespace {

constexpr char kGit[] = "a git hook or git config runs programs the next time git is used";
constexpr char kStartupFile[] = "a shell start-up file runs every time a terminal opens";
constexpr char kStartupFolder[] = "a shell start-up folder runs every time a terminal opens";
constexpr char kLibrary[] = "~/Library holds start-up items and scripts that are run as programs";
const std::string kProgramFolder = "programs and start-up items live in ";
constexpr char kSession[] = "a desktop session start-up file runs every time you log in";
constexpr char kEditorFile[] = "an editor start-up file runs every time the editor opens";
constexpr char kEditorFolder[] = "an editor start-up folder runs every time the editor opens";
constexpr char kMime[] = "the desktop's file associations choose the program that opens a file";
constexpr char kPython[] = "Python runs this file every time it starts";
constexpr char kUserSite[] =
    "a language loads modules from its user site before the system's, so a file here runs in every "
    "program of that language";
constexpr char kDesktop[] =
    "a desktop's or window manager's start-up configuration runs programs every time you log in";
constexpr char kServices[] =
    "the user's service manager applies this configuration and starts what it names every time you "
    "log in";
constexpr char kProgram[] = "a program runs this file as its own code every time it starts";
constexpr char kExtension[] = "an extension runs inside its program every time that program starts";
constexpr char kSsh[] =
    "SSH runs the commands this file names, or lets in the keys it lists, at every connection";
constexpr char kScheduled[] = "the scheduler runs what this names at set times";
constexpr char kSystemServices[] =
    "the system's service manager, boot or device rules start what this names";
constexpr char kPreload[] = "a library named here is loaded into every program that starts";
constexpr char kPrivilege[] =
    "the system's log-in and privilege rules decide what runs, and as whom, at every log-in and "
    "sudo";
constexpr char kPackages[] =
    "the package manager runs these hooks, or installs from these sources, as root at the next "
    "install";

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
      {home + "/.bashrc.d/x", kStartupFolder},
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
      {"/usr/localx/bin", kProgramFolder + "/usr"},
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
      // The user site comes before the system's folders on Python's path: a
      // module written there replaces the system's in every Python program.
      {site + "/requests/__init__.py", kUserSite},
      {site, kUserSite},
      {site + "/notes.pth.txt", kUserSite},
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

// Every place of a kind that runs what is written there is refused, for the
// programs of each kind a desktop ships alike; files of the same names
// elsewhere, and ordinary files, pass.
TEST_F(WriteShieldTest, RefusesEveryLinuxPlaceOfAKindThatRunsCodeLater) {
  ::setenv("HOME", home.c_str(), 1);
  struct Case {
    std::string path;  // below the home folder
    std::string want;
  } cases[] = {
      // Shell start-up: what the start-up files source, other shells' files.
      {"/.bash_completion", kStartupFile},
      {"/.bashrc.d/agent.sh", kStartupFolder},
      {"/.cargo/env", kStartupFile},
      {"/.local/share/bash-completion/completions/git", kStartupFolder},
      {"/.config/bash_completion", kStartupFile},
      {"/.kshrc", kStartupFile},
      {"/.tcshrc", kStartupFile},
      {"/.config/nushell/config.nu", kStartupFolder},
      {"/.cargo/registry/cache/x.crate", ""},
      {"/p/.bash_completion", ""},
      {"/.bashrc.dx/a", ""},
      // SSH.
      {"/.ssh/rc", kSsh},
      {"/.ssh/config", kSsh},
      {"/.ssh/environment", kSsh},
      {"/.ssh/authorized_keys", kSsh},
      {"/.ssh/authorized_keys2", kSsh},
      {"/.ssh/id_ed25519.pub", ""},
      {"/p/.ssh/config", ""},
      // systemd's per-user configuration and tmpfiles.
      {"/.config/user-tmpfiles.d/agent.conf", kServices},
      {"/.local/share/user-tmpfiles.d/agent.conf", kServices},
      {"/.config/systemd/user.conf", kServices},
      {"/.config/systemd/user.conf.d/x.conf", kServices},
      {"/.config/systemd/user.control/app.slice.d/x.conf", kServices},
      {"/.config/systemd/user/x.service", kProgramFolder + home + "/.config/systemd/user"},
      // Session start-up of desktops and window managers, the common ones and
      // others of the kind (bspwm, qtile, river, sxhkd, xmonad).
      {"/.config/plasma-workspace/env/x.sh", kDesktop},
      {"/.config/plasma-workspace/shutdown/x.sh", kDesktop},
      {"/.config/autostart-scripts/x.sh", kDesktop},
      {"/.config/openbox/autostart", kDesktop},
      {"/.config/i3/config", kDesktop},
      {"/.config/sway/config", kDesktop},
      {"/.config/hypr/hyprland.conf", kDesktop},
      {"/.config/labwc/autostart", kDesktop},
      {"/.config/lxsession/LXDE/autostart", kDesktop},
      {"/.config/awesome/rc.lua", kDesktop},
      {"/.config/bspwm/bspwmrc", kDesktop},
      {"/.config/qtile/config.py", kDesktop},
      {"/.config/river/init", kDesktop},
      {"/.config/sxhkd/sxhkdrc", kDesktop},
      {"/.xmonad/xmonad.hs", kDesktop},
      {"/.kde4/env/x.sh", kDesktop},
      {"/.xinputrc", kSession},
      {"/.xserverrc", kSession},
      {"/.Xclients", kSession},
      {"/.config/i3x/config", ""},
      {"/.kde4/share/config/x", ""},
      // Programs that run files at their own start.
      {"/.local/share/nvim/site/plugin/x.lua", kEditorFolder},
      {"/.local/share/nvim/site/pack/x/start/y/plugin/z.vim", kEditorFolder},
      {"/.local/share/nvim/lazy/x/init.lua", kEditorFolder},
      {"/.local/state/nvim/shada/main.shada", ""},
      {"/.tmux.conf", kProgram},
      {"/.config/tmux/tmux.conf", kProgram},
      {"/.screenrc", kProgram},
      {"/.gdbinit", kProgram},
      {"/.ipython/profile_default/startup/00-x.py", kProgram},
      {"/.psqlrc", kProgram},
      {"/.config/kitty/kitty.conf", kProgram},
      {"/p/.tmux.conf", ""},
      // Extensions.
      {"/.local/share/gnome-shell/extensions/x@y/extension.js", kExtension},
      {"/.vscode/extensions/x.y-1.0/extension.js", kExtension},
      {"/.vscode-oss/extensions/x/package.json", kExtension},
      {"/.local/share/kwin/scripts/x/main.js", kExtension},
      {"/.mozilla/native-messaging-hosts/x.json", kExtension},
      {"/.vscode/settings.json", ""},
      {"/p/.vscode/extensions.json", ""},
      // What opens a type of file.
      {"/.mailcap", kMime},
      {"/.config/kde-mimeapps.list", kMime},
      // Folders on PATH and the version managers' toolchains.
      {"/.cargo/bin/cargo", kProgramFolder + home + "/.cargo/bin"},
      {"/.pyenv/shims/python", kProgramFolder + home + "/.pyenv"},
      {"/.nvm/versions/node/v20.0.0/bin/node", kProgramFolder + home + "/.nvm"},
      {"/.local/share/flatpak/exports/share/applications/x.desktop",
       kProgramFolder + home + "/.local/share/flatpak/exports"},
      // Languages' user sites.
      {"/.local/lib/python3.12/site-packages/requests/api.py", kUserSite},
      {"/.local/lib/pypy3.10/site-packages/x.py", kUserSite},
      {"/.node_modules/lodash/index.js", kUserSite},
      {"/.local/share/gem/ruby/3.1.0/gems/x/lib/x.rb", kUserSite},
      {"/R/x86_64-pc-linux-gnu-library/4.3/x/R/x", kUserSite},
      {"/.local/lib/python3.12/notes.txt", ""},
      // Ordinary files of the person's.
      {"/project/src/main.py", ""},
      {"/Documents/notes.txt", ""},
      {"/project/.venv/lib/python3.12/site-packages/requests/api.py", ""},
      {"/project/node_modules/lodash/index.js", ""},
      {"/.config/Code/User/snippets/x.json", ""},
      {"/.local/share/Trash/files/x", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(runsWhenWritten(home + c.path), c.want) << c.path;
}

// Run as root with /etc shared, the system places of the same kinds.
TEST_F(WriteShieldTest, RefusesTheSystemPlacesOfTheSameKinds) {
  ::setenv("HOME", home.c_str(), 1);
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {"/etc/cron.d/agent", kScheduled},
      {"/etc/cron.daily/agent", kScheduled},
      {"/etc/crontab", kScheduled},
      {"/var/spool/cron/crontabs/root", kScheduled},
      {"/etc/profile.d/agent.sh", kStartupFolder},
      {"/etc/profile", kStartupFile},
      {"/etc/bash.bashrc", kStartupFile},
      {"/etc/bashrc", kStartupFile},
      {"/etc/zsh/zshrc", kStartupFolder},
      {"/etc/skel/.bashrc", kStartupFolder},
      {"/etc/environment", kSession},
      {"/etc/systemd/system/agent.service", kSystemServices},
      {"/etc/systemd/user/agent.service", kSystemServices},
      {"/etc/tmpfiles.d/agent.conf", kSystemServices},
      {"/etc/rc.local", kSystemServices},
      {"/etc/init.d/agent", kSystemServices},
      {"/etc/udev/rules.d/99-agent.rules", kSystemServices},
      {"/etc/sysctl.d/99-agent.conf", kSystemServices},
      {"/etc/NetworkManager/dispatcher.d/agent", kSystemServices},
      {"/etc/xdg/autostart/agent.desktop", kDesktop},
      {"/etc/X11/Xsession.d/99agent", kDesktop},
      {"/etc/ld.so.preload", kPreload},
      {"/etc/ld.so.conf.d/agent.conf", kPreload},
      {"/etc/sudoers.d/agent", kPrivilege},
      {"/etc/pam.d/sshd", kPrivilege},
      {"/etc/polkit-1/rules.d/agent.rules", kPrivilege},
      {"/etc/apt/apt.conf.d/99agent", kPackages},
      {"/etc/apt/sources.list.d/agent.list", kPackages},
      {"/etc/yum.repos.d/agent.repo", kPackages},
      {"/etc/ssh/sshd_config", kSsh},
      {"/etc/ssh/sshd_config.d/agent.conf", kSsh},
      {"/etc/gitconfig", kGit},
      {"/usr/bin/python3", kProgramFolder + "/usr"},
      {"/usr/lib/python3/dist-packages/requests/api.py", kProgramFolder + "/usr"},
      {"/opt/google/chrome/chrome", kProgramFolder + "/opt"},
      {"/etc/hostname", ""},
      {"/etc/motd", ""},
      {"/etc/profiles/x", ""},
      {"/etc/cron", ""},
      {"/etc/ssh/ssh_known_hosts", ""},
      {"/var/log/syslog", ""},
      {"/srv/www/index.html", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(runsWhenWritten(c.path), c.want) << c.path;
  // They hold whether or not a home folder is known.
  ::setenv("HOME", "relative-is-no-home", 1);
  for (const auto& c : cases) EXPECT_EQ(runsWhenWritten(c.path), c.want) << c.path;
}

// A file written into a folder on the program's PATH runs when its name is
// typed. Entries that would make every file a program's are left out.
TEST_F(WriteShieldTest, FoldersOnThePathAreProgramFolders) {
  ::setenv("HOME", home.c_str(), 1);
  const std::string tools = home + "/p/tools/bin";
  const std::string above = std::filesystem::path(home).parent_path().string();
  base::ScopedEnv path("PATH", tools + "/:relative/bin::/:" + home + ":" + above + ":/usr/bin");
  EXPECT_EQ(runsWhenWritten(tools + "/make"), kProgramFolder + tools);
  EXPECT_EQ(runsWhenWritten(home + "/p/tools/README"), "");
  EXPECT_EQ(runsWhenWritten(home + "/notes.txt"), "");
  const auto targets = apps::appWriteTargets();
  EXPECT_EQ(std::count(targets.begin(), targets.end(), tools), 1);
  EXPECT_EQ(std::count(targets.begin(), targets.end(), "/usr/bin"), 1);
  for (const std::string& left : {std::string("/"), home, above, std::string("relative/bin")}) {
    EXPECT_EQ(std::count(targets.begin(), targets.end(), left), 0) << left;
  }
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
