// Errors as values: a sentence for people, an optional snake_case code for the
// service, and the error it wraps, so callers can both print the whole chain and
// ask "is this that error" the way wrapped errors are tested throughout the program.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace base {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, std::string code)
      : message_(std::move(message)), code_(std::move(code)) {}

  // A distinct error that others are compared against with `is` (a sentinel):
  // copies and errors wrapping it keep its identity.
  static Error sentinel(std::string message, std::string code = {});
  // An operating-system failure: "<op>: <strerror(err)>", carrying errno.
  static Error fromErrno(std::string_view op, int err);
  // `message` is the whole text to show (it normally already holds the cause's
  // text, as "%w" formatting produces); `cause` stays reachable for `is`.
  static Error wrap(std::string message, Error cause);

  const std::string& message() const { return message_; }
  const std::string& code() const { return code_; }
  const Error* cause() const { return cause_.get(); }
  // The errno this error itself carries, 0 when none.
  int sysErrno() const { return errno_; }

  Error&& withCode(std::string code) && {
    code_ = std::move(code);
    return std::move(*this);
  }

  // True when this error or any error it wraps is `target` (same sentinel).
  bool is(const Error& target) const;
  // True when this error or any error it wraps carries the errno value.
  bool hasErrno(int err) const;
  // The first non-empty code along the chain, empty when none.
  std::string_view codeInChain() const;
  // True when the chain says a file or folder does not exist (ENOENT).
  bool isNotExist() const;

 private:
  std::string message_;
  std::string code_;
  std::shared_ptr<const Error> cause_;
  std::shared_ptr<const int> identity_;
  int errno_ = 0;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> fail(std::string message, std::string code) {
  return std::unexpected<Error>(Error(std::move(message), std::move(code)));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

}  // namespace base
