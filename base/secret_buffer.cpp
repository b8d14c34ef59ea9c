#include "base/secret_buffer.h"

#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <new>
#include <utility>

namespace base {

SecretBuffer::SecretBuffer(SecretBuffer&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      capacity_(std::exchange(other.capacity_, 0)),
      locked_(std::exchange(other.locked_, false)) {}

SecretBuffer& SecretBuffer::operator=(SecretBuffer&& other) noexcept {
  if (this != &other) {
    release();
    data_ = std::exchange(other.data_, nullptr);
    size_ = std::exchange(other.size_, 0);
    capacity_ = std::exchange(other.capacity_, 0);
    locked_ = std::exchange(other.locked_, false);
  }
  return *this;
}

void SecretBuffer::assign(std::string_view bytes) {
  if (bytes.empty()) {
    release();
    return;
  }
  if (bytes.size() <= capacity_) {
    // The bytes may be a view of these pages themselves.
    ::memmove(data_, bytes.data(), bytes.size());
    if (bytes.size() < size_) ::explicit_bzero(data_ + bytes.size(), size_ - bytes.size());
    size_ = bytes.size();
    return;
  }
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  const size_t capacity = (bytes.size() + page - 1) / page * page;
  void* pages = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                       -1, 0);
  if (pages == MAP_FAILED) throw std::bad_alloc();
  // Left out of core dumps.
  (void)::madvise(pages, capacity, MADV_DONTDUMP);
  const bool locked = ::mlock(pages, capacity) == 0;
  ::memcpy(pages, bytes.data(), bytes.size());
  release();
  data_ = static_cast<char*>(pages);
  size_ = bytes.size();
  capacity_ = capacity;
  locked_ = locked;
}

void SecretBuffer::release() {
  if (data_ == nullptr) return;
  ::explicit_bzero(data_, capacity_);
  if (locked_) (void)::munlock(data_, capacity_);
  (void)::munmap(data_, capacity_);
  data_ = nullptr;
  size_ = capacity_ = 0;
  locked_ = false;
}

SecretString& SecretString::operator=(std::string&& text) {
  bytes_.assign(text);
  ::explicit_bzero(text.data(), text.size());
  text.clear();
  return *this;
}

}  // namespace base
