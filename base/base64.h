// Base64 in the standard and URL-safe alphabets, with and without '=' padding.
// Decoding is strict: only the alphabet, padding exactly where it belongs and
// zero bits after the last full byte are accepted, so one value has one
// encoding. Errors read "illegal base64 data at input byte N", N counting from 0.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

// Standard alphabet (+ /) with padding.
std::string base64Encode(std::string_view data);
// The same text added to the end of `out`, which is not reallocated when it
// already has room for it.
void appendBase64(std::string& out, std::string_view data);
// The length of base64Encode's text for `n` bytes.
size_t base64EncodedSize(size_t n);
// URL alphabet (- _) with padding.
std::string base64UrlEncode(std::string_view data);
// URL alphabet without padding.
std::string base64RawUrlEncode(std::string_view data);

// Decoders for the four forms. Carriage returns and line feeds anywhere in the
// input are skipped (wrapped text decodes); every other character outside the
// form's alphabet, including spaces, is an error.
Result<std::string> base64Decode(std::string_view text);
Result<std::string> base64UrlDecode(std::string_view text);
Result<std::string> base64RawUrlDecode(std::string_view text);
Result<std::string> base64RawStdDecode(std::string_view text);

}  // namespace base
