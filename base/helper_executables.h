// The helper executables installed beside the program. Each is one of the
// program's own child modes built on its own, taking the same arguments, and
// where one is missing the program starts itself in that mode instead. A
// release carries the program alone, so an update takes the replaced version's
// helpers away rather than leave them to a program of another version (and a
// rollback puts them back). A new helper executable is one more line here.
#pragma once

#include <string_view>

namespace base {

inline constexpr std::string_view kHelperExecutables[] = {
    "nimbrook-shell-supervisor",
    "nimbrook-pdf-text",
};

}  // namespace base
