#include "base/go_format.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

#include "base/utf8.h"

namespace base {
namespace {

constexpr std::string_view kLowerDigits = "0123456789abcdefx";
constexpr std::string_view kUpperDigits = "0123456789ABCDEFX";
constexpr std::string_view kNilText = "<nil>";
// Widths and precisions above this are treated as malformed rather than
// allocated.
constexpr int kMaxWidth = 1'000'000;

// ---------------------------------------------------------------------------
// Quoting

bool canBackquote(std::string_view s) {
  while (!s.empty()) {
    DecodedRune r = decodeRune(s);
    s.remove_prefix(r.size);
    if (r.size > 1) {
      if (r.codepoint == 0xFEFF) return false;  // invisible, so never left bare
      continue;
    }
    if (r.codepoint == kReplacementRune) return false;
    if ((r.codepoint < ' ' && r.codepoint != '\t') || r.codepoint == '`' || r.codepoint == 0x7F) {
      return false;
    }
  }
  return true;
}

void appendHex(std::string& out, uint32_t v, int digits) {
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4)
    out += kLowerDigits[(v >> shift) & 0xF];
}

void appendEscapedRune(std::string& out, char32_t r, char quote, bool asciiOnly) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out += '\\';
    appendRune(out, r);
    return;
  }
  if (asciiOnly ? (r < 0x80 && isPrintRune(r)) : isPrintRune(r)) {
    appendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    appendHex(out, r, 2);
    return;
  }
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacementRune;
  if (r < 0x10000) {
    out += "\\u";
    appendHex(out, r, 4);
  } else {
    out += "\\U";
    appendHex(out, r, 8);
  }
}

std::string quoteWith(std::string_view s, char quote, bool asciiOnly) {
  std::string out;
  out.reserve(s.size() + 2);
  out += quote;
  while (!s.empty()) {
    DecodedRune r = decodeRune(s);
    if (r.size == 1 && r.codepoint == kReplacementRune) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[0]), 2);
    } else {
      appendEscapedRune(out, r.codepoint, quote, asciiOnly);
    }
    s.remove_prefix(r.size);
  }
  out += quote;
  return out;
}

std::string quoteRune(char32_t r, bool asciiOnly) {
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kReplacementRune;
  std::string out = "'";
  appendEscapedRune(out, r, '\'', asciiOnly);
  out += '\'';
  return out;
}

// ---------------------------------------------------------------------------
// Floating point

// A decimal ±0.d1d2...dn × 10^dp with no trailing zero digits; zero has no
// digits and dp 0.
struct Decimal {
  std::string digits;
  int dp = 0;
};

// Reads the digits and exponent of a to_chars scientific form "d.ddde±XX".
Decimal parseScientific(std::string_view text) {
  Decimal d;
  size_t e = text.find('e');
  for (char c : text.substr(0, e)) {
    if (c != '.') d.digits += c;
  }
  int exp = 0;
  std::from_chars(text.data() + e + 2, text.data() + text.size(), exp);
  if (text[e + 1] == '-') exp = -exp;
  while (!d.digits.empty() && d.digits.back() == '0') d.digits.pop_back();
  d.dp = d.digits.empty() ? 0 : exp + 1;
  return d;
}

// The fewest digits that read back as `v` (positive, finite) at `bitSize`.
Decimal shortestDigits(double v, int bitSize) {
  char buf[64];
  std::to_chars_result r =
      bitSize == 32 ? std::to_chars(buf, buf + sizeof buf, static_cast<float>(v),
                                    std::chars_format::scientific)
                    : std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  return parseScientific(std::string_view(buf, r.ptr - buf));
}

// `v` (positive, finite) rounded to `count` significant digits, ties to even.
Decimal roundedDigits(double v, int count) {
  std::string buf(static_cast<size_t>(count) + 32, '\0');
  std::to_chars_result r = std::to_chars(buf.data(), buf.data() + buf.size(), v,
                                         std::chars_format::scientific, count - 1);
  return parseScientific(std::string_view(buf.data(), r.ptr - buf.data()));
}

void appendExponentForm(std::string& out, const Decimal& d, int prec, char expChar) {
  out += d.digits.empty() ? '0' : d.digits[0];
  if (prec > 0) {
    out += '.';
    const int have = static_cast<int>(d.digits.size());
    int i = 1;
    for (; i < std::min(have, prec + 1); ++i) out += d.digits[i];
    for (; i <= prec; ++i) out += '0';
  }
  out += expChar;
  int exp = d.digits.empty() ? 0 : d.dp - 1;
  out += exp < 0 ? '-' : '+';
  exp = std::abs(exp);
  if (exp < 10) out += '0';
  out += std::to_string(exp);
}

void appendFixedForm(std::string& out, const Decimal& d, int prec) {
  const int nd = static_cast<int>(d.digits.size());
  if (d.dp > 0) {
    const int m = std::min(nd, d.dp);
    out.append(d.digits, 0, m);
    out.append(d.dp - m, '0');
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; ++i) {
      const int j = d.dp + i - 1;
      out += (j >= 0 && j < nd) ? d.digits[j] : '0';
    }
  }
}

// ---------------------------------------------------------------------------
// The formatter

struct Flags {
  bool plus = false;
  bool minus = false;
  bool sharp = false;
  bool space = false;
  bool zero = false;
  // %#v asks for the value as a source literal; '#' then means that and
  // nothing else.
  bool sharpV = false;
  bool widPresent = false;
  bool precPresent = false;
  int wid = 0;
  int prec = 0;
};

class Printer {
 public:
  explicit Printer(bool wrapErrors) : wrapErrors_(wrapErrors) {}

  void doPrintf(std::string_view format, std::span<const FormatArg> args);
  std::string& text() { return buf_; }
  // Index of the first argument printed by %w, if any.
  const std::optional<size_t>& firstWrapped() const { return firstWrapped_; }

 private:
  void writePadding(int n);
  void pad(std::string_view s);
  // Strings are padded with spaces even when the 0 flag is given.
  void padText(std::string_view s);

  void fmtInteger(uint64_t u, int base, bool isSigned, char32_t verb, std::string_view digits);
  void fmtUnicode(uint64_t u);
  void fmtFloat(double v, int size, char verb, int prec);
  void fmtS(std::string_view s);
  void fmtSx(std::string_view s, std::string_view digits);
  void fmtQ(std::string_view s);
  std::string_view truncate(std::string_view s) const;

  void printArg(const FormatArg& arg, char32_t verb);
  void printInteger(uint64_t v, bool isSigned, char32_t verb);
  void printFloat(double v, int size, char32_t verb);
  void printString(std::string_view s, char32_t verb);
  void printError(const Error& e, char32_t verb);
  void printList(const std::vector<std::string>& list, char32_t verb);
  void badVerb(char32_t verb);

  std::string buf_;
  Flags f_;
  // The argument being printed; badVerb names its type and value.
  const FormatArg* arg_ = nullptr;
  bool erroring_ = false;
  bool wrapErrors_;
  std::optional<size_t> firstWrapped_;
};

void Printer::writePadding(int n) {
  if (n <= 0) return;
  buf_.append(static_cast<size_t>(n), f_.zero && !f_.minus ? '0' : ' ');
}

void Printer::pad(std::string_view s) {
  if (!f_.widPresent || f_.wid == 0) {
    buf_ += s;
    return;
  }
  const int width = f_.wid - static_cast<int>(countRunes(s));
  if (!f_.minus) {
    writePadding(width);
    buf_ += s;
  } else {
    buf_ += s;
    writePadding(width);
  }
}

void Printer::padText(std::string_view s) {
  const bool oldZero = f_.zero;
  f_.zero = false;
  pad(s);
  f_.zero = oldZero;
}

void Printer::fmtInteger(uint64_t u, int base, bool isSigned, char32_t verb,
                         std::string_view digits) {
  const bool negative = isSigned && static_cast<int64_t>(u) < 0;
  if (negative) u = -u;

  // Two ways to ask for leading zeros: %.3d or %03d. With both, the 0 flag is
  // ignored and the padding is spaces.
  int prec = 0;
  if (f_.precPresent) {
    prec = f_.prec;
    if (prec == 0 && u == 0) {
      const bool oldZero = f_.zero;
      f_.zero = false;
      writePadding(f_.wid);
      f_.zero = oldZero;
      return;
    }
  } else if (f_.zero && !f_.minus && f_.widPresent) {
    prec = f_.wid;
    if (negative || f_.plus || f_.space) --prec;  // room for the sign
  }

  std::string rev;  // built right to left
  do {
    rev += digits[u % base];
    u /= base;
  } while (u != 0);
  while (static_cast<int>(rev.size()) < prec) rev += '0';

  if (f_.sharp) {
    if (base == 2) {
      rev += "b0";
    } else if (base == 8 && rev.back() != '0') {
      rev += '0';
    } else if (base == 16) {
      rev += digits[16];
      rev += '0';
    }
  }
  if (verb == 'O') rev += "o0";
  if (negative) {
    rev += '-';
  } else if (f_.plus) {
    rev += '+';
  } else if (f_.space) {
    rev += ' ';
  }
  std::reverse(rev.begin(), rev.end());

  // Zero padding, if any, was done above as precision.
  const bool oldZero = f_.zero;
  f_.zero = false;
  pad(rev);
  f_.zero = oldZero;
}

void Printer::fmtUnicode(uint64_t u) {
  int prec = 4;
  if (f_.precPresent && f_.prec > 4) prec = f_.prec;
  std::string hex;
  for (uint64_t rest = u;; rest >>= 4) {
    hex += kUpperDigits[rest & 0xF];
    if (rest < 16) break;
  }
  while (static_cast<int>(hex.size()) < prec) hex += '0';
  std::reverse(hex.begin(), hex.end());
  std::string out = "U+" + hex;
  // %#U adds the character itself when it is printable: U+0041 'A'.
  if (f_.sharp && u <= kMaxRune && isPrintRune(static_cast<char32_t>(u))) {
    out += " '";
    appendRune(out, static_cast<char32_t>(u));
    out += '\'';
  }
  const bool oldZero = f_.zero;
  f_.zero = false;
  pad(out);
  f_.zero = oldZero;
}

void Printer::fmtFloat(double v, int size, char verb, int prec) {
  if (f_.precPresent) prec = f_.prec;
  std::string num = formatFloat(v, verb, prec, size);
  if (num[0] != '-' && num[0] != '+') num.insert(num.begin(), '+');
  if (f_.space && num[0] == '+' && !f_.plus) num[0] = ' ';

  // Infinities and NaN are not numbers to pad with zeros, and NaN has no sign
  // unless one was asked for.
  if (num[1] == 'I' || num[1] == 'N') {
    const bool oldZero = f_.zero;
    f_.zero = false;
    if (num[1] == 'N' && !f_.space && !f_.plus) num.erase(0, 1);
    pad(num);
    f_.zero = oldZero;
    return;
  }

  // '#': always a decimal point, and for %g the trailing zeros are kept.
  if (f_.sharp) {
    int digits = 0;
    if (verb == 'g' || verb == 'G') digits = prec == -1 ? 6 : prec;
    std::string tail;
    bool hasPoint = false;
    bool sawNonzero = false;
    for (size_t i = 1; i < num.size(); ++i) {
      const char c = num[i];
      if (c == '.') {
        hasPoint = true;
      } else if (c == 'e' || c == 'E') {
        tail = num.substr(i);
        num.resize(i);
        break;
      } else {
        if (c != '0') sawNonzero = true;
        if (sawNonzero) --digits;
      }
    }
    if (!hasPoint) {
      if (num.size() == 2 && num[1] == '0') --digits;  // a lone 0 counts once
      num += '.';
    }
    if (digits > 0) num.append(static_cast<size_t>(digits), '0');
    num += tail;
  }

  if (f_.plus || num[0] != '+') {
    // With zero padding the sign goes before the zeros.
    if (f_.zero && !f_.minus && f_.widPresent && f_.wid > static_cast<int>(num.size())) {
      buf_ += num[0];
      writePadding(f_.wid - static_cast<int>(num.size()));
      buf_.append(num, 1);
      return;
    }
    pad(num);
    return;
  }
  pad(std::string_view(num).substr(1));
}

std::string_view Printer::truncate(std::string_view s) const {
  return f_.precPresent ? cutRunes(s, static_cast<size_t>(f_.prec)) : s;
}

void Printer::fmtS(std::string_view s) { padText(truncate(s)); }

void Printer::fmtSx(std::string_view s, std::string_view digits) {
  size_t length = s.size();
  if (f_.precPresent && static_cast<size_t>(f_.prec) < length) length = f_.prec;
  const bool oldZero = f_.zero;
  f_.zero = false;
  if (length == 0) {
    if (f_.widPresent) writePadding(f_.wid);
    f_.zero = oldZero;
    return;
  }
  std::string out;
  if (f_.sharp && !f_.space) {
    out += '0';
    out += digits[16];
  }
  for (size_t i = 0; i < length; ++i) {
    if (f_.space && i > 0) out += ' ';
    if (f_.space && f_.sharp) {
      out += '0';
      out += digits[16];
    }
    const auto c = static_cast<unsigned char>(s[i]);
    out += digits[c >> 4];
    out += digits[c & 0xF];
  }
  // The output is ASCII, so its length is its width.
  pad(out);
  f_.zero = oldZero;
}

void Printer::fmtQ(std::string_view s) {
  s = truncate(s);
  if (f_.sharp && canBackquote(s)) {
    // Built in place: GCC 12 at -O3 takes "`" + std::string(s) for an
    // overlapping copy and warns (-Wrestrict).
    std::string quoted(1, '`');
    quoted.append(s);
    quoted += '`';
    padText(quoted);
    return;
  }
  padText(quoteWith(s, '"', f_.plus));
}

void Printer::badVerb(char32_t verb) {
  erroring_ = true;
  buf_ += "%!";
  appendRune(buf_, verb);
  buf_ += '(';
  if (arg_ != nullptr && arg_->kind() != FormatArg::Kind::kNil) {
    buf_ += arg_->typeName();
    buf_ += '=';
    printArg(*arg_, 'v');
  } else {
    buf_ += kNilText;
  }
  buf_ += ')';
  erroring_ = false;
}

void Printer::printInteger(uint64_t v, bool isSigned, char32_t verb) {
  switch (verb) {
    case 'v':
      if (f_.sharpV && !isSigned) {
        const bool oldSharp = f_.sharp;
        f_.sharp = true;
        fmtInteger(v, 16, false, verb, kLowerDigits);
        f_.sharp = oldSharp;
      } else {
        fmtInteger(v, 10, isSigned, verb, kLowerDigits);
      }
      return;
    case 'd':
      fmtInteger(v, 10, isSigned, verb, kLowerDigits);
      return;
    case 'b':
      fmtInteger(v, 2, isSigned, verb, kLowerDigits);
      return;
    case 'o':
    case 'O':
      fmtInteger(v, 8, isSigned, verb, kLowerDigits);
      return;
    case 'x':
      fmtInteger(v, 16, isSigned, verb, kLowerDigits);
      return;
    case 'X':
      fmtInteger(v, 16, isSigned, verb, kUpperDigits);
      return;
    case 'c': {
      std::string s;
      appendRune(s, v > kMaxRune ? kReplacementRune : static_cast<char32_t>(v));
      pad(s);
      return;
    }
    case 'q':
      pad(quoteRune(v > kMaxRune ? kReplacementRune : static_cast<char32_t>(v), f_.plus));
      return;
    case 'U':
      fmtUnicode(v);
      return;
    default:
      badVerb(verb);
  }
}

void Printer::printFloat(double v, int size, char32_t verb) {
  switch (verb) {
    case 'v':
      fmtFloat(v, size, 'g', -1);
      return;
    case 'g':
    case 'G':
      fmtFloat(v, size, static_cast<char>(verb), -1);
      return;
    case 'e':
    case 'E':
    case 'f':
      fmtFloat(v, size, static_cast<char>(verb), 6);
      return;
    case 'F':
      fmtFloat(v, size, 'f', 6);
      return;
    // Binary (%b) and hexadecimal (%x) float forms are not used by any
    // message and are reported like an unknown verb.
    default:
      badVerb(verb);
  }
}

void Printer::printString(std::string_view s, char32_t verb) {
  switch (verb) {
    case 'v':
      if (f_.sharpV) {
        fmtQ(s);
      } else {
        fmtS(s);
      }
      return;
    case 's':
      fmtS(s);
      return;
    case 'x':
      fmtSx(s, kLowerDigits);
      return;
    case 'X':
      fmtSx(s, kUpperDigits);
      return;
    case 'q':
      fmtQ(s);
      return;
    default:
      badVerb(verb);
  }
}

// An error prints as its message for the text verbs. Otherwise it shows as
// the value behind it: a pointer to a record holding the message, "&{msg}".
void Printer::printError(const Error& e, char32_t verb) {
  if (!erroring_) {
    if (verb == 'w') {
      if (!wrapErrors_) {
        badVerb(verb);
        return;
      }
      verb = 'v';
    }
    if (!f_.sharpV && (verb == 'v' || verb == 's' || verb == 'x' || verb == 'X' || verb == 'q')) {
      printString(e.message(), verb);
      return;
    }
  }
  const FormatArg message(e.message());
  const FormatArg* saved = arg_;
  arg_ = &message;
  if (f_.sharpV) {
    buf_ += "&errors.errorString{s:";
    fmtQ(e.message());
    buf_ += '}';
  } else {
    buf_ += "&{";
    printString(e.message(), verb);
    buf_ += '}';
  }
  arg_ = saved;
}

void Printer::printList(const std::vector<std::string>& list, char32_t verb) {
  if (verb == 'w') {
    badVerb(verb);
    return;
  }
  const FormatArg* saved = arg_;
  if (f_.sharpV) {
    buf_ += "[]string{";
    for (size_t i = 0; i < list.size(); ++i) {
      if (i > 0) buf_ += ", ";
      fmtQ(list[i]);
    }
    buf_ += '}';
    return;
  }
  buf_ += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) buf_ += ' ';
    const FormatArg element(list[i]);
    arg_ = &element;
    printString(list[i], verb);
  }
  buf_ += ']';
  arg_ = saved;
}

void Printer::printArg(const FormatArg& arg, char32_t verb) {
  arg_ = &arg;
  if (arg.kind() == FormatArg::Kind::kNil) {
    if (verb == 'T' || verb == 'v') {
      padText(kNilText);
    } else {
      badVerb(verb);
    }
    return;
  }
  if (verb == 'T') {
    fmtS(arg.typeName());
    return;
  }
  switch (arg.kind()) {
    case FormatArg::Kind::kBool:
      if (verb == 't' || verb == 'v') {
        pad(arg.boolValue() ? "true" : "false");
      } else {
        badVerb(verb);
      }
      return;
    case FormatArg::Kind::kInt:
      printInteger(static_cast<uint64_t>(arg.intValue()), true, verb);
      return;
    case FormatArg::Kind::kUint:
      printInteger(arg.uintValue(), false, verb);
      return;
    case FormatArg::Kind::kFloat:
      printFloat(arg.floatValue(), arg.floatBits(), verb);
      return;
    case FormatArg::Kind::kString:
      printString(arg.stringValue(), verb);
      return;
    case FormatArg::Kind::kError:
      printError(arg.error(), verb);
      return;
    case FormatArg::Kind::kStringList:
      printList(arg.stringList(), verb);
      return;
    case FormatArg::Kind::kNil:
      return;
  }
}

// Reads a decimal number at `i`. Returns nullopt when there is none; one that
// is too large consumes the rest of the format.
std::optional<int> parseNumber(std::string_view format, size_t& i) {
  if (i >= format.size() || format[i] < '0' || format[i] > '9') return std::nullopt;
  int n = 0;
  for (; i < format.size() && format[i] >= '0' && format[i] <= '9'; ++i) {
    if (n > kMaxWidth) {
      i = format.size();
      return std::nullopt;
    }
    n = n * 10 + (format[i] - '0');
  }
  return n;
}

void Printer::doPrintf(std::string_view format, std::span<const FormatArg> args) {
  const size_t end = format.size();
  size_t argNum = 0;
  size_t i = 0;
  while (i < end) {
    const size_t literal = i;
    while (i < end && format[i] != '%') ++i;
    buf_.append(format.substr(literal, i - literal));
    if (i >= end) break;
    ++i;  // the '%'

    f_ = Flags{};
    for (; i < end; ++i) {
      const char c = format[i];
      if (c == '#') {
        f_.sharp = true;
      } else if (c == '0') {
        f_.zero = !f_.minus;  // zero padding only on the left
      } else if (c == '+') {
        f_.plus = true;
      } else if (c == '-') {
        f_.minus = true;
        f_.zero = false;
      } else if (c == ' ') {
        f_.space = true;
      } else {
        break;
      }
    }

    if (std::optional<int> wid = parseNumber(format, i)) {
      f_.wid = *wid;
      f_.widPresent = true;
    }
    if (i + 1 < end && format[i] == '.') {
      ++i;
      std::optional<int> prec = parseNumber(format, i);
      f_.prec = prec.value_or(0);
      f_.precPresent = true;
    }

    if (i >= end) {
      buf_ += "%!(NOVERB)";
      break;
    }
    DecodedRune verb = decodeRune(format.substr(i));
    i += verb.size;

    if (verb.codepoint == '%') {  // takes no argument and ignores width and precision
      buf_ += '%';
      continue;
    }
    if (argNum >= args.size()) {
      buf_ += "%!";
      appendRune(buf_, verb.codepoint);
      buf_ += "(MISSING)";
      continue;
    }
    if (verb.codepoint == 'w' && !firstWrapped_ && args[argNum].kind() == FormatArg::Kind::kError) {
      firstWrapped_ = argNum;
    }
    if (verb.codepoint == 'v' || verb.codepoint == 'w') {
      // For %v, '+' asks for field names (nothing here has fields), not a sign.
      f_.sharpV = f_.sharp;
      f_.sharp = false;
      f_.plus = false;
    }
    printArg(args[argNum], verb.codepoint);
    ++argNum;
  }

  if (argNum < args.size()) {
    f_ = Flags{};
    buf_ += "%!(EXTRA ";
    for (size_t k = argNum; k < args.size(); ++k) {
      if (k > argNum) buf_ += ", ";
      if (args[k].kind() == FormatArg::Kind::kNil) {
        buf_ += kNilText;
      } else {
        buf_ += args[k].typeName();
        buf_ += '=';
        printArg(args[k], 'v');
      }
    }
    buf_ += ')';
  }
}

}  // namespace

std::string formatArgs(std::string_view format, std::span<const FormatArg> args) {
  Printer p(/*wrapErrors=*/false);
  p.doPrintf(format, args);
  return std::move(p.text());
}

Error errorfArgs(std::string_view format, std::span<const FormatArg> args) {
  Printer p(/*wrapErrors=*/true);
  p.doPrintf(format, args);
  if (p.firstWrapped()) return Error::wrap(std::move(p.text()), args[*p.firstWrapped()].error());
  return Error(std::move(p.text()));
}

std::string goQuote(std::string_view s) { return quoteWith(s, '"', false); }

std::string formatFloat(double v, char format, int precision, int bitSize) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string out;
  if (std::signbit(v)) out += '-';
  const double a = std::fabs(v);
  const bool shortest = precision < 0;

  switch (format) {
    case 'e':
    case 'E': {
      Decimal d = a == 0     ? Decimal{}
                  : shortest ? shortestDigits(a, bitSize)
                             : roundedDigits(a, precision + 1);
      if (shortest) precision = std::max(static_cast<int>(d.digits.size()) - 1, 0);
      appendExponentForm(out, d, precision, format);
      return out;
    }
    case 'f': {
      if (!shortest) {
        // Fixed-point rounding of the exact binary value, ties to even.
        std::string buf(static_cast<size_t>(precision) + 330, '\0');
        std::to_chars_result r = std::to_chars(buf.data(), buf.data() + buf.size(), a,
                                               std::chars_format::fixed, precision);
        out.append(buf.data(), r.ptr);
        return out;
      }
      Decimal d = a == 0 ? Decimal{} : shortestDigits(a, bitSize);
      appendFixedForm(out, d, std::max(static_cast<int>(d.digits.size()) - d.dp, 0));
      return out;
    }
    case 'g':
    case 'G': {
      Decimal d;
      int eprec;
      if (shortest) {
        if (a != 0) d = shortestDigits(a, bitSize);
        precision = static_cast<int>(d.digits.size());
        // The shortest form switches to an exponent from 1e+06 on (and below 1e-4).
        eprec = 6;
      } else {
        if (precision == 0) precision = 1;
        if (a != 0) d = roundedDigits(a, precision);
        eprec = precision;
        const int nd = static_cast<int>(d.digits.size());
        if (eprec > nd && nd >= d.dp) eprec = nd;
      }
      const int nd = static_cast<int>(d.digits.size());
      const int exp = d.dp - 1;
      if (exp < -4 || exp >= eprec) {
        if (precision > nd) precision = nd;
        appendExponentForm(out, d, precision - 1, format == 'g' ? 'e' : 'E');
        return out;
      }
      if (precision > d.dp) precision = nd;
      appendFixedForm(out, d, std::max(precision - d.dp, 0));
      return out;
    }
    default:
      return std::string{'%', format};
  }
}

}  // namespace base
