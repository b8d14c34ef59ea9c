// Whole files for tests: read (empty when it cannot be read) and written.
#pragma once

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>

namespace base {

inline std::string fileContents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Replaces the file's whole content, creating it; then sets `mode` when given.
inline void writeFileContents(const std::string& path, std::string_view data,
                              std::optional<mode_t> mode = std::nullopt) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
  if (mode) ::chmod(path.c_str(), *mode);
}

// An open file in memory holding `data`, read from its start; -1 when none
// could be made. The caller closes it.
inline int memoryFileWith(std::string_view data) {
  int fd = ::memfd_create("test-file", MFD_CLOEXEC);
  if (fd < 0) return -1;
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  if (::lseek(fd, 0, SEEK_SET) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace base
