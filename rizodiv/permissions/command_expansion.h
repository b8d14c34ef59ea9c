// What the shell puts in for a word before it runs anything, as far as that is
// known before: the request's own variables, ~ and $HOME in their forms.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rizodiv/permissions/command_filter.h"

namespace rizodiv::permissions::command_screen {

// `text` with the request's own values put in, as substituteVariables does; none
// when that is more than `limit` bytes, or nests deeper than the screen reads.
std::optional<std::string> substituteWithin(std::string_view text, const ShellVariables& variables,
                                            size_t limit);

// `text` holds one of the shell's pattern characters.
inline bool hasWildcard(std::string_view text) {
  return text.find_first_of("*?[") != std::string_view::npos;
}

// `rest` under `dir`, in its clean form.
std::string joinClean(const std::string& dir, std::string_view rest);

// What bash gives for ${NAME<op>} of a set variable holding `value`, `op` being
// all between the name and the closing brace: the defaults (-, =, ?, + with or
// without the colon), the prefix and suffix removals (#, ##, %, %%), the
// replacements (/, //, /#, /%), the substrings (:off, :off:len), the case
// changes (^, ^^, ",", ",,"), and [0], [@], [*] of a plain variable. `word`
// expands an operator's word as bash does. None when it cannot be evaluated
// here (another operator, arithmetic, a pattern too costly to try on a long
// value, a result over `limit` bytes: then `tooLarge` is set).
std::optional<std::string> evaluateParameter(
    const std::string& value, std::string_view op,
    const std::function<std::optional<std::string>(std::string_view)>& word, size_t limit,
    bool* tooLarge = nullptr);

// The variables whose values are known before a command runs: HOME, and PWD
// and OLDPWD as the cds before the command leave them (empty: not known).
struct KnownValues {
  std::string home;
  std::string pwd = {};
  std::optional<std::string> oldpwd = {};
};

// How many words one word's brace expansion may make before the screen stops.
constexpr size_t kMaxBraceWords = 256;

// The words bash makes of `word` before globbing: brace expansion ({a,b},
// {1..3}), the tilde forms (~, ~+, ~-, ~login) and every parameter form of a
// known variable (HOME, PWD, OLDPWD). Other variables stay as written. None
// when a known variable's form cannot be evaluated, OLDPWD is not known, or
// the braces make more than kMaxBraceWords words (or stand in a word of over
// 4 KiB): then the word may be anything, a home included.
std::optional<std::vector<std::string>> expandWordAsBash(std::string_view word,
                                                         const KnownValues& known);

// `word` with what the shell puts in for it before running anything, where that
// is known here: "~" and "~login" at its start (the login's home in the password
// database), "~+" (the working folder `pwd`, when given), and $HOME in every
// form whose value is HOME's own or the word given with it ("${HOME:?}",
// "${HOME:-x}", "${HOME:+x}", ...). Other text stays as written.
std::string expandKnownParameters(std::string_view word, const std::string& home,
                                  const std::string& pwd = {}, bool tilde = true);

}  // namespace rizodiv::permissions::command_screen
