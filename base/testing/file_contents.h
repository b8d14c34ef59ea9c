// The whole content of a file, for tests; empty when it cannot be read.
#pragma once

#include <fstream>
#include <sstream>
#include <string>

namespace base {

inline std::string fileContents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace base
