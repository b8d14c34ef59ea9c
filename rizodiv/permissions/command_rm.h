// rm told to delete the root or a home, however its operands spell it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "rizodiv/permissions/command_screen.h"

namespace rizodiv::permissions::command_screen {

// rm told to delete recursively and by force, with an operand that names the
// root, /home, the home, the home of a "~login" or of any login, or everything
// in one of them, however it is spelled: "${HOME:?}", "/usr/..", a relative word
// from `folder`, where rm runs. rm itself refuses an operand whose last name is "." or "..".
bool deletesRootOrHome(const std::vector<std::string_view>& words, size_t program,
                       const std::string& folder, const Screen& s);

}  // namespace rizodiv::permissions::command_screen
