#include "rizodiv/permissions/command_wrappers.h"

#include <unordered_map>

#include "base/strings.h"

namespace rizodiv::permissions::command_screen {

namespace {

constexpr CommandWrapper kCommandWrappers[] = {
    // The shell's own and the environment's.
    {.names = "env",
     .syntax = {"iu:C:S:0vP:a:",
                "ignore-environment unset=u: chdir=C: split-string=S: argv0=a: block-signal? "
                "default-signal? ignore-signal?"},
     .textOptions = "S",
     .flags = kTextTakesRest},
    {.names = "exec", .syntax = {"a:cl", ""}},
    {.names = "nohup"},
    {.names = "command builtin", .syntax = {"pvV", ""}},
    {.names = "busybox toybox"},
    // Scheduling and processors.
    {.names = "nice", .syntax = {"n:", "adjustment=n:"}},
    {.names = "ionice", .syntax = {"c:n:p:P:u:t", "class=c: classdata=n: pid=p: pgid=P: uid=u:"}},
    {.names = "taskset", .syntax = {"acp", "all-tasks cpu-list pid"}, .operands = 1},
    {.names = "chrt",
     .syntax = {"bdfiorRT:P:D:ampv", "sched-runtime=T: sched-period=P: sched-deadline=D:"},
     .operands = 1},
    {.names = "numactl",
     .syntax = {"i:p:m:N:C:P:w:b:alsH",
                "interleave=i: preferred=p: membind=m: cpunodebind=N: physcpubind=C: "
                "preferred-many=P: weighted-interleave=w:"}},
    {.names = "cpulimit", .syntax = {"l:p:e:zikqv", "limit=l: pid=p: exe=e:"}},
    {.names = "schedtool", .syntax = {"0123456789N:F:B:I:D:a:p:t:n:M:e", ""}},
    // Privileges and identity.
    {.names = "sudo",
     .syntax = {"C:D:g:h::p:R:r:t:T:U:u:AbEeHiKkLlnPSsVv",
                "close-from=C: chdir=D: group=g: host? prompt=p: chroot=R: role=r: type=t: "
                "command-timeout=T: other-user=U: user=u: login=i shell=s"},
     .shellOptions = "i s"},
    {.names = "doas", .syntax = {"C:u:Lns", ""}, .shellOptions = "s", .flags = kShellWhenBare},
    {.names = "pkexec",
     .syntax = {"", "user: keep-cwd disable-internal-agent"},
     .flags = kShellWhenBare},
    {.names = "run0",
     .syntax = {"u:g:D:",
                "user=u: group=g: nice: chdir=D: setenv: property: slice: unit: description: "
                "machine: background: pty-late"},
     .flags = kShellWhenBare},
    {.names = "setpriv",
     .syntax = {"d",
                "ambient-caps: inh-caps: bounding-set: ruid: euid: rgid: egid: reuid: regid: "
                "groups: securebits: pdeathsig: selinux-label: apparmor-profile: landlock-access: "
                "landlock-rule: seccomp-filter:"}},
    {.names = "fakeroot fakeroot-sysv fakeroot-tcp",
     .syntax = {"l:i:s:b:uhv", "lib=l: faked: unknown-is-real"},
     .flags = kShellWhenBare},
    {.names = "setuidgid envuidgid envdir", .operands = 1},
    {.names = "aa-exec", .syntax = {"p:n:id", "profile=p: namespace=n: immediate debug"}},
    {.names = "sshpass", .syntax = {"f:d:p:P:ev", ""}},
    {.names = "kdesu kdesudo gksu gksudo lxsudo",
     .syntax = {"c:u:", "command=c: user=u:"},
     .textOptions = "c"},
    // Namespaces, roots and sandboxes.
    {.names = "unshare",
     .syntax = {"S:G:R:w:",
                "setuid=S: setgid=G: root=R: wd=w: map-user: map-group: map-users: map-groups: "
                "propagation: setgroups: monotonic: boottime:"},
     .flags = kShellWhenBare},
    {.names = "nsenter",
     .syntax = {"t:S:G:W:", "target=t: setuid=S: setgid=G: wdns=W:"},
     .flags = kShellWhenBare},
    {.names = "chroot",
     .syntax = {"", "groups: userspec: skip-chdir"},
     .operands = 1,
     .flags = kShellWhenBare},
    {.names = "setarch",
     .syntax = {"3BFILRSTXZv", "uname-2.6"},
     .flags = kShellWhenBare | kOperandFirst},
    {.names = "linux32 linux64 i386 x86_64 uname26",
     .syntax = {"3BFILRSTXZv", "uname-2.6"},
     .flags = kShellWhenBare},
    {.names = "bwrap",
     .syntax = {"",
                "args: userns: userns2: pidns: uid: gid: hostname: chdir: unsetenv: lock-file: "
                "sync-fd: remount-ro: exec-label: file-label: proc: dev: tmpfs: mqueue: dir: "
                "seccomp: add-seccomp-fd: block-fd: userns-block-fd: info-fd: json-status-fd: "
                "cap-add: cap-drop: perms: size: overlay-src: tmp-overlay: ro-overlay: setenv:2 "
                "bind:2 bind-try:2 dev-bind:2 dev-bind-try:2 ro-bind:2 ro-bind-try:2 bind-fd:2 "
                "ro-bind-fd:2 file:2 bind-data:2 ro-bind-data:2 symlink:2 chmod:2 overlay:3"}},
    {.names = "firejail"},
    {.names = "systemd-nspawn",
     .syntax = {"D:i:M:u:E:",
                "directory=D: image=i: machine=M: user=u: setenv=E: chdir: bind: bind-ro: "
                "template: uuid: slice: property: network-interface: network-bridge: port: "
                "overlay: overlay-ro: tmpfs: capability: drop-capability: personality: register: "
                "link-journal: resolv-conf: timezone:"},
     .flags = kShellWhenBare},
    {.names = "systemd-run",
     .syntax =
         {"H:M:u:p:E:",
          "host=H: machine=M: unit=u: property=p: description: slice: service-type: uid: gid: "
          "nice: working-directory: setenv=E: path-property: socket-property: on-active: on-boot: "
          "on-startup: on-unit-active: on-unit-inactive: on-calendar: timer-property: shell=S"},
     .shellOptions = "S"},
    {.names = "prlimit", .syntax = {"p:o:", "pid=p: output=o:"}},
    {.names = "cgexec", .syntax = {"g:", "sticky"}},
    {.names = "softlimit", .syntax = {"a:c:d:f:l:m:o:p:r:s:t:", ""}},
    {.names = "chpst", .syntax = {"u:U:b:e:/:n:l:L:m:d:o:p:f:c:r:t:", ""}},
    // Locks and time limits.
    {.names = "flock",
     .syntax = {"sexunw:E:oc:F",
                "shared exclusive unlock nonblock timeout=w: wait=w: conflict-exit-code=E: close "
                "command=c: no-fork verbose"},
     .operands = 1,
     .textOptions = "c"},
    {.names = "lckdo", .syntax = {"qw", ""}, .operands = 1},
    {.names = "setlock", .syntax = {"nNxX", ""}, .operands = 1},
    {.names = "timeout",
     .syntax = {"s:k:v", "signal=s: kill-after=k: foreground preserve-status verbose"},
     .operands = 1},
    {.names = "timelimit", .syntax = {"pqs:S:t:T:", ""}},
    {.names = "faketime", .syntax = {"mf:", "exclude-monotonic date-prog:"}, .operands = 1},
    // Buffering, terminals and wrappers of input and output.
    {.names = "stdbuf", .syntax = {"i:o:e:", "input=i: output=o: error=e:"}},
    {.names = "unbuffer", .syntax = {"p", ""}},
    {.names = "setsid", .syntax = {"cfw", "ctty fork wait"}},
    {.names = "script",
     .syntax = {"I:O:B:T:t::m:c:E:o:aefqk",
                "log-in=I: log-out=O: log-io=B: log-timing=T: timing? logging-format=m: command=c: "
                "echo=E: output-limit=o:"},
     .textOptions = "c",
     .flags = kNoCommand},
    {.names = "rlwrap", .syntax = {"b:C:D:e:f:F:g:H:l:M:O:P:q:s:S:t:w:z:", ""}},
    {.names = "eatmydata nocache catchsegv chronic ifne ccache pgrphack", .syntax = {"n:", ""}},
    {.names = "trickle", .syntax = {"hvVsd:u:w:t:l:n:", ""}},
    {.names = "torsocks torify",
     .syntax = {"u:p:a:P:id", "user=u: pass=p: address=a: port=P: isolate"}},
    {.names = "proxychains proxychains4", .syntax = {"qf:", ""}},
    // Tracers and measurers.
    {.names = "strace",
     .syntax =
         {"e:o:p:s:u:a:b:E:I:O:P:S:U:X:",
          "env=E: attach=p: user=u: detach-on=b: interruptible=I: trace=e: signal: status: "
          "trace-path=P: columns=a: output=o: string-limit=s: const-print-style=X: "
          "summary-syscall-overhead=O: summary-sort-by=S: summary-columns=U: inject: fault:"}},
    {.names = "ltrace",
     .syntax = {"a:A:D:e:F:l:n:o:p:s:u:w:x:", "align=a: library=l: output=o: indent=n:"}},
    {.names = "valgrind time", .syntax = {"f:o:", "format=f: output=o:"}},
    // Argument builders and repeaters.
    {.names = "xargs",
     .syntax =
         {"0a:d:E:e::I:i::L:l::n:oP:prs:tx",
          "null arg-file=a: delimiter=d: eof=e? replace=i? max-lines=L: max-args=n: open-tty "
          "interactive max-procs=P: process-slot-var: no-run-if-empty max-chars=s: verbose exit"},
     .flags = kArgumentsFromInput},
    {.names = "parallel sem",
     .syntax = {"j:S:a:d:E:I:n:N:L:",
                "jobs=j: sshlogin=S: arg-file=a: delimiter=d: colsep: joblog: results: tmpdir: "
                "env: replace? max-args=n: max-lines=L:"},
     .flags = kArgumentsFromInput | kInputIsCommands},
    {.names = "hyperfine",
     .syntax = {"w:r:m:M:p:c:s:S:u:n:",
                "warmup=w: runs=r: min-runs=m: max-runs=M: prepare=p: cleanup=c: setup=s: shell=S: "
                "time-unit=u: command-name=n: export-json: export-csv: export-markdown: "
                "parameter-scan:3 parameter-list:2"},
     .flags = kTextOperands | kEachOperandACommand},
    {.names = "entr", .syntax = {"acdnprsz", ""}, .shellOptions = "s"},
    // moreutils' pee hands its input to each command, as shell text.
    {.names = "pee",
     .syntax = {"", "ignore-sigpipe ignore-write-errors"},
     .flags = kTextOperands | kEachOperandACommand},
    {.names = "watch",
     .syntax = {"bcd::egq:n:ptwx",
                "beep color differences? errexit chgexit equexit=q: interval=n: precise no-title "
                "no-wrap exec=x"},
     .execOptions = "x",
     .flags = kTextOperands},
    // Sessions, displays and inhibitors.
    {.names = "xvfb-run",
     .syntax = {"ade:f:hn:lp:s:w:",
                "auto-servernum error-file=e: auth-file=f: server-num=n: xauth-protocol=p: "
                "server-args=s: wait=w:"}},
    {.names = "dbus-run-session", .syntax = {"", "config-file: dbus-daemon:"}},
    {.names = "dbus-launch", .syntax = {"", "autolaunch? config-file?"}},
    {.names = "ssh-agent", .syntax = {"a:E:P:t:O:cdDks", ""}},
    {.names = "systemd-inhibit gnome-session-inhibit",
     .syntax = {"", "what: who: why: mode: app-id: reason: inhibit:"}},
    {.names = "systemd-cat",
     .syntax = {"t:p:", "identifier=t: priority=p: stderr-priority: level-prefix:"}},
    {.names = "systemd-socket-activate", .syntax = {"l:E:", "listen=l: setenv=E: fdname:"}},
    {.names = "gpg-agent", .syntax = {"", "homedir: options: log-file:"}},
    {.names = "daemonize", .syntax = {"c:e:E:o:O:p:l:u:", ""}},
    // Terminals, which run the command in a window of their own: after their
    // last option as words, or as one command line (gnome-terminal -e, which
    // some join with the words after it).
    {.names = "x-terminal-emulator", .syntax = {"", "e", "e", true}},
    // Those of the X toolkit's options that take no value.
    {.names = "xterm uxterm lxterm koi8rxterm",
     .syntax = {"",
                "132 C ah ai aw bc bdc cb cjk_width cm cn cu dc e fbb fbx fullscreen help hm hold "
                "iconic ie im itc j k8 l lc leftbar ls maximized mb mesg mk_width nul pc pob "
                "report-charclass report-colors report-fonts report-icons report-xres rightbar "
                "rv rvc rw s samename sb sf si sk sm sp t u8 uc ulc ulit ut vb version wc wf",
                "e", true}},
    {.names = "urxvt urxvtc urxvtcd rxvt-unicode rxvt",
     .syntax = {"",
                "rv j ss is ls ut vb sb sr st si sk sw ptab bc uc iconic override-redirect dockapp "
                "sbg tcw dpb insecure ssc ssr hold C bl tr ip e help",
                "e", true}},
    {.names = "st stterm", .syntax = {"aivc:f:g:n:o:T:t:l:w:e", "", "e"}},
    {.names = "konsole",
     .syntax = {"p:e",
                "profile: layout: workdir: tabs-from-file: display: stylesheet: platform: "
                "qwindowgeometry: qwindowtitle: qwindowicon:",
                "e"}},
    {.names = "alacritty",
     .syntax = {"T:o:e",
                "title=T: option=o: command=e class: config-file: embed: socket: "
                "working-directory:",
                "e"},
     .flags = kCommandAfterLastOnly},
    {.names = "gnome-terminal gnome-terminal.wrapper",
     .syntax = {"e:t:x",
                "command=e: execute=x title=t: load-config: fd: profile: working-directory: zoom: "
                "geometry: role: class: display: name: gtk-module: tab-with-profile: "
                "window-with-profile: tab-with-profile-internal-id: "
                "window-with-profile-internal-id:",
                "x"},
     .textOptions = "e",
     .flags = kTextTakesRest},
    {.names = "mate-terminal mate-terminal.wrapper",
     .syntax = {"e:t:x",
                "command=e: execute=x title=t: geometry: role: profile: working-directory: zoom: "
                "class: name: screen: gtk-module: sm-client-state-file: sm-client-id: "
                "load-config: save-config: display: tab-with-profile: window-with-profile: "
                "tab-with-profile-internal-id: window-with-profile-internal-id:",
                "x"},
     .textOptions = "e",
     .flags = kTextTakesRest},
    {.names = "xfce4-terminal xfce4-terminal.wrapper",
     .syntax = {"e:T:I:x",
                "command=e: execute=x title=T: icon=I: default-display: "
                "default-working-directory: dynamic-title-mode: initial-title: working-directory: "
                "color-text: color-bg: display: geometry: role: startup-id: font: zoom:",
                "x"},
     .textOptions = "e",
     .flags = kTextTakesRest},
    {.names = "terminator",
     .syntax = {"T:e:xg:r:l:s:p:i:",
                "title=T: command=e: execute2: execute=x geometry: working-directory: config=g: "
                "role=r: layout=l: select-layout=s: profile=p: icon=i: debug-classes: "
                "debug-methods:",
                "x"},
     .textOptions = "e execute2",
     .flags = kTextTakesRest},
    {.names = "sakura",
     .syntax = {"f:n:x:ec:r:d:t:",
                "font=f: ntabs=n: execute=x: xterm-execute=e columns=c: rows=r: "
                "working-directory=d: title=t: display: config-file: class: name: screen: "
                "gtk-module:",
                "e"},
     .textOptions = "x",
     .flags = kTextTakesRest},
    {.names = "lxterminal",
     .syntax = {"e:t:", "command=e: title=t: geometry: tabs: working-directory:"},
     .textOptions = "e",
     .flags = kTextTakesRest},
    {.names = "tilix tilix.wrapper",
     .syntax = {"w:p:t:s:a:e:x:",
                "working-directory=w: profile=p: title=t: session=s: action=a: command=e: "
                "window-style: geometry: display:"},
     .textOptions = "e x",
     .flags = kTextTakesRest},
    {.names = "qterminal",
     .syntax = {"p:w:e:", "profile=p: workdir=w: execute=e:"},
     .textOptions = "e",
     .flags = kTextTakesRest},
    {.names = "kitty",
     .syntax = {"T:c:o:d:",
                "class: name: title=T: config=c: override=o: directory=d: working-directory=d: "
                "session: instance-group: listen-on: start-as: replay-commands: dump-bytes: "
                "watcher:"}},
    {.names = "foot",
     .syntax = {"c:o:f:w:W:t:T:a:D:s::p:d:l::",
                "config=c: override=o: font=f: window-size-pixels=w: window-size-chars=W: "
                "term=t: title=T: app-id=a: working-directory=D: server=s? print-pid=p: "
                "log-level=d: log-colorize=l?"}},
    {.names = "footclient",
     .syntax = {"t:T:a:w:W:D:s:o:d:l::",
                "term=t: title=T: app-id=a: window-size-pixels=w: window-size-chars=W: "
                "working-directory=D: server-socket=s: override=o: log-level=d: log-colorize=l?"}},
    // Terminal sessions that run the command detached from this one.
    {.names = "dtach", .syntax = {"a:A:c:n:N:p:e:r:Ez", ""}},
    {.names = "daemon",
     .syntax = {"v::d::C:n:X:P:F:u:R:D:m:e:a:A:L:M:p::l:b:o:O:E:",
                "verbose=v? debug=d? config=C: name=n: command=X: pidfiles=P: pidfile=F: "
                "user=u: chroot=R: chdir=D: umask=m: env=e: acceptable=a: attempts=A: delay=L: "
                "limit=M: pty=p? errlog=l: dbglog=b: output=o: stdout=O: stderr=E: signal?"},
     .textOptions = "X",
     .flags = kTextTakesRest},
    // Graphics and game launchers.
    {.names = "prime-run optirun primusrun pvkrun vglrun gamemoderun mangohud"},
    {.names = "run-one run-this-one keep-one-running run-one-constantly run-one-until-success "
              "run-one-until-failure"},
};

}  // namespace

// Looked up for every simple command the screen reads, so by one hash.
const CommandWrapper* wrapperNamed(std::string_view name) {
  static const auto byName = [] {
    std::unordered_map<std::string_view, const CommandWrapper*> out;
    for (const CommandWrapper& w : kCommandWrappers) {
      for (std::string_view each : base::splitFields(w.names)) out.emplace(each, &w);
    }
    return out;
  }();
  const auto it = byName.find(name);
  return it == byName.end() ? nullptr : it->second;
}
}  // namespace rizodiv::permissions::command_screen
