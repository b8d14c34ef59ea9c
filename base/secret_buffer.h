// Key material the program keeps for longer than one call (an unlocked key, the
// sign-in token): on pages of its own that a core dump leaves out, locked in
// memory where the limit allows (so never written to swap), and wiped before the
// pages go back. A std::string shares heap pages with everything else and leaves
// copies behind as it grows, so none of that can be said of it.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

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

}  // namespace base
