// Printf-style messages that come out exactly as the program's log lines and
// error texts have always read: Go's fmt verbs and flags over the handful of
// value kinds the messages use, including its "%!d(string=x)" forms for a
// wrong, missing or extra argument.
//
//   sprintf("open %q: %v", path, err)      -> open "a b": permission denied
//   errorf("write new value: %w", err)     -> an Error whose cause is `err`
//
// Verbs: %v %s %q %d %t %T %c %U %x %X %o %O %b (integers), %e %E %f %F %g %G
// (floats) and %%, with the flags + - # space 0, a width and a precision.
// Argument indexes (%[2]d) and '*' widths are not supported.
//
// Argument kinds and the type names %T and the error forms show: strings
// (string), bool, integers (int8 int16 int int64 and the unsigned ones, sized
// as the C++ type is; `char` is a byte, uint8, and `char32_t` a rune, int32),
// double (float64), float (float32), base::Error (its message), a list of
// strings ([]string, "[a b]") and std::optional of any of these (nullopt and
// a null `const char*` print as <nil>).
#pragma once

#include <array>
#include <concepts>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace base {

namespace internal {
// Integers that print as numbers; bool and the character types have their own
// meanings.
template <class T>
concept PlainInteger = std::integral<T> && !std::same_as<T, bool> && !std::same_as<T, char> &&
                       !std::same_as<T, char32_t> && !std::same_as<T, wchar_t>;
}  // namespace internal

// One argument seen through the kinds the formatter knows. It refers to the
// caller's value and lives only as long as the call it is made for.
class FormatArg {
 public:
  enum class Kind { kNil, kBool, kInt, kUint, kFloat, kString, kError, kStringList };

  explicit FormatArg(std::string_view s) : kind_(Kind::kString), type_("string"), str_(s) {}
  explicit FormatArg(const std::string& s) : FormatArg(std::string_view(s)) {}
  explicit FormatArg(const char* s)
      : kind_(s ? Kind::kString : Kind::kNil), type_(s ? "string" : ""), str_(s ? s : "") {}
  explicit FormatArg(bool b) : kind_(Kind::kBool), type_("bool"), bool_(b) {}
  explicit FormatArg(char c)
      : kind_(Kind::kUint), type_("uint8"), uint_(static_cast<unsigned char>(c)) {}
  explicit FormatArg(char32_t r) : kind_(Kind::kInt), type_("int32"), int_(r) {}
  template <internal::PlainInteger T>
  explicit FormatArg(T v) {
    if constexpr (std::is_signed_v<T>) {
      kind_ = Kind::kInt;
      int_ = v;
      type_ = sizeof(T) == 1 ? "int8" : sizeof(T) == 2 ? "int16" : sizeof(T) == 4 ? "int" : "int64";
    } else {
      kind_ = Kind::kUint;
      uint_ = v;
      type_ = sizeof(T) == 1   ? "uint8"
              : sizeof(T) == 2 ? "uint16"
              : sizeof(T) == 4 ? "uint"
                               : "uint64";
    }
  }
  explicit FormatArg(double v) : kind_(Kind::kFloat), type_("float64"), float_(v) {}
  explicit FormatArg(float v) : kind_(Kind::kFloat), type_("float32"), float_(v) {}
  explicit FormatArg(const Error& e)
      : kind_(Kind::kError), type_("*errors.errorString"), error_(&e) {}
  explicit FormatArg(const std::vector<std::string>& list)
      : kind_(Kind::kStringList), type_("[]string"), list_(&list) {}
  template <class T>
  explicit FormatArg(const std::optional<T>& v) : FormatArg(v ? FormatArg(*v) : nil()) {}

  static FormatArg nil() { return FormatArg(static_cast<const char*>(nullptr)); }

  Kind kind() const { return kind_; }
  // The type's name as %T prints it; empty for nil.
  std::string_view typeName() const { return type_; }
  bool boolValue() const { return bool_; }
  int64_t intValue() const { return int_; }
  uint64_t uintValue() const { return uint_; }
  double floatValue() const { return float_; }
  // 32 for float, 64 for double: the precision the shortest form keeps.
  int floatBits() const { return type_ == "float32" ? 32 : 64; }
  std::string_view stringValue() const { return str_; }
  const Error& error() const { return *error_; }
  const std::vector<std::string>& stringList() const { return *list_; }

 private:
  Kind kind_ = Kind::kNil;
  std::string_view type_;
  bool bool_ = false;
  int64_t int_ = 0;
  uint64_t uint_ = 0;
  double float_ = 0;
  std::string_view str_;
  const Error* error_ = nullptr;
  const std::vector<std::string>* list_ = nullptr;
};

std::string formatArgs(std::string_view format, std::span<const FormatArg> args);
// Like formatArgs; the first "%w" whose argument is an Error makes that error
// the cause of the result (printed as its message). Only one cause is kept.
Error errorfArgs(std::string_view format, std::span<const FormatArg> args);

template <class... Args>
std::string sprintf(std::string_view format, const Args&... args) {
  const std::array<FormatArg, sizeof...(Args)> list{FormatArg(args)...};
  return formatArgs(format, list);
}

template <class... Args>
Error errorf(std::string_view format, const Args&... args) {
  const std::array<FormatArg, sizeof...(Args)> list{FormatArg(args)...};
  return errorfArgs(format, list);
}

// `s` as a double-quoted literal with backslash escapes, the form %q prints:
// printable runes kept, \a \b \f \n \r \t \v \\ \" for those controls, other
// runes as \xNN, \uNNNN or \UNNNNNNNN, and each invalid byte as \xNN.
std::string goQuote(std::string_view s);

// `v` as text the way the float formats print it. `format` is 'e', 'E', 'f',
// 'g' or 'G'; `precision` -1 asks for the fewest digits that read back as the
// same value at `bitSize` (32 or 64) bits. NaN and infinities read "NaN",
// "+Inf" and "-Inf".
std::string formatFloat(double v, char format, int precision, int bitSize = 64);

}  // namespace base
