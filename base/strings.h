// Small text operations the program shares: white space trimming and comparison
// ignoring case, with the same results as the service's own implementations.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace base {

// Removes leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view s);

char asciiLower(char c);

// Form encoding of a query value: letters, digits and "-_.~" stay, a space becomes
// "+", every other byte "%XX" in upper-case hexadecimal.
std::string queryEscape(std::string_view value);
// Undoes "%XX" escapes; with `plusIsSpace` (form-encoded query values) "+" is a space
// too. Nothing when a "%" is not followed by two hexadecimal digits.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace = false);

// Equality under Unicode simple case folding, exact whenever one side is ASCII
// (names, keys and host names the program compares always have one such side).
// Two non-ASCII characters are equal only when they are the same character.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace base
