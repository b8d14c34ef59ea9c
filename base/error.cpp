#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace base {

Error Error::sentinel(std::string message, std::string code) {
  Error e(std::move(message), std::move(code));
  e.identity_ = std::make_shared<const int>(0);
  return e;
}

Error Error::fromErrno(std::string_view op, int err) {
  std::string text(op);
  if (!text.empty()) text += ": ";
  text += std::strerror(err);
  Error e(std::move(text));
  e.errno_ = err;
  return e;
}

Error Error::wrap(std::string message, Error cause) {
  Error e(std::move(message));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

bool Error::is(const Error& target) const {
  if (!target.identity_) return false;
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->identity_ == target.identity_) return true;
  }
  return false;
}

bool Error::hasErrno(int err) const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->errno_ == err) return true;
  }
  return false;
}

std::string_view Error::codeInChain() const {
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (!e->code_.empty()) return e->code_;
  }
  return {};
}

bool Error::isNotExist() const { return hasErrno(ENOENT); }

}  // namespace base
