// Small text operations the program shares: white space trimming and comparison
// ignoring case, with the same results as the service's own implementations.
#pragma once

#include <string_view>

namespace base {

// Removes leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view s);

char asciiLower(char c);

// Equality under Unicode simple case folding, exact whenever one side is ASCII
// (names, keys and host names the program compares always have one such side).
// Two non-ASCII characters are equal only when they are the same character.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace base
