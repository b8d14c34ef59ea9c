// JSON in the exact byte form the program's peers produce and expect: compact,
// object keys in the object's own order (sorted for nlohmann::json, insertion
// order for nlohmann::ordered_json), strings escaped the same way, numbers in
// their shortest form. Nothing here throws.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

enum class JsonEscape {
  kHtml,  // '<', '>' and '&' as \u003c \u003e \u0026, safe to embed in a page
  kNone,  // '<', '>' and '&' as they are
};

// Compact text of `value`. Strings escape '"', '\\' and \b \f \n \r \t by
// name, other control characters and U+2028/U+2029 as \u00XX / \u2028
// (lower-case hex), and each invalid UTF-8 byte as \ufffd. Integers print as
// integers; floating-point numbers in their shortest round-trip form, without
// a fraction when whole ("3") and with an exponent below 1e-6 and from 1e21 on
// ("1e-7", "1e+21"). Binary values print as standard base64 strings. Fails for
// NaN and infinities, which JSON cannot hold.
Result<std::string> dumpJson(const nlohmann::json& value, JsonEscape escape = JsonEscape::kHtml);
// The same text appended to `out`, for callers that join many values into one
// text; after a failure `out` may end with part of the value.
Status dumpJsonTo(std::string& out, const nlohmann::json& value, JsonEscape escape = JsonEscape::kHtml);
// Re-indents compact JSON (as dumpJson writes it) with `indent` per level, one
// element per line, ": " after keys, empty objects and lists kept as {} and [].
std::string indentJson(std::string_view compact, std::string_view indent);
Result<std::string> dumpJson(const nlohmann::ordered_json& value,
                             JsonEscape escape = JsonEscape::kHtml);
// One string as dumpJson writes it, quotes included, appended to `out`: for a
// text written field by field whose bytes must equal a dumped value's.
void appendJsonString(std::string& out, std::string_view s, JsonEscape escape = JsonEscape::kHtml);

// Parses one JSON value (surrounding whitespace allowed). Invalid UTF-8 inside
// strings becomes U+FFFD, one per invalid byte, and so does an escaped lone
// UTF-16 surrogate ("\ud800"). Nesting deeper than 10000 is refused.
Result<nlohmann::json> parseJson(std::string_view text);
// As parseJson, and the value must be an object.
Result<nlohmann::json> parseJsonObject(std::string_view text);

// Lenient field readers for command objects: a missing field, a field of
// another type, or a value that is not an object gives the empty answer.
std::string jsonString(const nlohmann::json& object, std::string_view key);

// Strict readers for records decoded field by field: a missing value (nullptr) or
// null leaves `out` as it is and answers true; a value of another type answers
// false, and the caller refuses the whole record. Integers must be whole numbers
// that fit in 64 bits.
bool readJsonString(const nlohmann::json* value, std::string& out);
bool readJsonBool(const nlohmann::json* value, bool& out);
bool readJsonInt64(const nlohmann::json* value, int64_t& out);
// The same for the member `key` of `object`.
bool readJsonString(const nlohmann::json& object, std::string_view key, std::string& out);
bool readJsonBool(const nlohmann::json& object, std::string_view key, bool& out);
bool readJsonInt64(const nlohmann::json& object, std::string_view key, int64_t& out);
bool jsonBool(const nlohmann::json& object, std::string_view key);
// An integer, or a floating-point number that is whole and within range.
std::optional<int64_t> jsonInt64(const nlohmann::json& object, std::string_view key);
// The same test for a value itself.
std::optional<int64_t> jsonWholeNumber(const nlohmann::json& value);
// Any number, truncated toward zero and held to the int64 range (a larger value
// reads as the largest); NaN and anything but a number give nothing.
std::optional<int64_t> jsonTruncatedInt64(const nlohmann::json& object, std::string_view key);
// Any number.
std::optional<double> jsonDouble(const nlohmann::json& object, std::string_view key);

}  // namespace base
