// rm told to delete the root or a home, however its operands spell it, and the
// programs that delete what they are given or find: xargs feeding rm, find's
// -exec and -delete.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "rizodiv/permissions/command_screen.h"

namespace rizodiv::permissions::command_screen {

// rm told to delete recursively and by force, with an operand that names the
// root, /home, the home, the home of a "~login" or of any login, or everything
// in one of them, once bash has expanded it: braces, tildes, every parameter
// form of HOME, PWD (`folder`, where rm runs) and OLDPWD (`oldpwd`, none when not
// known), and globs against the disk. An operand that uses one of those in a
// form that cannot be evaluated here counts as one that does. rm itself
// refuses an operand whose last name is "." or "..".
bool deletesRootOrHome(const std::vector<std::string_view>& words, size_t program,
                       const std::string& folder, const Screen& s,
                       const std::optional<std::string>& oldpwd = std::nullopt);

// The simple command `commands[i]` (starting in `starts[i]`) deletes the root or
// a home: rm by itself or behind the programs that run it, rm given its
// operands by xargs from a command whose output is known (echo, printf, pwd,
// find, realpath, readlink), or find running rm on what it finds (-exec,
// -execdir, -ok, -okdir) or deleting it, with no test before the action.
bool commandDeletesRootOrHome(const std::vector<ShellCommand>& commands, size_t i,
                              const std::vector<std::string>& starts, const Screen& s);

}  // namespace rizodiv::permissions::command_screen
