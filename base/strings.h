// Small text operations the program shares: white space trimming and comparison
// ignoring case, with the same results as the service's own implementations.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

// Unicode white space: the ASCII controls \t to \r, the space, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool isSpaceRune(char32_t r);

// Removes leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view s);

// The words of `text`: the runs between Unicode white space, in order, none empty.
// Bytes that are not UTF-8 belong to the words they stand in.
std::vector<std::string_view> splitFields(std::string_view text);

char asciiLower(char c);
// `s` with A-Z lowered; every other byte as it is.
std::string asciiLower(std::string_view s);

// Form encoding of a query value: letters, digits and "-_.~" stay, a space becomes
// "+", every other byte "%XX" in upper-case hexadecimal.
std::string queryEscape(std::string_view value);
// `text` safe inside HTML text and quoted attribute values: & < > " ' escaped.
std::string htmlEscape(std::string_view text);
// Undoes "%XX" escapes; with `plusIsSpace` (form-encoded query values) "+" is a space
// too. Nothing when a "%" is not followed by two hexadecimal digits.
std::optional<std::string> percentDecode(std::string_view text, bool plusIsSpace = false);

// Equality under Unicode simple case folding, exact whenever one side is ASCII
// (names, keys and host names the program compares always have one such side).
// Two non-ASCII characters are equal only when they are the same character.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace base
