#include "platform/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace platform {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string xdgOrHome(const char* var, const char* homeRelative) {
  std::string v = env(var);
  if (!v.empty() && v.front() == '/') return v;
  auto home = homeDir();
  if (!home || home->empty()) return {};
  return *home + "/" + homeRelative;
}

}  // namespace

base::Result<std::string> homeDir() {
  std::string home = env("HOME");
  if (!home.empty()) return home;
  struct passwd pw {};
  struct passwd* out = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &out) == 0 && out && out->pw_dir &&
      out->pw_dir[0] != '\0') {
    return std::string(out->pw_dir);
  }
  return base::fail("$HOME is not defined");
}

std::string appDataDir() {
  std::string v = env("AppData");
  if (!v.empty()) return v;
  return xdgOrHome("XDG_CONFIG_HOME", ".config");
}

std::string localAppDataDir() {
  std::string v = env("LOCALAPPDATA");
  if (!v.empty()) return v;
  return xdgOrHome("XDG_DATA_HOME", ".local/share");
}

std::string runtimeDir() {
  std::string v = env("XDG_RUNTIME_DIR");
  if (!v.empty() && v.front() == '/') return v;
  return "/tmp/nimbrook-rizodiv-" + std::to_string(getuid());
}

}  // namespace platform
