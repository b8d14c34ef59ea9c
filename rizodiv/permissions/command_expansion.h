// What the shell puts in for a word before it runs anything, as far as that is
// known before: the request's own variables, ~ and $HOME in their forms.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "rizodiv/permissions/command_filter.h"

namespace rizodiv::permissions::command_screen {

// `text` with the request's own values put in, as substituteVariables does; none
// when that is more than `limit` bytes, or nests deeper than the screen reads.
std::optional<std::string> substituteWithin(std::string_view text, const ShellVariables& variables,
                                            size_t limit);

// `rest` under `dir`, in its clean form.
std::string joinClean(const std::string& dir, std::string_view rest);

// `word` with what the shell puts in for it before running anything, where that
// is known here: "~" and "~login" at its start (the login's home in the password
// database), "~+" (the working folder `pwd`, when given), and $HOME in every
// form whose value is HOME's own or the word given with it ("${HOME:?}",
// "${HOME:-x}", "${HOME:+x}", ...). Other text stays as written.
std::string expandKnownParameters(std::string_view word, const std::string& home,
                                  const std::string& pwd = {}, bool tilde = true);

}  // namespace rizodiv::permissions::command_screen
