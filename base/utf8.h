// UTF-8 text the way the rest of the program sees it: byte strings that are
// usually, but not always, valid UTF-8. Decoding follows one fixed rule
// everywhere: a byte that does not start a well-formed sequence (including
// surrogates, overlong forms and code points past U+10FFFF) is one invalid
// rune of one byte, so counts, cuts and repairs agree with each other and with
// the texts the service produces.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace base {

inline constexpr char32_t kReplacementRune = U'\uFFFD';
inline constexpr char32_t kMaxRune = U'\U0010FFFF';

struct DecodedRune {
  char32_t codepoint;
  // Bytes consumed: 1-4; 1 for an invalid byte, 0 only for empty input.
  size_t size;
};

// Decodes the first rune of `s`. Invalid input gives {U+FFFD, 1}; empty input
// gives {U+FFFD, 0}. A correctly encoded U+FFFD gives {U+FFFD, 3}.
DecodedRune decodeRune(std::string_view s);

bool isValidUtf8(std::string_view s);

// Replaces each invalid byte with U+FFFD; valid text is returned unchanged.
std::string repairUtf8(std::string_view s);

// Replaces each run of consecutive invalid bytes with one `replacement`.
std::string toValidUtf8(std::string_view s, std::string_view replacement);

// Number of runes, an invalid byte counting as one.
size_t countRunes(std::string_view s);

// The first `n` runes of `s` (all of it when it has fewer).
std::string_view cutRunes(std::string_view s, size_t n);

// The longest prefix of at most `maxBytes` bytes that does not end inside a
// multi-byte sequence: the cut never falls before a continuation byte
// (0x80-0xBF). Invalid text is cut by the same byte rule.
std::string_view cutBytesAtBoundary(std::string_view s, size_t maxBytes);

// Appends the UTF-8 form of `r`; surrogates and values past U+10FFFF are
// written as U+FFFD.
void appendRune(std::string& out, char32_t r);

// True for letters, marks, numbers, punctuation, symbols and the ASCII space
// (Unicode 15.0): the runes that quoting keeps as they are.
bool isPrintRune(char32_t r);

}  // namespace base
