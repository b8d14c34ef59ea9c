#include "rizodiv/permissions/command_programs.h"

#include <algorithm>
#include <cstddef>
#include <optional>

#include "rizodiv/permissions/command_expansion.h"
#include "rizodiv/permissions/command_filter.h"
#include "rizodiv/permissions/command_options.h"
#include "rizodiv/permissions/command_paths.h"
#include "rizodiv/permissions/command_wrappers.h"
#include "rizodiv/permissions/path_rules.h"

namespace rizodiv::permissions::command_screen {

namespace {

// Shells by the name of their program: each takes a script from its standard
// input when given none.
constexpr std::string_view kShellNames[] = {
    "sh",   "bash", "rbash", "dash", "zsh",  "ksh",  "ksh93", "mksh", "pdksh",
    "oksh", "lksh", "ash",   "hush", "yash", "posh", "fish",  "csh",  "tcsh",
};

// Words of the shell's own grammar that may stand in front of a command.
constexpr std::string_view kLeadingKeywords[] = {"if", "then",  "else",  "elif",
                                                 "do", "while", "until", "!"};

bool isLeadingKeyword(std::string_view word) {
  return std::find(std::begin(kLeadingKeywords), std::end(kLeadingKeywords), word) !=
         std::end(kLeadingKeywords);
}

bool isAssignment(std::string_view word) {
  size_t eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  for (char c : word.substr(0, eq)) {
    if (!isNameChar(c)) return false;
  }
  return !std::isdigit(static_cast<unsigned char>(word.front()));
}

std::string joinWords(const std::vector<std::string_view>& words, size_t from,
                      char separator = ' ') {
  std::string out;
  for (size_t j = from; j < words.size(); ++j) {
    if (j > from) out += separator;
    out += words[j];
  }
  return out;
}

// perf's subcommands that run a command, some behind another (perf sched record).
constexpr std::string_view kPerfRunners =
    "record stat trace sched lock mem c2c kmem kvm timechart ftrace top script";

enum class Special { kNone, kDone, kGoOn };

// tmux's commands that run a shell command given after their options, by their
// names and aliases, with the options of each that take a value. if-shell's
// other operands are tmux commands; only its first is a shell command.
struct TmuxRunner {
  std::string_view names;
  std::string_view shortOptions;
  bool firstOperandOnly = false;
};
constexpr TmuxRunner kTmuxRunners[] = {
    {"new-session new", "c:e:f:F:n:s:t:x:y:"},
    {"new-window neww", "c:e:F:n:t:"},
    {"split-window splitw", "c:e:l:p:t:F:"},
    {"respawn-pane respawnp", "c:e:t:"},
    {"respawn-window respawnw", "c:e:t:"},
    {"run-shell run", "c:d:t:"},
    {"if-shell if", "t:", true},
    {"pipe-pane pipep", "t:"},
    {"display-popup popup", "b:c:d:e:h:s:S:t:T:w:x:y:"},
};

// tmux takes a command by its name, an alias or a prefix of its name (one that
// begins several names it refuses, so any reading of that is safe).
const TmuxRunner* tmuxRunner(std::string_view word) {
  for (const TmuxRunner& r : kTmuxRunners) {
    if (listed(r.names, word)) return &r;
  }
  if (word.size() < 3) return nullptr;
  for (const TmuxRunner& r : kTmuxRunners) {
    if (r.names.starts_with(word)) return &r;
  }
  return nullptr;
}

// A word that ends one of tmux's commands, the next one following it: ";" (the
// shell's "\;") or a word ending in one.
bool endsTmuxCommand(std::string_view word) { return word.ends_with(";"); }

// The shell commands of tmux's arguments: -c's, and those of each command that
// runs one, as one script, a command to a line.
void locateTmux(const std::vector<std::string_view>& words, size_t i, Located& l) {
  const size_t n = words.size();
  l.program = n;
  i = readOptions(words, i + 1, {"c:f:L:S:T:", ""}, [&](const ReadOption& o) {
    if (o.name != "c") return;
    l.text = o.value;
    l.textWord = o.valueWord != Located::kNone ? o.valueWord : o.word;
  });
  if (l.textWord != Located::kNone) return;
  while (i < n) {
    const TmuxRunner* runner = tmuxRunner(words[i]);
    size_t j = i + 1;
    if (endsTmuxCommand(words[i])) {
      // A command without arguments.
    } else if (runner) {
      j = readOptions(words, j, {runner->shortOptions, ""}, [](const ReadOption&) {});
      bool first = true;
      for (; j < n; ++j) {
        const std::string_view w = words[j];
        if (w != ";" && (first || !runner->firstOperandOnly)) {
          if (l.textWord == Located::kNone) {
            l.textWord = j;
          } else {
            l.text += first ? '\n' : ' ';
          }
          l.text += w;
          first = false;
        }
        if (endsTmuxCommand(w)) {
          ++j;
          break;
        }
      }
    } else {
      while (j < n && !endsTmuxCommand(words[j])) ++j;
      ++j;
    }
    i = j;
  }
}

// The programs whose grammar no table row holds: su and runuser (a login, then
// the shell's own arguments), sg, newgrp, capsh, gdb --args, perf's
// subcommands, tmux's commands, screen (whose -X words are for a running
// session) and start-stop-daemon (whose program is an option's value).
// kGoOn when words[i] is now the command they run.
Special locateSpecial(const std::vector<std::string_view>& words, std::string_view name, size_t& i,
                      Located& l) {
  const size_t n = words.size();
  auto takeText = [&](const ReadOption& o, std::string_view textOptions) {
    if (!listed(textOptions, o.name)) return;
    l.text = o.value;
    l.textWord = o.valueWord != Located::kNone ? o.valueWord : o.word;
  };
  if (name == "su" || name == "runuser") {
    bool commandForm = false;
    i = readOptions(
        words, i + 1,
        {"c:g:G:lmpPs:fw:u:",
         "command=c: session-command=c: group=g: supp-group=G: login=l preserve-environment=p "
         "pty=P shell=s: whitelist-environment=w: fast=f user=u:"},
        [&](const ReadOption& o) {
          takeText(o, "c");
          if (name == "runuser" && o.name == "u") commandForm = true;
        });
    if (commandForm) return Special::kGoOn;  // runuser -u LOGIN COMMAND
    l.program = n;
    if (l.textWord != Located::kNone) return Special::kDone;
    if (i < n && words[i] == "-") ++i;
    if (i < n) {
      l.shellArguments = i;
    } else {
      l.interactiveShell = true;
    }
    return Special::kDone;
  }
  if (name == "sg") {
    // sg [-] [GROUP [-c] COMMAND]: the command is shell text.
    ++i;
    if (i < n && words[i] == "-") ++i;
    if (i < n) ++i;
    if (i < n && words[i] == "-c") ++i;
    l.program = n;
    if (i < n) {
      l.text = joinWords(words, i);
      l.textWord = i;
    } else {
      l.interactiveShell = true;
    }
    return Special::kDone;
  }
  if (name == "newgrp") {
    l.program = n;
    l.interactiveShell = true;
    return Special::kDone;
  }
  if (name == "capsh") {
    // After "--" the rest are bash's arguments ("==" runs capsh again on the rest).
    l.program = n;
    for (size_t j = i + 1; j < n; ++j) {
      if (words[j] == "--") {
        l.shellArguments = j;
        break;
      }
    }
    return Special::kDone;
  }
  if (name == "gdb" || name == "cgdb" || name == "lldb") {
    // Only gdb --args runs what follows it.
    const auto args =
        std::find_if(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end(),
                     [](std::string_view w) { return w == "--args" || w == "-args" || w == "--"; });
    i = args == words.end() ? n : static_cast<size_t>(args - words.begin()) + 1;
    return Special::kGoOn;
  }
  if (name == "tmux" || name == "byobu" || name == "byobu-tmux") {
    locateTmux(words, i, l);
    return Special::kDone;
  }
  if (name == "screen" || name == "byobu-screen") {
    // screen [OPTIONS] [COMMAND]; with -X or -Q the words are a command to a
    // running session's screen, not a program.
    bool toSession = false;
    i = readOptions(words, i + 1, {"c:e:h:p:s:S:t:T:", ""}, [&](const ReadOption& o) {
      toSession = toSession || o.name == "X" || o.name == "Q";
    });
    if (!toSession) return Special::kGoOn;
    l.program = n;
    return Special::kDone;
  }
  if (name == "start-stop-daemon") {
    // The program is --startas's, else --exec's; its arguments are the operands,
    // after "--" or anywhere, as getopt_long reads them.
    bool start = false;
    ReadOption program;
    std::vector<size_t> operands;
    readOptions(
        words, i + 1,
        {"SKTx:n:u:p:g:c:s:a:r:d:N:P:I:k:O:R:",
         "start=S stop=K status=T exec=x: name=n: user=u: pidfile=p: pid: ppid: group=g: "
         "chuid=c: signal=s: startas=a: chroot=r: chdir=d: nicelevel=N: procsched=P: "
         "iosched=I: umask=k: notify-timeout: output=O: retry=R:"},
        [&](const ReadOption& o) {
          start = start || o.name == "S";
          if (o.name == "a" || (o.name == "x" && program.name != "a")) program = o;
        },
        &operands);
    l.program = n;
    if (!start || program.name.empty()) return Special::kDone;
    // Its words given as one line, as su -c's are.
    l.text = program.value;
    for (size_t k : operands) l.text += ' ' + std::string(words[k]);
    l.textWord = program.valueWord != Located::kNone ? program.valueWord : program.word;
    return Special::kDone;
  }
  if (name == "perf") {
    ++i;
    if (i >= n || !listed(kPerfRunners, words[i])) {
      l.program = n;
      return Special::kDone;
    }
    while (i < n && listed(kPerfRunners, words[i])) ++i;
    i = readOptions(
        words, i,
        {"e:o:p:t:c:F:m:C:G:u:j:r:I:x:D:",
         "event=e: output=o: pid=p: tid=t: count=c: freq=F: mmap-pages=m: cpu=C: cgroup=G: uid=u: "
         "call-graph: repeat=r: interval-print=I: field-separator=x: delay=D:"},
        [](const ReadOption&) {});
    return Special::kGoOn;
  }
  return Special::kNone;
}

}  // namespace

bool isShellName(std::string_view name) {
  return std::find(std::begin(kShellNames), std::end(kShellNames), name) != std::end(kShellNames);
}

std::string_view programName(std::string_view word) {
  size_t slash = word.rfind('/');
  return slash == std::string_view::npos ? word : word.substr(slash + 1);
}

bool isRedirection(std::string_view word, bool& bare) {
  size_t at = word.find_first_of("<>");
  if (at == std::string_view::npos) return false;
  // "<(cmd)" is a process substitution: a file name, not a redirection.
  if (at == 0 && word.size() > 1 && word[1] == '(') return false;
  // Only a file descriptor number or & may stand in front of the operator.
  for (char c : word.substr(0, at)) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && c != '&') return false;
  }
  bare = word.find_first_not_of("<>&|-", at) == std::string_view::npos;
  return true;
}

bool optionTakesValue(std::string_view option) {
  return option == "-o" || option == "+o" || option == "-O" || option == "+O" ||
         option == "--rcfile" || option == "--init-file" || option == "-C" ||
         option == "--init-command";
}

bool namesInput(std::string_view word) {
  if (word.empty() || std::string_view("/~$%").find(word.front()) == std::string_view::npos) {
    return false;
  }
  const std::string home = homeFolder();
  const std::string path = expandPathToken(expandKnownParameters(word, home), home);
  return !path.empty() && pathIsInput(path);
}

Located locateProgram(const std::vector<std::string_view>& words) {
  Located l;
  const size_t n = words.size();
  size_t i = 0;
  // Each round passes one wrapper word at least, so the rounds are bounded.
  while (true) {
    while (i < n && (isAssignment(words[i]) || isLeadingKeyword(words[i]))) ++i;
    l.program = i;
    if (i >= n) return l;
    const std::string_view name = programName(words[i]);
    if (const Special special = locateSpecial(words, name, i, l); special == Special::kDone) {
      return l;
    } else if (special == Special::kGoOn) {
      continue;
    }
    const CommandWrapper* wrapper = wrapperNamed(name);
    if (!wrapper) {
      if (l.argumentsFromInput && !l.replace.empty() &&
          words[i].find(l.replace) != std::string_view::npos) {
        l.inputIsCommand = true;
      }
      return l;
    }
    // A program that runs a command, given its command by xargs.
    const bool fedByArguments = l.argumentsFromInput;
    ++i;
    if ((wrapper->flags & kOperandFirst) && i < n && !words[i].starts_with("-")) ++i;
    bool textOperands = wrapper->flags & kTextOperands;
    auto onOption = [&](const ReadOption& o) {
      if (listed(wrapper->textOptions, o.name)) {
        l.text = o.value;
        l.textWord = o.valueWord != Located::kNone ? o.valueWord : o.word;
      }
      if (listed(wrapper->shellOptions, o.name)) textOperands = true;
      if (listed(wrapper->execOptions, o.name)) textOperands = false;
      if ((wrapper->flags & kArgumentsFromInput) && (o.name == "I" || o.name == "i")) {
        l.replace = o.value.empty() ? std::string_view("{}") : o.value;
      }
    };
    if (wrapper->flags & kCommandAfterLastOnly) {
      std::vector<size_t> notTheCommand;
      i = readOptions(words, i, wrapper->syntax, onOption, &notTheCommand);
    } else {
      i = readOptions(words, i, wrapper->syntax, onOption);
    }
    if (wrapper->names == "env") {
      while (i < n && isAssignment(words[i])) ++i;
    }
    for (int k = 0; k < wrapper->operands && i < n; ++k) ++i;
    // flock FILE -c COMMAND: the text option may follow the operands.
    if (!wrapper->textOptions.empty() && l.textWord == Located::kNone && i < n &&
        words[i].starts_with("-")) {
      i = readOptions(words, i, wrapper->syntax, onOption);
    }
    if (l.textWord != Located::kNone) {
      if ((wrapper->flags & kTextTakesRest) && i < n) l.text += ' ' + joinWords(words, i);
      l.program = n;
      return l;
    }
    if (wrapper->flags & kNoCommand) {
      l.program = n;
      l.interactiveShell = true;
      return l;
    }
    if (textOperands) {
      l.program = n;
      if (i < n) {
        l.text = joinWords(words, i, (wrapper->flags & kEachOperandACommand) ? '\n' : ' ');
        l.textWord = i;
      } else {
        l.interactiveShell = true;
      }
      return l;
    }
    if (wrapper->flags & kArgumentsFromInput) l.argumentsFromInput = true;
    if (i >= n) {
      l.inputIsCommand = fedByArguments;
      l.program = n;
      l.interactiveShell = (wrapper->flags & (kShellWhenBare | kInputIsCommands)) != 0;
      return l;
    }
  }
}

size_t programIndex(const std::vector<std::string_view>& words) {
  return locateProgram(words).program;
}
}  // namespace rizodiv::permissions::command_screen
