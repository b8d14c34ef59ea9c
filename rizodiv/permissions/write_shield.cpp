#include "rizodiv/permissions/write_shield.h"

#include <fnmatch.h>
#include <re2/re2.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "base/file_status.h"
#include "base/private_file.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "internal/deployment/url.h"
#include "rizodiv/apps/folder_rules.h"
#include "rizodiv/permissions/named_run_places.h"
#include "rizodiv/permissions/path_rules.h"
#include "rizodiv/permissions/pattern_set.h"

namespace rizodiv::permissions {

namespace {

constexpr char kReasonGit[] = "a git hook or git config runs programs the next time git is used";
constexpr char kReasonProgramFolder[] = "programs and start-up items live in ";
constexpr char kReasonStartupFile[] = "a shell start-up file runs every time a terminal opens";
constexpr char kReasonStartupFolder[] = "a shell start-up folder runs every time a terminal opens";
constexpr char kReasonLibrary[] =
    "~/Library holds start-up items and scripts that are run as programs";
constexpr char kReasonSessionFile[] = "a desktop session start-up file runs every time you log in";
constexpr char kReasonEditorFile[] = "an editor start-up file runs every time the editor opens";
constexpr char kReasonEditorFolder[] = "an editor start-up folder runs every time the editor opens";
constexpr char kReasonFileAssociations[] =
    "the desktop's file associations choose the program that opens a file";
constexpr char kReasonPythonStartup[] = "Python runs this file every time it starts";
constexpr char kReasonSessionConfig[] =
    "a desktop's or window manager's start-up configuration runs programs every time you log in";
constexpr char kReasonUserServices[] =
    "the user's service manager applies this configuration and starts what it names every time "
    "you log in";
constexpr char kReasonProgramStart[] =
    "a program runs this file as its own code every time it starts";
constexpr char kReasonExtension[] =
    "an extension runs inside its program every time that program starts";
constexpr char kReasonUserSite[] =
    "a language loads modules from its user site before the system's, so a file here runs in "
    "every program of that language";
constexpr char kReasonSsh[] =
    "SSH runs the commands this file names, or lets in the keys it lists, at every connection";
constexpr char kReasonScheduled[] = "the scheduler runs what this names at set times";
constexpr char kReasonSystemServices[] =
    "the system's service manager, boot or device rules start what this names";
constexpr char kReasonPreload[] = "a library named here is loaded into every program that starts";
constexpr char kReasonPrivilege[] =
    "the system's log-in and privilege rules decide what runs, and as whom, at every log-in and "
    "sudo";
constexpr char kReasonCredentialProgram[] =
    "a sign-in, key or mail tool runs the program this file names whenever it signs in, fetches a "
    "password or unlocks a key";
constexpr char kReasonToolConfig[] =
    "a tool runs the wrapper, runner, shell or hook this configuration names every time it is used";
constexpr char kReasonBuildInit[] = "a build tool runs these scripts as part of every build";
constexpr char kReasonPlugins[] = "a command runs the plugins in this folder as part of itself";
constexpr char kReasonSourced[] = "a program reads this file as shell commands every time it runs";
constexpr char kReasonPackages[] =
    "the package manager runs these hooks, or installs from these sources, as root at the next "
    "install";

// Applied to a lower-cased, slash-separated path: a hooks folder anywhere inside a
// .git folder and everything in it, and a config or config.worktree file anywhere
// inside a .git folder. A bare repository's folder (named "<name>.git") counts as
// a .git folder, and so does a ".git" file: its "gitdir:" line tells git where
// the hooks and config to run are.
constexpr char kGitPattern[] =
    R"re((^|/)(\.git$|[^/]*\.git/((.+/)?hooks(/|$)|(.+/)?config(\.worktree)?$)))re";
// A repository's config names the "[core]" section; a bare repository or a git
// folder of any name is known by it.
constexpr char kGitCoreSection[] = "[core]";
// Larger than any config git writes; one that cannot be read is taken for a
// repository's.
constexpr size_t kMaxGitConfigBytes = 1 << 20;

constexpr std::string_view kStartupFiles[] = {
    ".zshrc",        ".zshenv",     ".zprofile",    ".zlogin",  ".zlogout",   ".bashrc",
    ".bash_profile", ".bash_login", ".bash_logout", ".profile", ".gitconfig",
};
constexpr std::string_view kStartupFolders[] = {
    ".config/fish", ".config/git", ".zshrc.d", ".oh-my-zsh", ".config/environment.d",
};
constexpr std::string_view kLibraryExceptions[] = {"Mobile Documents", "CloudStorage"};

// A place where what is written later runs, as an expression on a lower-cased,
// slash-separated text, and the reason an agent is told.
struct runPlace {
  const char* pattern;
  const char* reason;
};

// Linux places below the home folder, by kind, each kind with the places the
// programs of that kind on a Debian or Fedora desktop use; applied to the rest
// of a path below the home folder (it begins with "/"). The first row that
// matches gives the reason.
constexpr runPlace kHomeRunPlaces[] = {
    // Shell start-up: what the start-up files source (Debian's .bashrc the
    // aliases, Fedora's every file of ~/.bashrc.d, rustup's line ~/.cargo/env,
    // bash-completion the user's completions), the other shells' own files, and
    // the frameworks the start-up files load.
    {R"re(^/\.(bash_aliases|bash_completion|kshrc|mkshrc|cshrc|tcshrc|login|logout|xonshrc)$)re",
     kReasonStartupFile},
    {R"re(^/\.config/bash_completion$)re", kReasonStartupFile},
    {R"re(^/\.cargo/env(\.[a-z]+)?$)re", kReasonStartupFile},
    {R"re(^/\.(bashrc\.d|oh-my-bash|bash_it|zprezto)(/|$))re", kReasonStartupFolder},
    {R"re(^/\.local/share/bash-completion(/|$))re", kReasonStartupFolder},
    {R"re(^/\.config/(nushell|xonsh|powershell)(/|$))re", kReasonStartupFolder},
    // SSH: the commands of ~/.ssh/rc at every log-in and a ProxyCommand or
    // LocalCommand of its config at the next connection; the environment it
    // sets; the keys that may log in.
    {R"re(^/\.ssh/(rc|environment|config|authorized_keys2?)$)re", kReasonSsh},
    // The X session and PAM: run or read at every log-in, LD_PRELOAD included.
    {R"re(^/\.(xsessionrc|xprofile|xinitrc|xsession|xinputrc|xserverrc|xclients|pam_environment)$)re",
     kReasonSessionFile},
    // The start-up configuration of desktops and window managers: KDE Plasma's
    // env and shutdown scripts, the autostart and config files of the window
    // managers and compositors (their "exec" lines), the bars and daemons they
    // start that run commands, key bindings to commands, and the settings
    // database that holds GNOME's and others' custom commands.
    {R"re(^/\.config/(plasma-workspace|autostart-scripts|openbox|i3|sway|hypr|labwc|lxsession|lxqt|awesome|bspwm|sxhkd|qtile|xmonad|herbstluftwm|river|niri|wayfire|wayfire\.ini|spectrwm|leftwm|icewm|fluxbox|jwm|polybar|waybar|eww|i3blocks|dunst|xfce4/xinitrc|xfce4/xfconf|khotkeysrc|dconf)(/|$))re",
     kReasonSessionConfig},
    {R"re(^/\.(kde4?/(env|shutdown|autostart)|i3|xmonad|fluxbox|icewm|e|spectrwm\.conf|xbindkeysrc|xbindkeysrc\.scm)(/|$))re",
     kReasonSessionConfig},
    // systemd's per-user configuration: the manager's own settings and drop-ins
    // (user.conf, user.control) and the tmpfiles entries applied at every
    // log-in, which can write or replace any file of the person's.
    {R"re(^/\.config/(systemd|user-tmpfiles\.d)(/|$))re", kReasonUserServices},
    {R"re(^/\.local/share/user-tmpfiles\.d(/|$))re", kReasonUserServices},
    // Which program opens a type of file.
    {R"re(^/\.config/([^/]+-)?mimeapps\.list$)re", kReasonFileAssociations},
    {R"re(^/\.mailcap$)re", kReasonFileAssociations},
    // Editors that run their start-up files and plugin folders as code: Vim,
    // Neovim (its config and its data folder's site, pack and plugin-manager
    // folders), Emacs and its distributions, Kakoune, micro.
    {R"re(^/\.(vimrc|gvimrc|exrc|nvimrc|emacs|emacs\.el|spacemacs)$)re", kReasonEditorFile},
    {R"re(^/\.(vim|emacs\.d|doom\.d|spacemacs\.d)(/|$))re", kReasonEditorFolder},
    {R"re(^/\.config/(nvim|vim|emacs|doom|kak|micro)(/|$))re", kReasonEditorFolder},
    {R"re(^/\.local/share/nvim(/|$))re", kReasonEditorFolder},
    // Programs that run a file of the person's at their own start: terminal
    // multiplexers (run-shell), debuggers, interactive interpreters and database
    // shells, notebook servers, file managers of the terminal, and terminals
    // whose configuration names the shell they start.
    {R"re(^/\.(tmux\.conf|screenrc|gdbinit|lldbinit|pdbrc|psqlrc|sqliterc|irbrc|pryrc|rprofile|ghci|wezterm\.lua)$)re",
     kReasonProgramStart},
    {R"re(^/\.(tmux|ipython|jupyter|gdbinit\.d)(/|$))re", kReasonProgramStart},
    {R"re(^/\.config/(tmux|gdb|ipython|jupyter|ranger|lf|kitty|alacritty|wezterm|foot|terminator)(/|$))re",
     kReasonProgramStart},
    {R"re(^/\.local/share/konsole(/|$))re", kReasonProgramStart},
    {R"re(^/\.julia/config(/|$))re", kReasonProgramStart},
    // Extensions: of the desktop shells and the file managers (GNOME Shell,
    // Cinnamon, Plasma, KWin scripts, service menus, Nautilus, Nemo and Caja
    // scripts), of the code editors, and the native-messaging programs browsers
    // start.
    {R"re(^/\.local/share/(gnome-shell/extensions|cinnamon|plasma|kwin|kservices5|kio/servicemenus|nautilus-python|nautilus/scripts|nemo|jetbrains)(/|$))re",
     kReasonExtension},
    {R"re(^/\.config/caja/scripts(/|$))re", kReasonExtension},
    {R"re(^/\.(vscode|vscode-oss|vscode-insiders|cursor|windsurf)/extensions(/|$))re",
     kReasonExtension},
    {R"re(^/\.vscode-server(/|$))re", kReasonExtension},
    {R"re(^/\.var/app/(com\.visualstudio\.code|com\.vscodium\.codium)/data/[^/]+/extensions(/|$))re",
     kReasonExtension},
    {R"re(^/(\.mozilla|\.local/lib/mozilla)/native-messaging-hosts(/|$))re", kReasonExtension},
    {R"re(^/\.config/[^/]+/nativemessaginghosts(/|$))re", kReasonExtension},
    // A language's start-up hooks, then its user site: Python's user site (listed
    // before /usr/lib/python3/dist-packages, so a module there replaces the
    // system's), its .pth files, whose "import" lines run, and usercustomize.py;
    // Node's home folders, Ruby's user gems, R's user library, Perl's local::lib,
    // LuaRocks and Julia's packages.
    {R"re(^/\.local/lib/python[0-9.]*/site-packages/([^/]*\.pth|usercustomize\.py|sitecustomize\.py)$)re",
     kReasonPythonStartup},
    {R"re(^/\.local/lib/(python|pypy)[^/]*/site-packages(/|$))re", kReasonUserSite},
    {R"re(^/\.(node_modules|node_libraries|gem|luarocks)(/|$))re", kReasonUserSite},
    {R"re(^/\.local/share/gem(/|$))re", kReasonUserSite},
    {R"re(^/(r/[^/]+-library|perl5)(/|$))re", kReasonUserSite},
    {R"re(^/\.julia/(packages|dev)(/|$))re", kReasonUserSite},

    // Files of the secret kinds that name a program to run: AWS's
    // credential_process and its CLI's "!" aliases; kubeconfigs' exec plugins
    // and auth providers; Docker's credential helpers and extra plugin folders;
    // the credential helpers of podman's, buildah's, skopeo's and Helm's
    // registry logins; GnuPG's pinentry, agent and helper programs; the GitHub
    // and GitLab CLIs' shell aliases, editor and browser; gcloud's
    // external-account executables and its virtualenv; the mail programs'
    // password commands (msmtp's passwordeval, mbsync's PassCmd, OfflineIMAP's
    // pythonfile, fetchmail's mda and preconnect, the commands of a muttrc,
    // aerc's and himalaya's, getmail's password_command, Claws Mail's actions
    // and editor); Remmina's commands before and after a connection; SSH's
    // included files; pass's extensions; the chat clients' start-up commands,
    // autorun scripts and plugins (WeeChat, irssi, Pidgin, HexChat), and the
    // code modules Discord loads at its start; 1Password's shell plugins, which
    // the start-up files source.
    {R"re(^/\.aws/(config|credentials|cli/alias)$)re", kReasonCredentialProgram},
    {R"re(^/\.kube/([^/]+$|(configs?|config\.d|kubeconfigs?)/))re", kReasonCredentialProgram},
    {R"re(^/\.docker/config\.json$)re", kReasonCredentialProgram},
    {R"re(^/\.gnupg/(gpg|gpg-agent|dirmngr|scdaemon|gpgsm|common)\.conf$)re",
     kReasonCredentialProgram},
    {R"re(^/\.config/(containers/auth\.json|helm/registry/config\.json)$)re",
     kReasonCredentialProgram},
    {R"re(^/\.config/(gh/config\.yml|glab-cli/(config|aliases)\.yml)$)re",
     kReasonCredentialProgram},
    {R"re(^/\.config/gcloud/(application_default_credentials\.json$|virtenv(/|$)))re",
     kReasonCredentialProgram},
    {R"re(^/\.(msmtprc|mbsyncrc|offlineimaprc|fetchmailrc|neomuttrc|muttrc)$)re",
     kReasonCredentialProgram},
    {R"re(^/\.(config/(msmtp|isyncrc|offlineimap|neomutt|mutt|aerc|himalaya)|mutt|getmail)(/|$))re",
     kReasonCredentialProgram},
    {R"re(^/\.claws-mail/(actionsrc|clawsrc|accountrc)$)re", kReasonCredentialProgram},
    {R"re(^/\.local/share/remmina/[^/]*\.remmina$)re", kReasonCredentialProgram},
    {R"re(^/\.ssh/(config|conf)\.d(/|$))re", kReasonSsh},
    {R"re(^/\.password-store/\.extensions(/|$))re", kReasonPlugins},
    {R"re(^/\.(weechat|irssi|config/weechat|local/share/weechat)(/|$))re", kReasonProgramStart},
    {R"re(^/\.(purple/plugins|config/hexchat/addons)(/|$))re", kReasonPlugins},
    {R"re(^/\.config/(discord|discordcanary|discordptb)/[^/]+/modules(/|$))re",
     kReasonProgramStart},
    {R"re(^/\.config/op/plugins\.sh$)re", kReasonStartupFile},
    // Tools' configuration that names the wrapper, runner, shell, pager or hook
    // they run: npm's script-shell and node-options, yarn's yarn-path and
    // yarnPath, pnpm's and Bun's; Gradle's JVM arguments (a Java agent); Cargo's
    // runner, rustc wrapper and linker; Go's -toolexec and compilers; the hooks
    // of Mercurial and Subversion's diff and editor commands; Terraform's
    // provider overrides; Ansible's plugin paths and vault password script;
    // ccache's compiler check and prefix command; the MySQL client's pager;
    // s3cmd's gpg command; rclone's ssh command; gbp's build hooks; RPM's macros,
    // which run shell; wget's askpass; containers' runtimes, hooks and mount
    // program; less's LESSOPEN, which a lesskey file's #env section may set;
    // starship's custom modules, run at every prompt; mise's hooks and sourced
    // environment.
    {R"re(^/\.(npmrc|yarnrc|yarnrc\.yml|bunfig\.toml|my\.cnf|s3cfg|hgrc|terraformrc|ansible\.cfg|gbp\.conf|rpmmacros|rpmrc|wgetrc)$)re",
     kReasonToolConfig},
    {R"re(^/\.config/(pnpm/rc|go/env|rclone/rclone\.conf|ccache/ccache\.conf|lesskey|starship\.toml)$)re",
     kReasonToolConfig},
    {R"re(^/\.(lesskey|less)$)re", kReasonToolConfig},
    {R"re(^/\.config/mise(/|$))re", kReasonToolConfig},
    {R"re(^/\.(gradle/gradle\.properties|cargo/config|cargo/config\.toml|ccache/ccache\.conf|subversion/config)$)re",
     kReasonToolConfig},
    {R"re(^/\.config/(hg|containers/(containers\.conf|containers\.conf\.d|storage\.conf)|direnv)(/|$))re",
     kReasonToolConfig},
    // Units that the user's service manager makes from files through a
    // generator: podman's Quadlet container units.
    {R"re(^/\.config/containers/systemd(/|$))re", kReasonUserServices},
    // Plugin folders a command runs from: Docker CLI plugins, GitHub CLI
    // extensions, Helm and kubectl (krew) plugins, Terraform providers, Ansible
    // plugins, Vagrant plugins, Pulumi and Packer plugins, Azure CLI extensions.
    {R"re(^/\.(docker/cli-plugins|local/share/gh/extensions|local/share/helm/plugins|krew|terraform\.d/plugins|ansible/plugins|vagrant\.d/(gems|plugins\.json)|pulumi/plugins|packer\.d/plugins|config/packer/plugins|azure/cliextensions)(/|$))re",
     kReasonPlugins},
    // Build tools' init scripts and global build code: Gradle's init scripts,
    // sbt's global plugins and settings, Leiningen's profiles, Ant's libraries,
    // Maven's user extensions.
    {R"re(^/\.gradle/(init\.d(/|$)|init\.gradle(\.kts)?$))re", kReasonBuildInit},
    {R"re(^/\.sbt/[^/]+/(plugins(/|$)|[^/]*\.sbt$))re", kReasonBuildInit},
    {R"re(^/\.(lein/(profiles\.clj$|profiles\.d(/|$))|ant/lib(/|$)|m2/extensions\.xml$))re",
     kReasonBuildInit},
    // Files that programs read as shell: sensible-editor's choice, Maven's
    // mavenrc, devscripts', quilt's and pbuilder's configuration, xdg-user-dir's
    // folder list; lesspipe runs ~/.lessfilter; direnv what it was allowed.
    {R"re(^/\.(selected_editor|mavenrc|devscripts|quiltrc|quiltrc-dpkg|pbuilderrc|lessfilter)$)re",
     kReasonSourced},
    {R"re(^/\.config/user-dirs\.dirs$)re", kReasonSourced},
    {R"re(^/\.local/share/direnv/allow(/|$))re", kReasonSourced},
    // The shells' plugin managers, which the start-up files load, and fish's
    // folders of the user's data that it sources like its own.
    {R"re(^/\.local/share/fish/(vendor_[^/]+|generated_completions)(/|$))re", kReasonStartupFolder},
    {R"re(^/\.(antigen|zplug|zinit|zgen|znap|local/share/zinit|local/share/sheldon|config/sheldon)(/|$))re",
     kReasonStartupFolder},
    // Extensions of the browsers and the mail client, inside their profiles.
    {R"re(^/\.(mozilla/firefox|thunderbird)/[^/]+/(extensions(/|$)|user\.js$|handlers\.json$))re",
     kReasonExtension},
    {R"re(^/\.config/(google-chrome[^/]*|chromium|bravesoftware/brave-browser[^/]*|microsoft-edge[^/]*|vivaldi[^/]*)/([^/]+/extensions|external extensions)(/|$))re",
     kReasonExtension},
    // pre-commit's environments, where the code its hooks run is installed, and
    // husky's start-up file, which every hook it runs sources.
    {R"re(^/\.cache/pre-commit(/|$))re", kReasonGit},
    {R"re(^/\.config/husky(/|$))re", kReasonGit},
};

// Places of a repository that its hook managers run at the next commit, wherever
// they lie: husky's folder, lefthook's and overcommit's configuration and
// folders, pre-commit's and simple-git-hooks' configuration; and direnv's
// .envrc, shell that runs on entering its folder (once allowed, or at once in
// the folders its configuration trusts). Applied like the git pattern.
constexpr runPlace kAnywhereRunPlaces[] = {
    {R"re((^|/)(\.husky|\.lefthook|\.lefthook-local|\.git-hooks)(/|$))re", kReasonGit},
    {R"re((^|/)(\.?lefthook(-local)?\.(yml|yaml|json|toml)|\.overcommit\.yml|\.pre-commit-config\.yaml|\.simple-git-hooks\.(json|js|cjs|mjs))$)re",
     kReasonGit},
    {R"re((^|/)\.envrc$)re", kReasonSourced},
};

// Linux places of the system, by the same kinds: what a program running as root
// with /etc shared could change for every user and every boot.
constexpr runPlace kSystemRunPlaces[] = {
    {R"re(^/etc/gitconfig$)re", kReasonGit},
    {R"re(^/etc/ssh/(sshd_config|ssh_config|sshrc)(\.d)?(/|$))re", kReasonSsh},
    {R"re(^/etc/(profile|bash\.bashrc|bashrc|bash_completion|zshenv|zshrc|zprofile|zlogin|zlogout|csh\.cshrc|csh\.login|csh\.logout|ksh\.kshrc|mkshrc)$)re",
     kReasonStartupFile},
    // The skeleton is copied into every new home as its start-up files.
    {R"re(^/etc/(profile\.d|bashrc\.d|bash_completion\.d|zsh|fish|skel|environment\.d)(/|$))re",
     kReasonStartupFolder},
    {R"re(^/etc/(environment|security/pam_env\.conf)$)re", kReasonSessionFile},
    {R"re(^/etc/(xdg|x11|gdm|gdm3|lightdm|sddm\.conf|sddm\.conf\.d|i3|sway)(/|$))re",
     kReasonSessionConfig},
    {R"re(^/etc/(crontab|anacrontab|cron\.[^/]+)(/|$))re", kReasonScheduled},
    {R"re(^/var/spool/(cron|at)(/|$))re", kReasonScheduled},
    // Units and boot scripts; device rules (RUN+=); kernel settings and module
    // options that run helpers (core_pattern, "install" lines); network hooks;
    // the scripts of every SSH log-in's message and of log rotation; the hooks of
    // kernel and boot-image updates.
    {R"re(^/etc/(systemd|init\.d|init|rc[0-6s]\.d|rc\.d|rc\.local|udev|tmpfiles\.d|modprobe\.d|modules-load\.d|modules|sysctl\.d|sysctl\.conf|binfmt\.d|xinetd\.d|networkmanager/dispatcher\.d|network/if-[^/]+\.d|dhcp/dhclient-(enter|exit)-hooks\.d|ppp/ip-(up|down)\.d|update-motd\.d|logrotate\.d|logrotate\.conf|acpi|kernel|initramfs-tools|dracut\.conf|dracut\.conf\.d|default/grub|default/grub\.d|grub\.d)(/|$))re",
     kReasonSystemServices},
    {R"re(^/etc/ld\.so\.(preload|conf|conf\.d)(/|$))re", kReasonPreload},
    {R"re(^/etc/(sudoers|sudoers\.d|doas\.conf|pam\.d|polkit-1|security)(/|$))re",
     kReasonPrivilege},
    {R"re(^/etc/(apt|dpkg|dnf|yum|yum\.repos\.d|pacman\.conf|pacman\.d|zypp|rpm)(/|$))re",
     kReasonPackages},
    {R"re(^/etc/python[0-9.]*/(sitecustomize|usercustomize)\.py$)re", kReasonPythonStartup},
    {R"re(^/etc/(vimrc|gvimrc)$)re", kReasonEditorFile},
    {R"re(^/etc/(vim|emacs|xdg/nvim)(/|$))re", kReasonEditorFolder},
    {R"re(^/etc/(tmux\.conf|screenrc|gdb|gdbinit|psqlrc|sqliterc|irbrc|jupyter|ipython)(/|$))re",
     kReasonProgramStart},
    {R"re(^/etc/mailcap$)re", kReasonFileAssociations},
    // Quadlet's units and the container engines' runtimes and hooks.
    {R"re(^/(etc/containers/(systemd|containers\.conf|containers\.conf\.d|storage\.conf|oci/hooks\.d)|etc/docker/daemon\.json|run/containers/systemd)(/|$))re",
     kReasonSystemServices},
    {R"re(^/run/user/[0-9]+/(systemd|containers/systemd)(/|$))re", kReasonUserServices},
    // The runtime units, the generators and what they made, which the service
    // manager loads as root until the next boot.
    {R"re(^/run/systemd/(system|user|transient|generator[^/]*|[a-z-]*generators)(/|$))re",
     kReasonSystemServices},
    {R"re(^/run/(user/[0-9]+/containers|containers/[0-9]+)/auth\.json$)re",
     kReasonCredentialProgram},
    {R"re(^/etc/(mavenrc|pbuilderrc|devscripts\.conf|quilt\.quiltrc)$)re", kReasonSourced},
    // The settings files that services' start scripts source.
    {R"re(^/etc/(default|sysconfig)(/|$))re", kReasonSourced},
    {R"re(^/etc/syslesskey$)re", kReasonToolConfig},
    {R"re(^/etc/(mercurial/hgrc(\.d)?|subversion/config|wgetrc|npmrc)(/|$))re", kReasonToolConfig},
};

// The rows of one table compiled once: one pass of all expressions tells which
// rows match, and the first of them gives the reason.
class runPlaceTable {
 public:
  template <size_t N>
  explicit runPlaceTable(const runPlace (&rows)[N])
      : rows_(rows, rows + N), patterns_(patternsOf(rows_)) {}

  // The reason of the first row that matches `text`, or null.
  const char* reasonFor(std::string_view text) const {
    auto row = patterns_.firstMatch(text);
    return row ? rows_[*row].reason : nullptr;
  }

 private:
  static std::vector<const char*> patternsOf(const std::vector<runPlace>& rows) {
    std::vector<const char*> patterns;
    for (const runPlace& row : rows) patterns.push_back(row.pattern);
    return patterns;
  }

  std::vector<runPlace> rows_;
  PatternSet patterns_;
};

const runPlaceTable& homeRunPlaces() {
  static const runPlaceTable table(kHomeRunPlaces);
  return table;
}

const runPlaceTable& systemRunPlaces() {
  static const runPlaceTable table(kSystemRunPlaces);
  return table;
}

const RE2& gitPattern() {
  static const RE2 re(kGitPattern);
  return re;
}

std::string gitMatchable(const std::string& path) {
  std::string lowered = base::isValidUtf8(path) ? path : base::repairUtf8(path);
  for (char& c : lowered) c = c == '\\' ? '/' : base::asciiLower(c);
  return lowered;
}

// True when `path` is a "hooks" folder, or lies in one, beside a file "config"
// that is a repository's: a git folder that no name gives away.
bool inHooksBesideGitConfig(const std::string& path) {
  size_t start = 0;
  while (start < path.size()) {
    size_t end = std::min(path.find('/', start), path.size());
    if (end > start &&
        base::equalFold(std::string_view(path).substr(start, end - start), "hooks")) {
      const std::string config = path.substr(0, start) + "config";
      struct stat st {};
      if (::stat(config.c_str(), &st) == 0) {
        auto text = base::readFileCapped(config, kMaxGitConfigBytes);
        if (!text || base::asciiLower(*text).find(kGitCoreSection) != std::string::npos) {
          return true;
        }
      }
    }
    start = end + 1;
  }
  return false;
}

std::string join(const std::string& dir, std::string_view rest) {
  return deployment::cleanPath(dir + "/" + std::string(rest));
}

bool inAnySpelling(const std::string& candidate, const std::string& folder) {
  for (const auto& form : apps::spellings(folder)) {
    if (hasPathPrefixFold(candidate, form)) return true;
  }
  return false;
}

const runPlaceTable& anywhereRunPlaces() {
  static const runPlaceTable table(kAnywhereRunPlaces);
  return table;
}

// What the fixed tables say of one spelling of a path.
struct shieldTables {
  std::vector<std::string> homes;
  std::string home;
  // Each program folder's spellings, resolved once for every candidate.
  std::vector<std::string> targetForms;
};

shieldTables shieldTablesNow() {
  shieldTables t;
  t.homes = homeForms();
  t.home = t.homes.empty() ? std::string() : t.homes.front();
  for (const auto& folder : apps::appWriteTargets()) {
    for (auto& form : apps::spellings(folder)) t.targetForms.push_back(std::move(form));
  }
  return t;
}

const char* tableReason(const shieldTables& t, const std::string& candidate,
                        std::string& programFolder) {
  const std::string matchable = gitMatchable(candidate);
  if (RE2::PartialMatch(matchable, gitPattern()) || inHooksBesideGitConfig(candidate)) {
    return kReasonGit;
  }
  if (const char* reason = anywhereRunPlaces().reasonFor(matchable)) return reason;

  for (const auto& form : t.targetForms) {
    if (hasPathPrefixFold(candidate, form)) {
      programFolder = form;
      return kReasonProgramFolder;
    }
  }

  if (const char* reason = systemRunPlaces().reasonFor(matchable)) return reason;

  if (t.home.empty()) return nullptr;
  for (std::string_view name : kStartupFiles) {
    // The home as written and as resolved: a home reached through a link
    // (/home -> /var/home) is written both ways.
    for (const auto& form : t.homes) {
      if (base::equalFold(candidate, join(form, name))) return kReasonStartupFile;
    }
  }
  for (std::string_view folder : kStartupFolders) {
    if (inAnySpelling(candidate, join(t.home, folder))) return kReasonStartupFolder;
  }
  for (const auto& form : t.homes) {
    if (form.size() > 1 && hasPathPrefixFold(candidate, form)) {
      if (const char* reason =
              homeRunPlaces().reasonFor(gitMatchable(candidate.substr(form.size())))) {
        return reason;
      }
    }
  }
  const std::string library = join(t.home, "Library");
  if (inAnySpelling(candidate, library)) {
    bool excepted = false;
    for (std::string_view exception : kLibraryExceptions) {
      excepted = excepted || inAnySpelling(candidate, join(library, exception));
    }
    if (!excepted) return kReasonLibrary;
  }
  return nullptr;
}

std::string reasonText(const char* reason, const std::string& programFolder) {
  return reason == kReasonProgramFolder ? kReasonProgramFolder + programFolder : reason;
}

// One of `candidates` equals or lies below one of the spellings of `place`.
bool inPlace(const std::vector<std::string>& candidates, const std::string& place) {
  return std::any_of(candidates.begin(), candidates.end(),
                     [&](const std::string& c) { return inAnySpelling(c, place); });
}

// One of `candidates` is a spelling of `file`.
bool isSpelling(const std::vector<std::string>& candidates, const std::string& file) {
  const auto forms = apps::spellings(file);
  return std::any_of(candidates.begin(), candidates.end(), [&](const std::string& c) {
    return std::any_of(forms.begin(), forms.end(),
                       [&](const std::string& form) { return base::equalFold(c, form); });
  });
}

// Why a file at one of `candidates` runs, by the places the person's own
// settings name: git's hooks folder and included configuration, SSH's included
// files, the shells' start-up files their variables move.
const char* namedReason(const std::vector<std::string>& candidates, const std::string& home) {
  const gitNamedPlaces git = gitPlacesFor(candidates.front(), home);
  for (const std::string& folder : git.hookFolders) {
    if (inPlace(candidates, folder)) return kReasonGit;
  }
  for (const std::string& file : git.configFiles) {
    if (isSpelling(candidates, file)) return kReasonGit;
  }
  for (const std::string& pattern : sshIncludedFiles(home)) {
    for (const auto& c : candidates) {
      if (::fnmatch(pattern.c_str(), c.c_str(), FNM_PATHNAME) == 0) return kReasonSsh;
    }
  }
  for (const std::string& file : namedShellStartupFiles(home)) {
    if (isSpelling(candidates, file)) return kReasonStartupFile;
  }
  return nullptr;
}

}  // namespace

std::string runsWhenWritten(const std::string& path) {
  if (path.empty()) return {};
  const shieldTables tables = shieldTablesNow();
  const std::vector<std::string> candidates = apps::spellings(path);
  std::string programFolder;
  for (const auto& candidate : candidates) {
    if (const char* reason = tableReason(tables, candidate, programFolder)) {
      return reasonText(reason, programFolder);
    }
  }

  if (const char* reason = namedReason(candidates, tables.home)) return reason;

  // A place of the home that is a link, or stands for another folder: what it
  // resolves to is written as that place. A dotfile manager keeps the start-up
  // files as links into its own folder.
  auto canonical = canonicalPath(path);
  if (!canonical) return {};
  for (const homeAlias& alias : homeAliasesOf(tables.home, *canonical)) {
    const std::string standsFor = alias.place + canonical->substr(alias.target.size());
    if (const char* reason = tableReason(tables, standsFor, programFolder)) {
      return reasonText(reason, programFolder);
    }
    if (const char* reason = namedReason({standsFor}, tables.home)) return reason;
  }
  return {};
}

}  // namespace rizodiv::permissions
