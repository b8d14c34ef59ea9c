#include "rizodiv/permissions/write_shield.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "platform/folder_watch.h"
#include "rizodiv/apps/folder_rules.h"
#include "rizodiv/entry.h"
#include "rizodiv/permissions/testing/home_link_scan.h"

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
constexpr char kCredentialProgram[] =
    "a sign-in, key or mail tool runs the program this file names whenever it signs in, fetches a "
    "password or unlocks a key";
constexpr char kToolConfig[] =
    "a tool runs the wrapper, runner, shell or hook this configuration names every time it is used";
constexpr char kBuildInit[] = "a build tool runs these scripts as part of every build";
constexpr char kPlugins[] = "a command runs the plugins in this folder as part of itself";
constexpr char kSourced[] = "a program reads this file as shell commands every time it runs";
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
  base::setEnvForTest("HOME", home.c_str());
  base::setEnvForTest("APPDATA", (home + "/Roaming").c_str());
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
  base::setEnvForTest("HOME", home.c_str());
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
  base::setEnvForTest("HOME", home.c_str());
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

// A file of a secret kind that can name a program to run needs the shell grant
// for a write, as ~/.ssh/config does; its neighbours that name none do not.
TEST_F(WriteShieldTest, SecretFilesThatNameAProgramAreRunPlaces) {
  base::setEnvForTest("HOME", home.c_str());
  struct Case {
    std::string path;  // below the home folder
    std::string want;
  } cases[] = {
      {"/.aws/config", kCredentialProgram},
      {"/.aws/credentials", kCredentialProgram},
      {"/.aws/cli/alias", kCredentialProgram},
      {"/.kube/config", kCredentialProgram},
      {"/.kube/prod.yaml", kCredentialProgram},
      {"/.kube/configs/staging", kCredentialProgram},
      {"/.docker/config.json", kCredentialProgram},
      {"/.gnupg/gpg-agent.conf", kCredentialProgram},
      {"/.gnupg/gpg.conf", kCredentialProgram},
      {"/.config/gh/config.yml", kCredentialProgram},
      {"/.config/gcloud/virtenv/bin/python3", kCredentialProgram},
      {"/.msmtprc", kCredentialProgram},
      {"/.mbsyncrc", kCredentialProgram},
      {"/.config/aerc/accounts.conf", kCredentialProgram},
      {"/.local/share/remmina/x.remmina", kCredentialProgram},
      {"/.config/containers/auth.json", kCredentialProgram},
      {"/.config/helm/registry/config.json", kCredentialProgram},
      {"/.config/glab-cli/aliases.yml", kCredentialProgram},
      {"/.claws-mail/actionsrc", kCredentialProgram},
      {"/.getmail/getmailrc", kCredentialProgram},
      {"/.config/weechat/weechat.conf", kProgram},
      {"/.local/share/weechat/python/autoload/x.py", kProgram},
      {"/.irssi/scripts/autorun/x.pl", kProgram},
      {"/.purple/plugins/x.so", kPlugins},
      {"/.config/hexchat/addons/x.py", kPlugins},
      {"/.config/discord/0.0.90/modules/discord_desktop_core/index.js", kProgram},
      {"/.config/op/plugins.sh", kStartupFile},
      {"/.ssh/config.d/work", kSsh},
      {"/.password-store/.extensions/otp.bash", kPlugins},
      {"/.npmrc", kToolConfig},
      {"/p/app/.envrc", kSourced},
      {"/.envrc", kSourced},
      {"/p/app/.env", ""},
      {"/p/app/.envrc.bak", ""},
      {"/.yarnrc.yml", kToolConfig},
      {"/.gradle/gradle.properties", kToolConfig},
      {"/.my.cnf", kToolConfig},
      {"/.s3cfg", kToolConfig},
      {"/.config/rclone/rclone.conf", kToolConfig},
      {"/.aws/sso/cache/x.json", ""},
      {"/.kube/cache/discovery/x.json", ""},
      {"/.gnupg/pubring.kbx", ""},
      {"/.docker/buildx/x", ""},
      {"/.config/glab-cli/recover/x", ""},
      {"/.claws-mail/folderlist.xml", ""},
      {"/.config/discord/settings.json", ""},
      {"/.config/op/config", ""},
      {"/p/.aws/config", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(runsWhenWritten(home + c.path), c.want) << c.path;
}

// The kinds of run place found missing: units a generator makes, plugin
// folders, build tools' init scripts, files read as shell, tool configuration
// that names a runner, the repositories' hook managers.
TEST_F(WriteShieldTest, RefusesTheRunPlacesOfTheKindsFoundMissing) {
  base::setEnvForTest("HOME", home.c_str());
  struct Case {
    std::string path;  // below the home folder
    std::string want;
  } cases[] = {
      {"/.config/containers/systemd/agent.container", kServices},
      {"/.config/containers/containers.conf", kToolConfig},
      {"/.docker/cli-plugins/docker-compose", kPlugins},
      {"/.local/share/gh/extensions/gh-x/gh-x", kPlugins},
      {"/.local/share/helm/plugins/x/plugin.yaml", kPlugins},
      {"/.krew/bin/kubectl-x", kPlugins},
      {"/.terraform.d/plugins/x/y", kPlugins},
      {"/.ansible/plugins/callback/x.py", kPlugins},
      {"/.gradle/init.d/x.gradle", kBuildInit},
      {"/.gradle/init.gradle.kts", kBuildInit},
      {"/.sbt/1.0/plugins/x.sbt", kBuildInit},
      {"/.sbt/1.0/global.sbt", kBuildInit},
      {"/.lein/profiles.clj", kBuildInit},
      {"/.selected_editor", kSourced},
      {"/.mavenrc", kSourced},
      {"/.devscripts", kSourced},
      {"/.lessfilter", kSourced},
      {"/.config/user-dirs.dirs", kSourced},
      {"/.local/share/direnv/allow/abc", kSourced},
      {"/.cargo/config.toml", kToolConfig},
      {"/.cargo/config", kToolConfig},
      {"/.config/go/env", kToolConfig},
      {"/.hgrc", kToolConfig},
      {"/.config/hg/hgrc", kToolConfig},
      {"/.rpmmacros", kToolConfig},
      {"/.terraformrc", kToolConfig},
      {"/.config/direnv/direnvrc", kToolConfig},
      {"/.lesskey", kToolConfig},
      {"/.config/lesskey", kToolConfig},
      {"/.config/starship.toml", kToolConfig},
      {"/.config/mise/config.toml", kToolConfig},
      {"/.m2/extensions.xml", kBuildInit},
      {"/.local/share/fish/vendor_conf.d/x.fish", kStartupFolder},
      {"/.config/husky/init.sh", kGit},
      {"/.zinit/plugins/x/x.plugin.zsh", kStartupFolder},
      {"/.mozilla/firefox/x.default/extensions/x.xpi", kExtension},
      {"/.mozilla/firefox/x.default/user.js", kExtension},
      {"/.config/google-chrome/Default/Extensions/x/1/manifest.json", kExtension},
      {"/.cache/pre-commit/repoabc/hook.py", kGit},
      {"/p/repo/.husky/pre-commit", kGit},
      {"/p/repo/.husky/_/h", kGit},
      {"/p/repo/lefthook.yml", kGit},
      {"/p/repo/.pre-commit-config.yaml", kGit},
      {"/p/repo/.overcommit.yml", kGit},
      {"/p/repo/.simple-git-hooks.json", kGit},
      // Near misses.
      {"/.config/containers/registries.conf", ""},
      {"/.cargo/registry/index/x", ""},
      {"/.cargo/credentials.toml.bak", ""},
      {"/.gradle/caches/x.jar", ""},
      {"/.local/share/fish/fish_history", ""},
      {"/.m2/repository/x.jar", ""},
      {"/.selected_editor.bak", ""},
      {"/p/.selected_editor", ""},
      {"/p/repo/husky/pre-commit", ""},
      {"/p/repo/docs/lefthook.md", ""},
      {"/.cache/thumbnails/x.png", ""},
      {"/.mozilla/firefox/x.default/bookmarkbackups/x", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(runsWhenWritten(home + c.path), c.want) << c.path;
  for (const auto& [path, want] : std::vector<std::pair<std::string, std::string>>{
           {"/etc/containers/systemd/agent.container", kSystemServices},
           {"/run/user/1000/containers/systemd/x.container", kServices},
           {"/run/user/1000/systemd/user/x.service", kServices},
           {"/run/systemd/system-generators/x", kSystemServices},
           {"/run/systemd/user-environment-generators/x", kSystemServices},
           {"/run/systemd/generator.late/x.service", kSystemServices},
           {"/run/systemd/system/x.service", kSystemServices},
           {"/run/systemd/journal/x", ""},
           {"/etc/docker/daemon.json", kSystemServices},
           {"/etc/mavenrc", kSourced},
           {"/etc/default/ssh", kSourced},
           {"/etc/sysconfig/network", kSourced},
           {"/etc/syslesskey", kToolConfig},
           {"/etc/mercurial/hgrc.d/x.rc", kToolConfig},
           {"/run/user/1000/containers/auth.json", kCredentialProgram},
           {"/run/containers/0/auth.json", kCredentialProgram},
           {"/run/user/1000/pulse/native", ""},
       }) {
    EXPECT_EQ(runsWhenWritten(path), want) << path;
  }
}

// zsh reads its start-up files from ZDOTDIR, set in the environment or by a
// zshenv; bash and sh source the files BASH_ENV and ENV name.
TEST_F(WriteShieldTest, StartupFilesWhereTheShellsOwnVariablesPutThem) {
  base::setEnvForTest("HOME", home.c_str());
  base::ScopedEnv noZdotdir("ZDOTDIR", std::nullopt);
  base::ScopedEnv noBashEnv("BASH_ENV", std::nullopt);
  base::ScopedEnv noEnv("ENV", std::nullopt);
  base::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  EXPECT_EQ(runsWhenWritten(home + "/.config/zsh/.zshrc"), "");

  std::ofstream(home + "/.zshenv")
      << "# moved\nexport ZDOTDIR=\"${XDG_CONFIG_HOME:-$HOME/.config}/zsh\"\n"
      << "[[ -n $x ]] && : ${ZDOTDIR:=~/zdot}\n";
  for (const std::string name : {".zshrc", ".zprofile", ".zlogin", ".zlogout", ".zshenv"}) {
    EXPECT_EQ(runsWhenWritten(home + "/.config/zsh/" + name), kStartupFile) << name;
    EXPECT_EQ(runsWhenWritten(home + "/zdot/" + name), kStartupFile) << name;
  }
  EXPECT_EQ(runsWhenWritten(home + "/.config/zsh/notes.txt"), "");

  base::setEnvForTest("ZDOTDIR", (home + "/dots/zsh").c_str());
  EXPECT_EQ(runsWhenWritten(home + "/dots/zsh/.zshrc"), kStartupFile);
  base::setEnvForTest("BASH_ENV", "~/scripts/env.sh");
  base::setEnvForTest("ENV", (home + "/.shinit").c_str());
  EXPECT_EQ(runsWhenWritten(home + "/scripts/env.sh"), kStartupFile);
  EXPECT_EQ(runsWhenWritten(home + "/.shinit"), kStartupFile);
  EXPECT_EQ(runsWhenWritten(home + "/scripts/other.sh"), "");
}

// git runs hooks from the folder core.hooksPath names, in the person's
// configuration (through its includes) or the repository's.
TEST_F(WriteShieldTest, TheHooksFolderThatGitConfigurationNamesIsShielded) {
  base::setEnvForTest("HOME", home.c_str());
  base::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  base::ScopedEnv global("GIT_CONFIG_GLOBAL", std::nullopt);
  auto write = [](const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
  };
  const std::string repo = home + "/p/app";
  std::filesystem::create_directories(repo + "/.git");
  EXPECT_EQ(runsWhenWritten(home + "/hooks/pre-commit"), "");
  EXPECT_EQ(runsWhenWritten(repo + "/.githooks/pre-commit"), "");

  write(home + "/.gitconfig",
        "[user]\n\tname = A\n[include]\n\tpath = .config/extra.inc\n"
        "[includeIf \"gitdir:~/work/\"]\n  path = ~/work.inc ; work\n");
  write(home + "/.config/extra.inc", "[core]\n\thooksPath = ~/hooks\n");
  write(home + "/work.inc", "[CORE]\n\tHooksPath = \"/srv/shared hooks\" # all\n");
  write(repo + "/.git/config",
        "[core]\n\tbare = false\n\thookspath = .githooks\n"
        "[include]\n\tpath = ../shared.gitconfig\n");
  // A worktree elsewhere shares the repository's configuration.
  write(home + "/p/wt/.git", "gitdir: " + repo + "/.git/worktrees/wt\n");
  write(repo + "/.git/worktrees/wt/commondir", "../..\n");

  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {home + "/hooks/pre-commit", kGit},
      {home + "/hooks", kGit},
      {"/srv/shared hooks/post-merge", kGit},
      {repo + "/.githooks/pre-push", kGit},
      {home + "/p/wt/.githooks/pre-push", kGit},
      {repo + "/src/.githooks/x", ""},
      {home + "/p/other/.githooks/pre-push", ""},
      {home + "/hooksx/y", ""},
      // The included files are git's configuration too, present or not.
      {home + "/.config/extra.inc", kGit},
      {home + "/work.inc", kGit},
      {repo + "/shared.gitconfig", kGit},
      {home + "/p/other/shared.gitconfig", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(runsWhenWritten(c.path), c.want) << c.path;
  std::filesystem::remove(home + "/work.inc");
  EXPECT_EQ(runsWhenWritten(home + "/work.inc"), kGit);

  base::setEnvForTest("GIT_CONFIG_GLOBAL", (home + "/dots/git/global").c_str());
  EXPECT_EQ(runsWhenWritten(home + "/dots/git/global"), kGit);
  EXPECT_EQ(runsWhenWritten(home + "/dots/git/other"), "");
}

// ssh reads the files its configuration includes as part of it, wherever they
// lie, and their own includes too.
TEST_F(WriteShieldTest, TheFilesSshConfigurationIncludesAreShieldedAsIt) {
  base::setEnvForTest("HOME", home.c_str());
  auto write = [](const std::string& path, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << text;
  };
  EXPECT_EQ(runsWhenWritten(home + "/dotfiles/ssh/work.conf"), "");
  write(home + "/.ssh/config",
        "Host *\n  User me\n  include ~/dotfiles/ssh/*.conf hosts/one\n"
        "Match host x\n\tINCLUDE=\"/srv/ssh files/extra\"\n");
  write(home + "/dotfiles/ssh/work.conf", "Include ~/p/deeper\n");
  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {home + "/dotfiles/ssh/work.conf", kSsh},
      {home + "/dotfiles/ssh/new.conf", kSsh},
      {home + "/.ssh/hosts/one", kSsh},
      {"/srv/ssh files/extra", kSsh},
      {home + "/p/deeper", kSsh},
      {home + "/dotfiles/ssh/sub/x.conf", ""},
      {home + "/dotfiles/ssh/work.conf.bak", ""},
      {home + "/.ssh/hosts/two", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(runsWhenWritten(c.path), c.want) << c.path;
}

// A dotfile manager keeps the start-up files as links into its own folder:
// writing what a shielded place resolves to is writing that place.
TEST_F(WriteShieldTest, WhatAShieldedPlaceLinksToIsShieldedAsThatPlace) {
  base::setEnvForTest("HOME", home.c_str());
  base::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  base::ScopedEnv data("XDG_DATA_HOME", std::nullopt);
  namespace fs = std::filesystem;
  const std::string dots = home + "/dotfiles";
  for (const std::string dir : {"/bash", "/nvim/lua", "/config/autostart", "/fish", "/project"}) {
    fs::create_directories(dots + dir);
  }
  std::ofstream(dots + "/bash/bashrc") << "x";
  std::ofstream(dots + "/fish/config.fish") << "x";
  std::ofstream(dots + "/bash/profile") << "x";
  std::ofstream(dots + "/bash/aliases") << "x";
  // A link to a file, a relative link, a chain of two links, a folder link and
  // a link inside a folder that is not itself one.
  fs::create_symlink(dots + "/bash/bashrc", home + "/.bashrc");
  fs::create_symlink("dotfiles/bash/profile", home + "/.profile");
  fs::create_symlink(home + "/.profile", home + "/.bash_profile");
  fs::create_directories(home + "/.config/fish");
  fs::create_symlink(dots + "/nvim", home + "/.config/nvim");
  fs::create_symlink(dots + "/fish/config.fish", home + "/.config/fish/config.fish");
  fs::create_symlink(dots + "/config/autostart", home + "/.config/autostart");
  fs::create_symlink(dots + "/project", home + "/work");
  // Links made before what they name: a file, in a folder not made yet, and a
  // folder.
  fs::create_symlink("dotfiles/zsh/zshrc", home + "/.zshrc");
  fs::create_symlink("../dotfiles/kitty", home + "/.config/kitty");
  // Links to the home and to the root stand for nothing below them.
  fs::create_directories(home + "/.wine/dosdevices");
  fs::create_symlink("/", home + "/.wine/dosdevices/z:");
  fs::create_symlink(home, home + "/.config/hypr");

  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {dots + "/bash/bashrc", kStartupFile},
      {dots + "/bash/profile", kStartupFile},
      {dots + "/nvim/init.lua", kEditorFolder},
      {dots + "/nvim/lua/plugins.lua", kEditorFolder},
      {dots + "/fish/config.fish", kStartupFolder},
      {dots + "/config/autostart/x.desktop", kProgramFolder + dots + "/config/autostart"},
      {dots + "/bash/aliases", ""},  // not linked yet
      {dots + "/fish/other.fish", ""},
      {dots + "/project/main.py", ""},
      {dots + "/zsh/zshrc", kStartupFile},
      {dots + "/kitty/kitty.conf", kProgram},
      {home + "/p/notes.txt", ""},
      {home + "/.profile.d/x", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(runsWhenWritten(c.path), c.want) << c.path;

  // A link to a folder that a setting names a place in: SSH's include.
  fs::create_directories(dots + "/ssh");
  fs::create_symlink(dots + "/ssh", home + "/sshlink");
  fs::create_directories(home + "/.ssh");
  std::ofstream(home + "/.ssh/config") << "Include ~/sshlink/*.conf\n";
  EXPECT_EQ(runsWhenWritten(dots + "/ssh/hosts.conf"), kSsh);
  EXPECT_EQ(runsWhenWritten(dots + "/ssh/hosts.txt"), "");

  // A link made or moved later is seen at the next write.
  fs::create_symlink(dots + "/bash/aliases", home + "/.bash_aliases");
  EXPECT_EQ(runsWhenWritten(dots + "/bash/aliases"), kStartupFile);
  fs::remove(home + "/.bashrc");
  EXPECT_EQ(runsWhenWritten(dots + "/bash/bashrc"), "");
}

// Each change to the home's links is judged by the very next write, however
// many writes the same scan served before it.
void judgesLinksAsTheyChange(const std::string& home) {
  namespace fs = std::filesystem;
  const std::string dots = home + "/dots";
  fs::create_directories(dots);
  fs::create_directories(home + "/.config/nvim");
  fs::create_directories(home + "/.nimbrook/write-temps");
  EXPECT_EQ(runsWhenWritten(dots + "/aliases"), "");
  // Files come and go in the folders read, as the program's own writes do.
  for (int i = 0; i < 50; ++i) {
    const std::string temp = home + "/.nimbrook/write-temps/t" + std::to_string(i);
    std::ofstream(temp) << "x";
    EXPECT_EQ(runsWhenWritten(dots + "/aliases"), "");
    fs::remove(temp);
  }
  struct Step {
    std::function<void()> change;
    std::string path;
    std::string want;
  } steps[] = {
      {[&] { fs::create_symlink(dots + "/aliases", home + "/.bash_aliases"); }, dots + "/aliases",
       kStartupFile},
      // A link inside a folder below the home.
      {[&] { fs::create_symlink(dots + "/init.lua", home + "/.config/nvim/init.lua"); },
       dots + "/init.lua", kEditorFolder},
      // A folder made after the scan, and a link in it.
      {[&] {
         fs::create_directories(home + "/.config/kitty");
         fs::create_symlink(dots + "/kitty.conf", home + "/.config/kitty/kitty.conf");
       },
       dots + "/kitty.conf", kProgram},
      // A link replaced by another under its name, as `ln -sf` does.
      {[&] {
         fs::create_symlink(dots + "/aliases2", home + "/.bash_aliases.new");
         fs::rename(home + "/.bash_aliases.new", home + "/.bash_aliases");
       },
       dots + "/aliases2", kStartupFile},
      {[] {}, dots + "/aliases", ""},
      {[&] { fs::remove(home + "/.bash_aliases"); }, dots + "/aliases2", ""},
      // A folder of links moved into place.
      {[&] {
         fs::create_directories(home + "/staged");
         fs::create_symlink(dots + "/tmux.conf", home + "/staged/tmux.conf");
         fs::rename(home + "/staged", home + "/.tmux");
       },
       dots + "/tmux.conf", kProgram},
  };
  for (const auto& step : steps) {
    step.change();
    EXPECT_EQ(runsWhenWritten(step.path), step.want) << step.path;
  }
}

TEST_F(WriteShieldTest, LinksAreJudgedAsTheyChange) {
  base::setEnvForTest("HOME", home.c_str());
  if (::getenv("RIZODIV_TEST_FEW_FOLDER_WATCHES") != nullptr) {
    // Run by the test below: the system watches a few folders and no more.
    auto watch = platform::FolderWatch::create();
    bool refused = watch == nullptr;
    for (int i = 0; i < 8 && !refused; ++i) {
      const std::string dir = tmp.join("w" + std::to_string(i));
      std::filesystem::create_directory(dir);
      refused = !watch->add(dir);
    }
    ASSERT_TRUE(refused);
  }
  judgesLinksAsTheyChange(home);
}

// With the watch limit reached, or no watch at all, a write looks at the
// folders again rather than trust a scan.
TEST_F(WriteShieldTest, LinksAreJudgedAsTheyChangeWhenFoldersCannotBeWatched) {
  if (::getenv("RIZODIV_TEST_FEW_FOLDER_WATCHES") != nullptr) GTEST_SKIP();
  if (std::system("unshare -U -r true 2>/dev/null") != 0) {
    GTEST_SKIP() << "no user namespace to lower the watch limit in";
  }
  char self[PATH_MAX] = {};
  ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
  base::ScopedEnv few("RIZODIV_TEST_FEW_FOLDER_WATCHES", "1");
  for (const std::string limit : {"echo 3 > /proc/sys/user/max_inotify_watches",
                                  "echo 0 > /proc/sys/user/max_inotify_instances"}) {
    const std::string cmd =
        "unshare -U -r sh -c '" + limit +
        " && exec \"$0\" --gtest_filter=WriteShieldTest.LinksAreJudgedAsTheyChange"
        " >/dev/null' '" +
        self + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << limit;
  }
}

// A flood of changes that overflows the system's queue of them loses the one
// that mattered: the next write scans again.
TEST_F(WriteShieldTest, ALinkMadeAfterAFloodOfChangesIsStillJudged) {
  base::setEnvForTest("HOME", home.c_str());
  namespace fs = std::filesystem;
  const std::string dots = home + "/dots";
  fs::create_directories(dots);
  fs::create_directories(home + "/.config");
  EXPECT_EQ(runsWhenWritten(dots + "/aliases"), "");
  int limit = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  for (int i = 0; i <= limit / 2 + 16; ++i) {
    const std::string file = home + "/.config/f" + std::to_string(i);
    std::ofstream(file) << "x";
    fs::remove(file);
  }
  fs::create_symlink(dots + "/aliases", home + "/.bash_aliases");
  EXPECT_EQ(runsWhenWritten(dots + "/aliases"), kStartupFile);
}

// Many folders of one kind in the home leave the links of the other read: 2,000
// hidden folders made in the home do not hide a dotfile manager's links below
// ~/.config and ~/.local, nor do as many programs' folders below ~/.config hide
// one in ~/.ssh.
TEST_F(WriteShieldTest, ManyFoldersOfOneKindDoNotHideTheLinksOfAnother) {
  namespace fs = std::filesystem;
  const std::string dots = home + "/dots";
  fs::create_directories(dots);
  const std::string hidden = home + "/hidden";
  for (int i = 0; i < 2100; ++i) fs::create_directories(hidden + "/.junk-" + std::to_string(i));
  fs::create_directories(hidden + "/.config/nvim");
  fs::create_directories(hidden + "/.local/bin");
  fs::create_symlink(dots + "/init.lua", hidden + "/.config/nvim/init.lua");
  fs::create_symlink(dots + "/tool", hidden + "/.local/bin/tool");
  const std::string programs = home + "/programs";
  for (int i = 0; i < 2100; ++i)
    fs::create_directories(programs + "/.config/app-" + std::to_string(i));
  fs::create_directories(programs + "/.ssh");
  fs::create_symlink(dots + "/ssh_config", programs + "/.ssh/config");

  base::setEnvForTest("HOME", hidden.c_str());
  EXPECT_EQ(runsWhenWritten(dots + "/init.lua"), kEditorFolder);
  EXPECT_EQ(runsWhenWritten(dots + "/tool"), kProgramFolder + hidden + "/.local/bin");
  base::setEnvForTest("HOME", programs.c_str());
  EXPECT_EQ(runsWhenWritten(dots + "/ssh_config"), kSsh);
  // The watches go with the scan of another home, before these folders go.
  base::setEnvForTest("HOME", dots.c_str());
  EXPECT_EQ(runsWhenWritten(dots + "/ssh_config"), "");
}

// The watches the inotify descriptors of this process hold.
int inotifyWatches() {
  int watches = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fdinfo")) {
    std::ifstream info(fd.path());
    for (std::string line; std::getline(info, line);) watches += line.starts_with("inotify wd:");
  }
  return watches;
}

// Holds the scan's work at the hook's place of the kind given until let go.
struct heldLinkWork {
  explicit heldLinkWork(std::string kind) : kind_(std::move(kind)) {
    holdHomeLinkScansForTest([this](const char* what) {
      if (what != kind_) return;
      std::unique_lock lock(mu_);
      held_ = true;
      changed_.notify_all();
      changed_.wait(lock, [this] { return let_; });
    });
  }
  ~heldLinkWork() {
    letGo();
    holdHomeLinkScansForTest({});
    keepHomeLinkScanForTest(std::chrono::seconds(30));
  }
  bool waitHeld() {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(60), [this] { return held_; });
  }
  void letGo() {
    std::lock_guard lock(mu_);
    let_ = true;
    changed_.notify_all();
  }

 private:
  std::string kind_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool held_ = false;
  bool let_ = false;
};

// Writes are judged at once while the links are resolved again in the
// background, which sets no watch of its own; a change made meanwhile is judged
// by the next write, and the refresh, older than the scan that change made,
// does not put the old links back.
TEST_F(WriteShieldTest, ARefreshOfTheLinksHoldsUpNoWriteAndSetsNoSecondWatches) {
  base::setEnvForTest("HOME", home.c_str());
  namespace fs = std::filesystem;
  const std::string dots = home + "/dots";
  fs::create_directories(dots);
  for (int i = 0; i < 50; ++i) fs::create_directories(home + "/.config/app-" + std::to_string(i));
  fs::create_symlink(dots + "/init.lua", home + "/.config/nvim");
  heldLinkWork held("refresh");
  ASSERT_EQ(runsWhenWritten(dots + "/init.lua/x"), kEditorFolder);
  const int watches = inotifyWatches();
  EXPECT_GE(watches, 50);

  keepHomeLinkScanForTest(std::chrono::seconds(0));
  EXPECT_EQ(runsWhenWritten(dots + "/init.lua/x"), kEditorFolder);
  ASSERT_TRUE(held.waitHeld());
  EXPECT_EQ(inotifyWatches(), watches);
  auto during = std::async(std::launch::async, [&] { return runsWhenWritten(dots + "/aliases"); });
  ASSERT_EQ(during.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  EXPECT_EQ(during.get(), "");

  fs::create_symlink(dots + "/aliases", home + "/.bash_aliases");
  EXPECT_EQ(runsWhenWritten(dots + "/aliases"), kStartupFile);
  held.letGo();
  for (int i = 0; i < 6000 && homeLinkRefreshRunningForTest(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  keepHomeLinkScanForTest(std::chrono::seconds(30));
  EXPECT_EQ(runsWhenWritten(dots + "/aliases"), kStartupFile);
  EXPECT_LE(inotifyWatches(), watches + 1);
}

// A scan of the whole home runs without the cache's lock, and writes that find
// the home changed meanwhile wait for that one scan instead of making their own.
TEST_F(WriteShieldTest, WritesMeetingAChangedHomeShareOneScanMadeOutsideTheLock) {
  base::setEnvForTest("HOME", home.c_str());
  namespace fs = std::filesystem;
  const std::string dots = home + "/dots";
  fs::create_directories(dots);
  EXPECT_EQ(runsWhenWritten(dots + "/tmux.conf"), "");
  heldLinkWork held("scan");
  fs::create_directories(home + "/.tmux");
  fs::create_symlink(dots + "/tmux.conf", home + "/.tmux/tmux.conf");
  const size_t before = homeLinkScansForTest();
  std::vector<std::future<std::string>> writes;
  for (int i = 0; i < 4; ++i) {
    writes.push_back(
        std::async(std::launch::async, [&] { return runsWhenWritten(dots + "/tmux.conf"); }));
  }
  ASSERT_TRUE(held.waitHeld());
  auto asked = std::async(std::launch::async, [] { return homeLinkScansForTest(); });
  EXPECT_EQ(asked.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  held.letGo();
  for (auto& write : writes) EXPECT_EQ(write.get(), kProgram);
  EXPECT_EQ(homeLinkScansForTest(), before + 1);
}

// XDG_CONFIG_HOME and XDG_DATA_HOME move ~/.config and ~/.local/share, and the
// start-up places in them with them.
TEST_F(WriteShieldTest, TheXdgFoldersStandForTheirUsualPlaces) {
  base::setEnvForTest("HOME", home.c_str());
  std::filesystem::create_directories(home + "/cfg");
  std::filesystem::create_directories(home + "/data");
  base::ScopedEnv xdg("XDG_CONFIG_HOME", home + "/cfg");
  base::ScopedEnv data("XDG_DATA_HOME", home + "/data");
  EXPECT_EQ(runsWhenWritten(home + "/cfg/fish/config.fish"), kStartupFolder);
  EXPECT_EQ(runsWhenWritten(home + "/cfg/i3/config"), kDesktop);
  EXPECT_EQ(runsWhenWritten(home + "/data/applications/x.desktop"),
            kProgramFolder + home + "/.local/share/applications");
  EXPECT_EQ(runsWhenWritten(home + "/cfg/notes.txt"), "");
}

// Run as root with /etc shared, the system places of the same kinds.
TEST_F(WriteShieldTest, RefusesTheSystemPlacesOfTheSameKinds) {
  base::setEnvForTest("HOME", home.c_str());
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
  base::setEnvForTest("HOME", "relative-is-no-home");
  for (const auto& c : cases) EXPECT_EQ(runsWhenWritten(c.path), c.want) << c.path;
}

// A file written into a folder on the program's PATH runs when its name is
// typed. Entries that would make every file a program's are left out.
TEST_F(WriteShieldTest, FoldersOnThePathAreProgramFolders) {
  base::setEnvForTest("HOME", home.c_str());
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
  base::setEnvForTest("HOME", home.c_str());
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
    base::setEnvForTest("HOME", c.homeAs.c_str());
    EXPECT_EQ(runsWhenWritten(c.path), kStartupFile) << "HOME=" << c.homeAs << " " << c.path;
    EXPECT_EQ(runsWhenWritten(c.path + ".bak"), "") << c.path;
  }
}

// Git runs hooks and reads config from wherever a repository says its git folder
// is, whatever that folder is named.
TEST_F(WriteShieldTest, EveryGitFolderIsShieldedLikeDotGit) {
  base::setEnvForTest("HOME", home.c_str());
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
  base::setEnvForTest("HOME", "relative-is-no-home");
  EXPECT_EQ(runsWhenWritten(home + "/.bashrc"), "");
  EXPECT_EQ(runsWhenWritten(home + "/r/.git/hooks/x"), kGit);
  EXPECT_EQ(runsWhenWritten("/usr/local/bin/x"), kProgramFolder + "/usr/local/bin");
}

}  // namespace
}  // namespace rizodiv::permissions
