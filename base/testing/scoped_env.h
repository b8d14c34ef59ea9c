// Environment changes made by tests, safe while the program's threads read it.
#pragma once

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

namespace base {

// Sets `name` to `value`, or removes it when `value` is null. libc's setenv moves
// the whole list to a new array whenever it adds a name, and frees the old one
// under the feet of any thread reading it: a test that adds a variable while an
// App's start-up task looks up DISPLAY would crash the test. Here the list lives
// in one array with room to spare that is never freed, and each change is one
// store, so a reader sees the list before it or after it. Entries are never freed
// either, as libc's are not.
inline void setEnvForTest(const char* name, const char* value) {
  static std::mutex mu;
  static char** ours = nullptr;
  static size_t count = 0;
  constexpr size_t kRoom = 16384;
  std::lock_guard lock(mu);
  if (environ != ours) {
    size_t n = 0;
    while (environ != nullptr && environ[n] != nullptr) ++n;
    if (n + 2 > kRoom) std::abort();
    char** fresh = new char*[kRoom]();
    for (size_t i = 0; i < n; ++i) fresh[i] = environ[i];
    ours = fresh;
    count = n;
    __atomic_store_n(&environ, fresh, __ATOMIC_RELEASE);
  }
  const size_t len = ::strlen(name);
  size_t at = count;
  for (size_t i = 0; i < count; ++i) {
    if (::strncmp(ours[i], name, len) == 0 && ours[i][len] == '=') {
      at = i;
      break;
    }
  }
  if (value == nullptr) {
    if (at == count) return;
    // Down one place, the closing null last, as libc's unsetenv does.
    for (size_t i = at; i < count; ++i) __atomic_store_n(&ours[i], ours[i + 1], __ATOMIC_RELEASE);
    --count;
    return;
  }
  char* entry = ::strdup((std::string(name) + "=" + value).c_str());
  if (entry == nullptr) std::abort();
  if (at < count) {
    __atomic_store_n(&ours[at], entry, __ATOMIC_RELEASE);
    return;
  }
  if (count + 2 > kRoom) std::abort();
  // The slot after it is null already: the list ends there once the entry is in.
  __atomic_store_n(&ours[count], entry, __ATOMIC_RELEASE);
  ++count;
}
inline void setEnvForTest(const char* name, const std::string& value) {
  setEnvForTest(name, value.c_str());
}

// Sets (or, with nullopt, removes) one environment variable for the life of the
// object, then puts back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = ::getenv(name)) old_ = old;
    setEnvForTest(name, value ? value->c_str() : nullptr);
  }
  ~ScopedEnv() { setEnvForTest(name_, old_ ? old_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

}  // namespace base
