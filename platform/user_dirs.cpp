#include "platform/user_dirs.h"

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <utility>

#include "base/private_file.h"

namespace platform {
namespace {

constexpr std::string_view kPrefix = "XDG_";
constexpr std::string_view kSuffix = "_DIR";
constexpr std::string_view kHomeVariable = "$HOME";
// The settings file is a few lines; anything far larger is not one.
constexpr size_t kMaxFileBytes = 64 * 1024;

std::string_view skipBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  return s;
}

std::string withoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

struct Entry {
  std::string name;
  std::string path;
};

std::optional<Entry> parseLine(std::string_view line, const std::string& home) {
  line = skipBlanks(line);
  if (!line.starts_with(kPrefix)) return std::nullopt;
  size_t eq = line.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::string_view key = line.substr(kPrefix.size(), eq - kPrefix.size());
  while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.remove_suffix(1);
  if (!key.ends_with(kSuffix) || key.size() == kSuffix.size()) return std::nullopt;
  std::string_view value = skipBlanks(line.substr(eq + 1));
  if (!value.starts_with('"')) return std::nullopt;
  value.remove_prefix(1);

  bool underHome = false;
  if (value.starts_with(kHomeVariable)) {
    std::string_view rest = value.substr(kHomeVariable.size());
    // "$HOMEX" is some other variable, not the home folder.
    if (!rest.starts_with('/') && !rest.starts_with('"')) return std::nullopt;
    underHome = true;
    value = rest;
  } else if (!value.starts_with('/')) {
    return std::nullopt;
  }

  std::string text;
  bool closed = false;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] == '"') {
      closed = true;
      break;
    }
    if (value[i] == '\\' && i + 1 < value.size()) ++i;
    text += value[i];
  }
  if (!closed) return std::nullopt;
  if (underHome) {
    if (home.empty()) return std::nullopt;
    if (text.empty()) {
      text = home;
    } else if (home != "/") {
      text = home + text;
    }
  }
  key.remove_suffix(kSuffix.size());
  return Entry{std::string(key), withoutTrailingSlashes(std::move(text))};
}

}  // namespace

std::string userDirsFile(const std::string& home) {
  const char* config = std::getenv("XDG_CONFIG_HOME");
  if (config != nullptr && config[0] == '/') return std::string(config) + "/user-dirs.dirs";
  return home + "/.config/user-dirs.dirs";
}

UserDirs UserDirs::load(const std::string& file, const std::string& home) {
  auto content = base::readFileCapped(file, kMaxFileBytes);
  if (!content) return UserDirs();
  return parse(*content, home);
}

UserDirs UserDirs::parse(std::string_view content, const std::string& home) {
  UserDirs dirs;
  const std::string homePath = withoutTrailingSlashes(home);
  while (!content.empty()) {
    size_t end = content.find('\n');
    std::string_view line = content.substr(0, end);
    content.remove_prefix(end == std::string_view::npos ? content.size() : end + 1);
    auto entry = parseLine(line, homePath);
    if (!entry) continue;
    if (entry->path == homePath) {
      dirs.dirs_.erase(entry->name);
    } else {
      dirs.dirs_[entry->name] = std::move(entry->path);
    }
  }
  return dirs;
}

std::string UserDirs::get(std::string_view name, const std::string& fallback) const {
  auto it = dirs_.find(name);
  return it == dirs_.end() ? fallback : it->second;
}

std::string downloadDir(const std::string& home) {
  if (home.empty()) return {};
  const std::string fallback = (std::filesystem::path(home) / "Downloads").string();
  return UserDirs::load(userDirsFile(home), home).get("DOWNLOAD", fallback);
}

}  // namespace platform
