// Whole files for tests: read (empty when it cannot be read) and written.
#pragma once

#include <sys/stat.h>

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

}  // namespace base
