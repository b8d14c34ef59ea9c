#include "base/json.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "base/base64.h"
#include "base/go_format.h"
#include "base/utf8.h"

namespace base {
namespace {

using Json = nlohmann::json;

// Deeper nesting is refused when parsing, as the peers do.
constexpr size_t kMaxDepth = 10000;

constexpr std::string_view kHexDigits = "0123456789abcdef";

// Whether all eight bytes of `word` are copied as they are: ASCII from 0x20 on,
// none of them '"' or '\\' (nor '<', '>' or '&' when `html`). A byte is tested
// for a value v through `word ^ v` having a zero byte, which
// (x - 0x01..) & ~x & 0x80.. tells exactly for the word as a whole.
bool plainWord(uint64_t word, bool html) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighBits = 0x8080808080808080ULL;
  auto hasZeroByte = [](uint64_t x) { return ((x - kOnes) & ~x & kHighBits) != 0; };
  auto hasByte = [&](unsigned char v) { return hasZeroByte(word ^ (kOnes * v)); };
  if ((word & kHighBits) != 0) return false;
  // With no high bit set, a byte below 0x20 is the only one that borrows here.
  if (((word - kOnes * 0x20) & ~word & kHighBits) != 0) return false;
  if (hasByte('"') || hasByte('\\')) return false;
  return !html || !(hasByte('<') || hasByte('>') || hasByte('&'));
}

}  // namespace

void appendJsonString(std::string& out, std::string_view s, JsonEscape escape) {
  out += '"';
  size_t start = 0;  // first byte not yet copied
  size_t i = 0;
  auto flushTo = [&](size_t end) { out.append(s, start, end - start); };
  const bool forPage = escape == JsonEscape::kHtml;
  while (i < s.size()) {
    // Plain ASCII, most of a file's text and all of base64, is passed over eight
    // bytes at a time.
    for (uint64_t word; i + 8 <= s.size(); i += 8) {
      std::memcpy(&word, s.data() + i, sizeof word);
      if (!plainWord(word, forPage)) break;
    }
    if (i >= s.size()) break;
    const auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      const bool html = b == '<' || b == '>' || b == '&';
      if (b >= 0x20 && b != '"' && b != '\\' && !(html && escape == JsonEscape::kHtml)) {
        ++i;
        continue;
      }
      flushTo(i);
      switch (b) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          out += "\\u00";
          out += kHexDigits[b >> 4];
          out += kHexDigits[b & 0xF];
      }
      start = ++i;
      continue;
    }
    DecodedRune r = decodeRune(s.substr(i));
    if (r.size == 1 && r.codepoint == kReplacementRune) {
      flushTo(i);
      out += "\\ufffd";
      start = ++i;
      continue;
    }
    // Valid JSON, but they end a line in JavaScript source, so a page that
    // embeds the text would break.
    if (r.codepoint == 0x2028 || r.codepoint == 0x2029) {
      flushTo(i);
      out += r.codepoint == 0x2028 ? "\\u2028" : "\\u2029";
      i += r.size;
      start = i;
      continue;
    }
    i += r.size;
  }
  flushTo(s.size());
  out += '"';
}

namespace {

Status appendJsonFloat(std::string& out, double f) {
  if (!std::isfinite(f)) return fail("json: unsupported value: " + formatFloat(f, 'g', -1));
  const double a = std::fabs(f);
  const char format = (a != 0 && (a < 1e-6 || a >= 1e21)) ? 'e' : 'f';
  std::string text = formatFloat(f, format, -1);
  if (format == 'e') {
    // One-digit negative exponents lose their padding: 1e-07 -> 1e-7.
    const size_t n = text.size();
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      text.erase(n - 2, 1);
    }
  }
  out += text;
  return {};
}

template <class J>
Status appendScalar(std::string& out, const J& value, JsonEscape escape) {
  using Type = nlohmann::detail::value_t;
  switch (value.type()) {
    case Type::null:
      out += "null";
      return {};
    case Type::boolean:
      out += value.template get<bool>() ? "true" : "false";
      return {};
    case Type::number_integer:
      out += std::to_string(value.template get<typename J::number_integer_t>());
      return {};
    case Type::number_unsigned:
      out += std::to_string(value.template get<typename J::number_unsigned_t>());
      return {};
    case Type::number_float:
      return appendJsonFloat(out, value.template get<typename J::number_float_t>());
    case Type::string:
      appendJsonString(out, value.template get_ref<const typename J::string_t&>(), escape);
      return {};
    case Type::binary: {
      const auto& bytes = value.get_binary();
      out += '"';
      out += base64Encode(std::string(bytes.begin(), bytes.end()));
      out += '"';
      return {};
    }
    case Type::array:
    case Type::object:
    case Type::discarded:
      break;
  }
  return fail("json: unsupported value: discarded");
}

// Walks the value with an explicit stack rather than recursion, so no nesting
// depth can exhaust the thread's stack.
template <class J>
Status appendJson(std::string& out, const J& root, JsonEscape escape) {
  struct Frame {
    const J* container;
    typename J::const_iterator next;
  };
  std::vector<Frame> stack;
  const J* pending = &root;
  while (true) {
    if (pending != nullptr) {
      if (pending->is_structured()) {
        out += pending->is_object() ? '{' : '[';
        stack.push_back({pending, pending->cbegin()});
      } else if (Status s = appendScalar(out, *pending, escape); !s) {
        return s;
      }
      pending = nullptr;
    }
    if (stack.empty()) return {};
    Frame& top = stack.back();
    const bool isObject = top.container->is_object();
    if (top.next == top.container->cend()) {
      out += isObject ? '}' : ']';
      stack.pop_back();
      continue;
    }
    if (top.next != top.container->cbegin()) out += ',';
    if (isObject) {
      appendJsonString(out, top.next.key(), escape);
      out += ':';
    }
    pending = &*top.next;
    ++top.next;
  }
}

template <class J>
Result<std::string> dump(const J& value, JsonEscape escape) {
  std::string out;
  if (Status s = appendJson(out, value, escape); !s) return std::unexpected(s.error());
  return out;
}

bool hexValueAt(std::string_view text, size_t pos, unsigned& value) {
  if (pos + 4 > text.size()) return false;
  value = 0;
  for (size_t i = pos; i < pos + 4; ++i) {
    const char c = text[i];
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    value = value * 16 + digit;
  }
  return true;
}

struct PreparedText {
  size_t depth = 0;
  // Set when the text had to change.
  std::optional<std::string> rewritten;
};

// One pass before parsing. It measures the nesting of arrays and objects (the
// parser would accept any depth), and rewrites each "\uD800"-style escape of a
// lone UTF-16 surrogate as "\ufffd": browsers send those for strings cut in
// the middle of a character, the peers read them as U+FFFD, and the parser
// would refuse the whole text. The rewrite keeps every offset.
PreparedText prepare(std::string_view text) {
  PreparedText p;
  size_t depth = 0;
  size_t copied = 0;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (!inString) {
      if (c == '"') {
        inString = true;
      } else if (c == '[' || c == '{') {
        p.depth = std::max(p.depth, ++depth);
      } else if ((c == ']' || c == '}') && depth > 0) {
        --depth;
      }
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\') continue;
    unsigned unit, next;
    if (i + 1 < text.size() && text[i + 1] == 'u' && hexValueAt(text, i + 2, unit) &&
        unit >= 0xD800 && unit <= 0xDFFF) {
      const bool paired = unit < 0xDC00 && text.substr(i + 6, 2) == "\\u" &&
                          hexValueAt(text, i + 8, next) && next >= 0xDC00 && next <= 0xDFFF;
      if (paired) {
        i += 11;
        continue;
      }
      if (!p.rewritten) p.rewritten.emplace();
      p.rewritten->append(text, copied, i - copied);
      *p.rewritten += "\\ufffd";
      copied = i + 6;
      i += 5;
      continue;
    }
    ++i;  // the escaped character
  }
  if (p.rewritten) p.rewritten->append(text.substr(copied));
  return p;
}

// The character that byte `pos` belongs to, in single quotes, escaped as in a
// Go literal. The parser may stop on any byte of a multi-byte character.
std::string quoteCharAt(std::string_view text, size_t pos) {
  for (size_t back = 1; back <= 3 && back <= pos; ++back) {
    if (decodeRune(text.substr(pos - back)).size > back) {
      pos -= back;
      break;
    }
  }
  const std::string_view c = text.substr(pos, decodeRune(text.substr(pos)).size);
  if (c == "'") return R"('\'')";
  if (c == "\"") return R"('"')";
  const std::string quoted = goQuote(c);
  return "'" + quoted.substr(1, quoted.size() - 2) + "'";
}

const Json* field(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

Result<std::string> dumpJson(const nlohmann::json& value, JsonEscape escape) {
  return dump(value, escape);
}

Status dumpJsonTo(std::string& out, const nlohmann::json& value, JsonEscape escape) {
  return appendJson(out, value, escape);
}

Result<std::string> dumpJson(const nlohmann::ordered_json& value, JsonEscape escape) {
  return dump(value, escape);
}

Result<Json> parseJson(std::string_view text) {
  std::string repaired;
  const bool valid = isValidUtf8(text);
  if (!valid) {
    repaired = repairUtf8(text);
    text = repaired;
  }
  PreparedText prepared = prepare(text);
  if (prepared.depth > kMaxDepth) return fail("json: exceeded max depth");
  if (prepared.rewritten) text = *prepared.rewritten;
  try {
    return Json::parse(text);
  } catch (const Json::parse_error& e) {
    // e.byte counts from 1 and points at the byte that stopped the parser.
    if (e.byte == 0 || e.byte > text.size()) return fail("unexpected end of JSON input");
    std::string message = "invalid character " + quoteCharAt(text, e.byte - 1) + " in JSON";
    // After a repair the offsets no longer match the caller's text.
    if (valid) message += " at offset " + std::to_string(e.byte - 1);
    return fail(std::move(message));
  } catch (const Json::out_of_range&) {
    return fail("JSON number out of range");  // e.g. 1e400
  } catch (const Json::exception& e) {
    return fail(std::string("invalid JSON: ") + e.what());
  }
}

Result<Json> parseJsonObject(std::string_view text) {
  Result<Json> value = parseJson(text);
  if (!value) return value;
  if (!value->is_object()) return fail("JSON value is not an object");
  return value;
}

std::string jsonString(const Json& object, std::string_view key) {
  const Json* v = field(object, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : std::string();
}

bool jsonBool(const Json& object, std::string_view key) {
  const Json* v = field(object, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

std::optional<int64_t> jsonInt64(const Json& object, std::string_view key) {
  const Json* v = field(object, key);
  if (v == nullptr) return std::nullopt;
  return jsonWholeNumber(*v);
}

std::optional<int64_t> jsonWholeNumber(const Json& v) {
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    // 2^63 itself is out of range; every double below it converts exactly.
    if (std::trunc(d) != d || d < -9223372036854775808.0 || d >= 9223372036854775808.0) {
      return std::nullopt;
    }
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

std::optional<int64_t> jsonTruncatedInt64(const Json& object, std::string_view key) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  const Json* v = field(object, key);
  if (v == nullptr) return std::nullopt;
  // Unsigned first: nlohmann counts an unsigned value as an integer too.
  if (v->is_number_unsigned())
    return static_cast<int64_t>(std::min<uint64_t>(v->get<uint64_t>(), kMax));
  if (v->is_number_integer()) return v->get<int64_t>();
  if (!v->is_number_float()) return std::nullopt;
  const double d = std::trunc(v->get<double>());
  if (std::isnan(d)) return std::nullopt;
  if (d >= 9223372036854775808.0) return kMax;
  if (d < -9223372036854775808.0) return kMin;
  return static_cast<int64_t>(d);
}

std::optional<double> jsonDouble(const Json& object, std::string_view key) {
  const Json* v = field(object, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return v->get<double>();
}

std::string indentJson(std::string_view compact, std::string_view indent) {
  std::string out;
  out.reserve(compact.size() * 2);
  int depth = 0;
  bool inString = false;
  auto newline = [&](int level) {
    out += '\n';
    for (int i = 0; i < level; ++i) out += indent;
  };
  for (size_t i = 0; i < compact.size(); ++i) {
    char c = compact[i];
    if (inString) {
      out += c;
      if (c == '\\' && i + 1 < compact.size()) {
        out += compact[++i];
      } else if (c == '"') {
        inString = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        if (i + 1 < compact.size() && (compact[i + 1] == '}' || compact[i + 1] == ']')) {
          out += compact[++i];  // an empty object or list stays on its line
        } else {
          newline(++depth);
        }
        break;
      case '}':
      case ']':
        newline(--depth);
        out += c;
        break;
      case ',':
        out += c;
        newline(depth);
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {

const nlohmann::json* member(const nlohmann::json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &*it;
}

}  // namespace

bool readJsonString(const nlohmann::json* value, std::string& out) {
  if (value == nullptr || value->is_null()) return true;
  if (!value->is_string()) return false;
  out = value->get<std::string>();
  return true;
}

bool readJsonBool(const nlohmann::json* value, bool& out) {
  if (value == nullptr || value->is_null()) return true;
  if (!value->is_boolean()) return false;
  out = value->get<bool>();
  return true;
}

bool readJsonInt64(const nlohmann::json* value, int64_t& out) {
  if (value == nullptr || value->is_null()) return true;
  if (!value->is_number_integer()) return false;
  if (value->is_number_unsigned() &&
      value->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return false;
  }
  out = value->get<int64_t>();
  return true;
}

bool readJsonString(const nlohmann::json& object, std::string_view key, std::string& out) {
  return readJsonString(member(object, key), out);
}

bool readJsonBool(const nlohmann::json& object, std::string_view key, bool& out) {
  return readJsonBool(member(object, key), out);
}

bool readJsonInt64(const nlohmann::json& object, std::string_view key, int64_t& out) {
  return readJsonInt64(member(object, key), out);
}

}  // namespace base
