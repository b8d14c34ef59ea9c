#include "platform/autostart.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/private_file.h"
#include "platform/paths.h"

namespace platform {
namespace {

constexpr char kGroup[] = "[Desktop Entry]";

// The general string escapes of desktop entry values.
std::string escapeValue(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string unescapeValue(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\\' || i + 1 == s.size()) {
      out += s[i];
      continue;
    }
    char n = s[++i];
    switch (n) {
      case 's':
        out += ' ';
        break;
      case 'n':
        out += '\n';
        break;
      case 't':
        out += '\t';
        break;
      case 'r':
        out += '\r';
        break;
      case '\\':
        out += '\\';
        break;
      default:
        out += '\\';
        out += n;
    }
  }
  return out;
}

bool isQuotedPath(const std::string& s) {
  return s.size() >= 2 && s.front() == '"' && s.back() == '"' && s.find('"', 1) == s.size() - 1;
}

std::string doublePercent(const std::string& s) {
  std::string out;
  for (char c : s) {
    out += c;
    if (c == '%') out += '%';
  }
  return out;
}

std::string undoublePercent(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    out += s[i];
    if (s[i] == '%' && i + 1 < s.size() && s[i + 1] == '%') ++i;
  }
  return out;
}

}  // namespace

std::string commandToExec(const std::string& command) {
  if (!isQuotedPath(command)) return escapeValue(doublePercent(command));
  // One quoted argument: inside quotes `"`, `` ` ``, `$` and `\` need a backslash.
  std::string path = command.substr(1, command.size() - 2);
  std::string arg = "\"";
  for (char c : doublePercent(path)) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') arg += '\\';
    arg += c;
  }
  arg += '"';
  return escapeValue(arg);
}

std::string execToCommand(const std::string& exec) {
  std::string s = unescapeValue(exec);
  if (s.size() >= 2 && s.front() == '"' && s.back() == '"') {
    std::string path;
    bool closedEarly = false;
    for (size_t i = 1; i + 1 < s.size(); ++i) {
      if (s[i] == '\\' && i + 2 < s.size()) {
        path += s[++i];
      } else if (s[i] == '"') {
        closedEarly = true;
        break;
      } else {
        path += s[i];
      }
    }
    if (!closedEarly) return "\"" + undoublePercent(path) + "\"";
  }
  return undoublePercent(s);
}

XdgAutostart::XdgAutostart(std::string dir) : dir_(std::move(dir)) {
  if (!dir_.empty()) return;
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg && xdg[0] == '/') {
    dir_ = std::string(xdg) + "/autostart";
  } else if (auto home = homeDir(); home && !home->empty()) {
    dir_ = *home + "/.config/autostart";
  }
}

std::string XdgAutostart::entryPath(const std::string& name) const {
  return dir_ + "/" + name + ".desktop";
}

base::Result<std::string> XdgAutostart::read(const std::string& name) {
  if (dir_.empty()) return base::fail(base::Error::fromErrno("autostart folder", ENOENT));
  std::string path = entryPath(name);
  auto content = base::readFileCapped(path, 64 * 1024);
  if (!content) return base::fail(content.error());
  std::istringstream in(*content);
  std::string line;
  bool inGroup = false;
  std::optional<std::string> exec;
  bool hidden = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("[")) {
      inGroup = line == kGroup;
      continue;
    }
    if (!inGroup) continue;
    if (line.starts_with("Exec=")) exec = line.substr(5);
    if (line == "Hidden=true") hidden = true;
  }
  // A hidden entry is how desktops record a deleted one.
  if (!exec || hidden) return base::fail(base::Error::fromErrno("read " + path + " Exec", ENOENT));
  return execToCommand(*exec);
}

base::Status XdgAutostart::write(const std::string& name, const std::string& value) {
  if (dir_.empty()) return base::fail(base::Error::fromErrno("autostart folder", ENOENT));
  std::error_code ec;
  std::filesystem::create_directories(dir_, ec);
  if (ec) return base::fail(base::Error::fromErrno("mkdir " + dir_, ec.value()));
  std::string entry = std::string(kGroup) +
                      "\nType=Application\nName=Nimbrook Rizodiv\nExec=" + commandToExec(value) +
                      "\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return base::writeFileAtomic(entryPath(name), entry, 0644);
}

base::Status XdgAutostart::del(const std::string& name) {
  if (dir_.empty()) return base::fail(base::Error::fromErrno("autostart folder", ENOENT));
  std::string path = entryPath(name);
  if (::unlink(path.c_str()) != 0)
    return base::fail(base::Error::fromErrno("remove " + path, errno));
  return {};
}

}  // namespace platform
