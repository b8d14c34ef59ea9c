// How the programs a command runs read their options, in getopt's terms: the
// screen reads a program's words as that program will, so an option spelled
// joined, clustered or abbreviated means to it what it means to the program.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

namespace rizodiv::permissions::command_screen {

// How a program reads its options, in getopt's terms. `shortOptions` is getopt's
// option string: a colon after a letter that takes a value, two when the value
// may only be joined to it. `longOptions` lists long names, space-separated, each
// followed by "=x" when it is the long form of -x, then ":" when it takes a value
// (":2", ":3" for several words, as bwrap's binds) or "?" when a value may only
// follow "=". Only what the screen needs is listed: an option not listed is read
// as taking no value. `lastOptions` end the options: the next word is the
// command (xterm -e, gnome-terminal -x). With `xToolkit`, options are whole words
// after one dash or a plus ("-geometry", "+sb") named in `longOptions`, and one it
// does not name takes a value, as the X toolkit's programs refuse an option they
// do not know.
struct OptionSyntax {
  std::string_view shortOptions = {};
  std::string_view longOptions = {};
  std::string_view lastOptions = {};
  bool xToolkit = false;
};

// One option as the program reads it.
struct ReadOption {
  // The short letter, or the long name of an option that has none.
  std::string_view name = {};
  std::string_view value = {};
  // The word that holds the option, and the word that holds its value when it
  // is not joined to it.
  size_t word = std::string_view::npos;
  size_t valueWord = std::string_view::npos;
};

struct LongSpec {
  std::string_view name = {};
  std::string_view letter = {};
  int values = 0;
  bool joinedOnly = false;
};

// The long option `name` abbreviates as getopt_long reads it: the listed name it
// equals, else the first listed name it begins (where several do, the program
// refuses the word and runs nothing, so any reading of it is safe).
std::optional<LongSpec> findLongOption(std::string_view list, std::string_view name,
                                       bool exact = false);

// 0 when the short option takes no value, 1 when it takes one, 2 when only a
// joined one.
int shortValueKind(std::string_view options, char letter);

// `name` is one of the space-separated names of `list`.
bool listed(std::string_view list, std::string_view name);

// Reads the options of a program that parses them as getopt_long does, from
// words[from]: clusters of short options ("-dw0"), values joined ("-w0",
// "--wrap=0") or in the next word, and long options by any abbreviation
// ("--de" for --decode). "--" ends the options. Without `operands` it stops at
// the first operand and returns its index; with it, it collects every operand
// and reads on, as GNU tools take options after their operands. A last option
// ends the reading either way.
template <class OnOption>
size_t readOptions(const std::vector<std::string_view>& words, size_t from,
                   const OptionSyntax& syntax, OnOption&& onOption,
                   std::vector<size_t>* operands = nullptr) {
  size_t i = from;
  while (i < words.size()) {
    const std::string_view w = words[i];
    if (w == "--") {
      ++i;
      if (!operands) return i;
      for (; i < words.size(); ++i) operands->push_back(i);
      return i;
    }
    if (w.size() < 2 || (w[0] != '-' && !(syntax.xToolkit && w[0] == '+'))) {
      if (!operands) return i;
      operands->push_back(i++);
      continue;
    }
    const size_t at = i++;
    if (syntax.xToolkit && (w[0] == '+' || w[1] != '-')) {
      const std::string_view name = w.substr(1);
      const std::optional<LongSpec> spec = findLongOption(syntax.longOptions, name, true);
      ReadOption o{.name = name, .word = at};
      if (w[0] == '-' && (!spec || spec->values > 0) && i < words.size()) {
        o.valueWord = i;
        o.value = words[i++];
      }
      onOption(o);
      if (listed(syntax.lastOptions, o.name)) return i;
      continue;
    }
    if (w[1] == '-') {
      const size_t eq = w.find('=');
      const std::string_view name = w.substr(2, eq == std::string_view::npos ? eq : eq - 2);
      const std::optional<LongSpec> spec = findLongOption(syntax.longOptions, name);
      ReadOption o{.name = spec ? (spec->letter.empty() ? spec->name : spec->letter) : name,
                   .word = at};
      if (eq != std::string_view::npos) {
        o.value = w.substr(eq + 1);
      } else if (spec && !spec->joinedOnly) {
        for (int k = 0; k < spec->values && i < words.size(); ++k) {
          o.valueWord = i;
          o.value = words[i++];
        }
      }
      onOption(o);
      if (listed(syntax.lastOptions, o.name)) return i;
      continue;
    }
    bool last = false;
    for (size_t k = 1; k < w.size(); ++k) {
      const int kind = shortValueKind(syntax.shortOptions, w[k]);
      ReadOption o{.name = w.substr(k, 1), .word = at};
      if (kind > 0 && k + 1 < w.size()) {
        o.value = w.substr(k + 1);
        k = w.size();
      } else if (kind == 1 && i < words.size()) {
        o.valueWord = i;
        o.value = words[i++];
      }
      onOption(o);
      last = last || listed(syntax.lastOptions, o.name);
    }
    if (last) return i;
  }
  return i;
}

}  // namespace rizodiv::permissions::command_screen
