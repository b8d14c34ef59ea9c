// A fresh, uniquely named folder for one test, removed with everything in it
// when the test ends. Tests run in parallel, so each gets its own.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

namespace base {

class TempDir {
 public:
  // Under $TMPDIR, or /tmp when it is unset or empty.
  TempDir() {
    const char* root = ::getenv("TMPDIR");
    std::string templ =
        std::string(root != nullptr && *root != '\0' ? root : "/tmp") + "/rizodiv-test-XXXXXX";
    if (::mkdtemp(templ.data()) == nullptr) {
      throw std::runtime_error("mkdtemp " + templ + ": " + std::strerror(errno));
    }
    path_ = templ;
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  ~TempDir() { removeAll(path_); }

  const std::string& path() const { return path_; }
  // path() + "/" + name.
  std::string join(const std::string& name) const { return path_ + "/" + name; }

 private:
  // Tests lock folders down (0500, 0000) to provoke refusals; open them again
  // first so that removal also works when the tests do not run as root.
  static void removeAll(const std::filesystem::path& p) {
    namespace fs = std::filesystem;
    std::error_code ec;
    if (fs::symlink_status(p, ec).type() == fs::file_type::directory) {
      ::chmod(p.c_str(), 0700);
      for (fs::directory_iterator it(p, ec), end; !ec && it != end; it.increment(ec)) {
        removeAll(it->path());
      }
    }
    fs::remove(p, ec);
  }

  std::string path_;
};

}  // namespace base
