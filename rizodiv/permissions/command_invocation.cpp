#include "rizodiv/permissions/command_invocation.h"

#include <cctype>
#include <string>

#include "base/strings.h"
#include "rizodiv/permissions/command_filter.h"
#include "rizodiv/permissions/command_options.h"
#include "rizodiv/permissions/command_screen.h"

namespace rizodiv::permissions::command_screen {

namespace {

// Interpreters of other languages by the name of their program without its
// version ("python3.11", "perl5.36"), with their short options: those whose value
// is the program text, those that run something else (python -m), those whose
// value is the script file (php -f), and those that take a value.
struct InterpreterSyntax {
  std::string_view name;
  std::string_view codeLetters;
  std::string_view otherLetters;
  std::string_view scriptLetters;
  std::string_view valueLetters;
};
constexpr InterpreterSyntax kInterpreters[] = {
    {"python", "c", "m", "", "WXQ"},  {"pypy", "c", "m", "", "WXQ"},
    {"perl", "eE", "", "", ""},       {"ruby", "e", "", "", "ICEr"},
    {"node", "ep", "", "", "r"},      {"nodejs", "ep", "", "", "r"},
    {"php", "rBRE", "", "fF", "cdz"}, {"lua", "e", "", "", "l"},
    {"luajit", "e", "", "", "l"},     {"tclsh", "", "", "", ""},
    {"wish", "", "", "", ""},         {"expect", "c", "", "f", "bDi"},
};

const InterpreterSyntax* interpreterNamed(std::string_view name) {
  while (!name.empty() &&
         (std::isdigit(static_cast<unsigned char>(name.back())) || name.back() == '.')) {
    name.remove_suffix(1);
  }
  for (const InterpreterSyntax& s : kInterpreters) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

Invocation interpreterInvocation(const std::vector<std::string_view>& words, size_t i,
                                 const InterpreterSyntax& syntax) {
  Invocation inv{.runsCode = true};
  bool hasCode = false;
  for (++i; i < words.size(); ++i) {
    const std::string_view w = words[i];
    if (w == "-") {
      inv.readsInput = !hasCode;
      return inv;
    }
    if (w == "--") {
      if (!hasCode && i + 1 < words.size()) {
        inv.script = i + 1;
        inv.readsInput = namesInput(words[i + 1]);
      } else {
        inv.readsInput = !hasCode;
      }
      return inv;
    }
    if (w.starts_with("--")) {
      // node --eval CODE, --print=CODE
      const std::string_view name = w.substr(0, w.find('='));
      if (name == "--eval" || name == "--print") {
        hasCode = true;
        inv.code = name.size() < w.size() ? i : ++i;
      }
      continue;
    }
    if (w.size() > 1 && w.front() == '-') {
      for (size_t k = 1; k < w.size(); ++k) {
        const char letter = w[k];
        const bool last = k + 1 == w.size();
        if (syntax.codeLetters.find(letter) != std::string_view::npos) {
          hasCode = true;
          inv.code = last ? ++i : i;
          break;
        }
        if (syntax.otherLetters.find(letter) != std::string_view::npos) return inv;
        if (syntax.scriptLetters.find(letter) != std::string_view::npos) {
          inv.script = last ? i + 1 : i;
          return inv;
        }
        if (syntax.valueLetters.find(letter) != std::string_view::npos) {
          if (last) ++i;
          break;
        }
      }
      continue;
    }
    // With the program given as an option, operands are data; else the first is
    // the script file.
    if (!hasCode) {
      inv.script = i;
      inv.readsInput = namesInput(w);
    }
    return inv;
  }
  if (inv.code >= words.size()) inv.code = Invocation::kNone;
  inv.readsInput = !hasCode;
  return inv;
}

// Past this depth a shell command given as text (su -c "sh -c '…'") is taken as
// reading its input.
constexpr int kMaxTextDepth = 8;

// A shell command given as text, run as the shell runs it.
Invocation textInvocation(const Located& l, int depth) {
  return {.runsCode = true,
          .readsInput = depth >= kMaxTextDepth || readsScriptFromInput(l.text, depth + 1),
          .code = l.textWord};
}

}  // namespace

Invocation shellInvocation(const std::vector<std::string_view>& words, size_t i) {
  Invocation inv{.runsCode = true};
  bool fromInput = false;
  bool hasCode = false;
  for (++i; i < words.size(); ++i) {
    const std::string_view w = words[i];
    bool bare = false;
    if (isRedirection(w, bare)) {
      if (bare) ++i;
      continue;
    }
    if (w == "-" && !hasCode) {
      inv.readsInput = true;
      return inv;
    }
    if (w == "--") {
      // What follows is the script (or, after -s, its arguments).
      if (hasCode) {
        if (i + 1 < words.size()) inv.code = i + 1;
      } else if (fromInput || i + 1 >= words.size() || namesInput(words[i + 1])) {
        inv.readsInput = true;
      } else {
        inv.script = i + 1;
      }
      return inv;
    }
    if (w.starts_with("--")) {
      if (optionTakesValue(w)) ++i;
      continue;
    }
    if (w.size() > 1 && (w.front() == '-' || w.front() == '+')) {
      if (optionTakesValue(w)) {
        ++i;
        continue;
      }
      const std::string_view letters = w.substr(1);
      if (w.front() == '-' && letters.find('c') != std::string_view::npos) hasCode = true;
      if (w.front() == '-' && letters.find('s') != std::string_view::npos) fromInput = true;
      continue;
    }
    // The first operand: the -c script, a script file, unless -s came before it
    // or the file is the input itself.
    if (hasCode) {
      inv.code = i;
    } else if (fromInput || namesInput(w)) {
      inv.readsInput = true;
    } else {
      inv.script = i;
    }
    return inv;
  }
  inv.readsInput = !hasCode;
  return inv;
}

Invocation invocationAt(const std::vector<std::string_view>& words, const Located& l, int depth) {
  if (l.textWord != Located::kNone) return textInvocation(l, depth);
  if (l.shellArguments != Located::kNone) return shellInvocation(words, l.shellArguments);
  if (l.interactiveShell) return {.runsCode = true, .readsInput = true};
  const size_t i = l.program;
  if (i >= words.size()) return {};
  if (words[i] == "." || words[i] == "source") {
    Invocation inv{.runsCode = true};
    size_t file = i + 1;
    if (file < words.size() && words[file] == "--") ++file;
    if (file < words.size()) {
      inv.script = file;
      inv.readsInput = namesInput(words[file]);
    }
    return inv;
  }
  if (words[i] == "eval") return {.runsCode = true, .isEval = true, .readsInput = true};
  const std::string_view name = programName(words[i]);
  if (isShellName(name)) return shellInvocation(words, i);
  if (name == "at" || name == "batch") {
    // The job is a shell script from the input, or from the file of -f.
    Invocation inv{.runsCode = true, .readsInput = true};
    readOptions(words, i + 1, {"q:f:t:", ""}, [&](const ReadOption& o) {
      if (o.name != "f") return;
      inv.readsInput = false;
      inv.script = o.valueWord;
    });
    return inv;
  }
  if (const InterpreterSyntax* syntax = interpreterNamed(name)) {
    return interpreterInvocation(words, i, *syntax);
  }
  if (name == "make" || name == "gmake") {
    // A makefile's recipes are shell commands: "-f -" reads the makefile from
    // the input.
    Invocation inv;
    readOptions(words, i + 1,
                {"C:f:I:j:l:o:W:",
                 "directory=C: file=f: makefile=f: include-dir=I: jobs=j: load-average=l: "
                 "old-file=o: what-if=W: new-file=W: assume-old=o: assume-new=W:"},
                [&](const ReadOption& o) {
                  if (o.name == "f" && (o.value == "-" || namesInput(o.value))) {
                    inv = {.runsCode = true, .readsInput = true};
                  }
                });
    return inv;
  }
  if (name == "crontab") {
    // The table read from the input is a list of commands to run: "crontab -"
    // or an operand-less crontab that neither lists, removes nor edits.
    bool other = false;
    std::vector<size_t> operands;
    readOptions(
        words, i + 1, {"u:lrein", ""}, [&](const ReadOption& o) { other = other || o.name != "u"; },
        &operands);
    const bool fromInput =
        operands.empty() ? !other
                         : (words[operands.front()] == "-" || namesInput(words[operands.front()]));
    if (fromInput) return {.runsCode = true, .readsInput = true};
    return {};
  }
  return {};
}

bool programFromInput(const ShellCommand& c, const std::vector<std::string_view>& words,
                      const Located& l, const Invocation& inv, int depth) {
  if (l.inputIsCommand || runsArgumentsAsCode(words, l, inv)) return true;
  if (!inv.runsCode) return false;
  if (inv.readsInput) return true;
  auto builtFromInput = [&](size_t k) {
    if (k >= c.words.size()) return false;
    const ShellWord& w = c.words[k];
    return !w.substitutions.empty() || scriptRunsInput(w.text, depth + 1);
  };
  if (builtFromInput(inv.code) || (l.textWord != inv.code && builtFromInput(l.textWord))) {
    return true;
  }
  if (inv.isEval) {
    for (size_t j = l.program + 1; j < c.words.size(); ++j) {
      if (!c.words[j].substitutions.empty() || scriptRunsInput(c.words[j].text, depth + 1)) {
        return true;
      }
    }
  }
  return false;
}

bool scriptRunsInput(std::string_view script, int depth) {
  if (depth >= kMaxTextDepth) return true;
  if (readsScriptFromInput(script, depth)) return true;
  for (const ShellCommand& c : parseShellCommands(script)) {
    const auto words = wordTexts(c);
    const Located l = locateProgram(words);
    if (programFromInput(c, words, l, invocationAt(words, l, depth), depth)) return true;
  }
  return false;
}

bool runsArgumentsAsCode(const std::vector<std::string_view>& words, const Located& l,
                         const Invocation& inv) {
  if (!l.argumentsFromInput || !inv.runsCode) return false;
  if (inv.readsInput || (inv.code >= words.size() && inv.script >= words.size())) return true;
  if (l.replace.empty()) return false;
  for (size_t k : {inv.code, inv.script}) {
    if (k < words.size() && words[k].find(l.replace) != std::string_view::npos) return true;
  }
  return false;
}

bool segmentReadsInput(const std::vector<std::string_view>& words, int depth) {
  const Located l = locateProgram(words);
  if (l.textWord != Located::kNone) return textInvocation(l, depth).readsInput;
  if (l.shellArguments != Located::kNone)
    return shellInvocation(words, l.shellArguments).readsInput;
  if (l.interactiveShell) return true;
  const size_t i = l.program;
  if (i >= words.size()) return false;
  // The shell itself reading its input as a script: ". /dev/stdin".
  if (words[i] == "." || words[i] == "source") {
    return i + 1 < words.size() && namesInput(words[i + 1]);
  }
  const std::string_view name = programName(words[i]);
  if (l.argumentsFromInput) return runsArgumentsAsCode(words, l, invocationAt(words, l, depth));
  if (name == "at" || name == "batch") return invocationAt(words, l, depth).readsInput;
  return isShellName(name) && shellInvocation(words, i).readsInput;
}

bool readsScriptFromInput(std::string_view command, int depth) {
  // Simple commands end at pipes, lists, groups and substitutions; quotes end
  // them too, so a shell inside a quoted -c script is looked at on its own.
  std::string text(command);
  for (char& c : text) {
    if (std::string_view("|&;()`{}\n'\"").find(c) != std::string_view::npos) c = '\n';
  }
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string_view segment = std::string_view(text).substr(start, end - start);
    if (auto dollar = segment.rfind('$');
        dollar != std::string_view::npos && dollar + 1 == segment.size()) {
      segment.remove_suffix(1);  // the $ of a "$(" substitution
    }
    if (segmentReadsInput(base::splitFields(segment), depth)) return true;
    start = end + 1;
  }
  return false;
}
}  // namespace rizodiv::permissions::command_screen

namespace rizodiv::permissions {

bool shellReadsScriptFromInput(const std::string& command) {
  return command_screen::scriptRunsInput(command, 0);
}

}  // namespace rizodiv::permissions
