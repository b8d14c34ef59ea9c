// Key material the program keeps for longer than one call (an unlocked key, the
// sign-in token): on pages of its own that a core dump leaves out, locked in
// memory where the limit allows (so never written to swap), and wiped before the
// pages go back. A std::string shares heap pages with everything else and leaves
// copies behind as it grows, so none of that can be said of it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

namespace base {

class SecretBuffer {
 public:
  SecretBuffer() = default;
  explicit SecretBuffer(std::string_view bytes) { assign(bytes); }
  ~SecretBuffer() { release(); }
  SecretBuffer(SecretBuffer&& other) noexcept;
  SecretBuffer& operator=(SecretBuffer&& other) noexcept;
  SecretBuffer(const SecretBuffer&) = delete;
  SecretBuffer& operator=(const SecretBuffer&) = delete;

  // Replaces the bytes; the former ones are wiped (in place when they fit, else
  // with the pages they were on). Holds no pages for empty bytes.
  void assign(std::string_view bytes);
  // Wipes the bytes and gives the pages back.
  void release();

  std::string_view view() const { return {data_, size_}; }
  // A copy for a call that takes a string; the caller wipes it.
  std::string copy() const { return std::string(view()); }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Whether the pages are locked in memory (the lock limit may refuse it).
  bool locked() const { return locked_; }
  // The pages, for tests: their start and length (null and 0 without pages).
  const void* pages() const { return data_; }
  size_t pageBytes() const { return capacity_; }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;  // whole pages
  bool locked_ = false;
};

// A secret string a holder keeps for its whole life (the sign-in token), over a
// SecretBuffer: read it through `view()`; `str()` makes the std::string copy an
// API that takes one needs, so every copy out is visible. Copies land on pages of
// their own; a std::string moved in is wiped once its bytes are taken.
class SecretString {
 public:
  SecretString() = default;
  SecretString(std::string_view text) : bytes_(text) {}
  SecretString(const std::string& text) : bytes_(text) {}
  SecretString(const char* text) : bytes_(text) {}
  SecretString(std::string&& text) { *this = std::move(text); }
  SecretString(const SecretString& other) : bytes_(other.view()) {}
  SecretString(SecretString&&) noexcept = default;
  SecretString& operator=(const SecretString& other) {
    bytes_.assign(other.view());
    return *this;
  }
  SecretString& operator=(SecretString&&) noexcept = default;
  SecretString& operator=(std::string_view text) {
    bytes_.assign(text);
    return *this;
  }
  SecretString& operator=(const std::string& text) { return *this = std::string_view(text); }
  SecretString& operator=(const char* text) { return *this = std::string_view(text); }
  SecretString& operator=(std::string&& text);

  std::string_view view() const { return bytes_.view(); }
  std::string str() const { return bytes_.copy(); }
  bool empty() const { return bytes_.empty(); }
  size_t size() const { return bytes_.size(); }
  void clear() { bytes_.release(); }
  // The buffer underneath, for tests that look at its pages.
  const SecretBuffer& buffer() const { return bytes_; }

  friend bool operator==(const SecretString& a, const SecretString& b) {
    return a.view() == b.view();
  }
  friend bool operator==(const SecretString& a, std::string_view b) { return a.view() == b; }
  friend bool operator==(const SecretString& a, const std::string& b) { return a.view() == b; }
  friend bool operator==(const SecretString& a, const char* b) {
    return a.view() == std::string_view(b);
  }

 private:
  SecretBuffer bytes_;
};

}  // namespace base
