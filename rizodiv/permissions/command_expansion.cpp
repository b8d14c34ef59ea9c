#include "rizodiv/permissions/command_expansion.h"

#include <stdlib.h>

#include <vector>

#include "base/strings.h"
#include "internal/deployment/url.h"
#include "platform/paths.h"
#include "rizodiv/permissions/command_filter.h"
#include "rizodiv/permissions/command_programs.h"

namespace rizodiv::permissions::command_screen {

namespace {

std::string forwardSlashes(std::string s) {
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  return s;
}

// How deep the words of ${NAME:-word} inside each other are expanded.
constexpr int kMaxWordDepth = 16;

// `text` with the request's variables put in, as substituteVariables says. Gives
// up (false) past kMaxWordDepth or once the text would pass `left` bytes.
bool substituteIn(std::string_view text, const ShellVariables& variables, int depth, size_t& left,
                  std::string& out) {
  if (variables.empty() || text.find('$') == std::string_view::npos) {
    if (text.size() > left) return false;
    left -= text.size();
    out += text;
    return true;
  }
  // The brace that closes each opening one, found in one pass.
  std::vector<size_t> closing;
  auto closeOf = [&](size_t open) {
    if (closing.empty()) {
      closing.assign(text.size(), std::string_view::npos);
      std::vector<size_t> opened;
      for (size_t k = 0; k < text.size(); ++k) {
        if (text[k] == '{') {
          opened.push_back(k);
        } else if (text[k] == '}' && !opened.empty()) {
          closing[opened.back()] = k;
          opened.pop_back();
        }
      }
    }
    return closing[open];
  };
  auto put = [&](std::string_view piece) {
    if (piece.size() > left) return false;
    left -= piece.size();
    out += piece;
    return true;
  };
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '$') {
      if (!put(text.substr(i++, 1))) return false;
      continue;
    }
    const bool braced = i + 1 < text.size() && text[i + 1] == '{';
    const size_t start = i + (braced ? 2 : 1);
    size_t end = start;
    while (end < text.size() && isNameChar(text[end])) ++end;
    const std::string_view name = text.substr(start, end - start);
    const std::string* value = nullptr;
    if (!name.empty()) {
      // The last entry of a name wins, as it does in the environment it builds.
      for (const auto& [key, v] : variables) {
        if (key == name) value = &v;
      }
    }
    // ${NAME:-word}, ${NAME?word}, ...: the operator and its word, up to the brace.
    const size_t close = braced ? closeOf(i + 1) : end;
    const std::string_view op = braced && close != std::string_view::npos
                                    ? text.substr(end, close - end)
                                    : std::string_view();
    const bool colon = op.starts_with(":");
    const char kind = op.size() > (colon ? 1u : 0u) ? op[colon ? 1 : 0] : '\0';
    const bool known = op.empty() || std::string_view("-=?+").find(kind) != std::string_view::npos;
    if (!value || (braced && close == std::string_view::npos) || !known) {
      if (!put(text.substr(i++, 1))) return false;
      continue;
    }
    // With a colon an empty value counts as unset. The word is expanded as the
    // shell expands it; a value is not.
    const bool set = !colon || !value->empty();
    const std::string_view word = op.empty() ? op : op.substr(colon ? 2 : 1);
    auto expandWord = [&] {
      return depth < kMaxWordDepth && substituteIn(word, variables, depth + 1, left, out);
    };
    bool ok = true;
    if (kind == '+') {
      if (set) ok = expandWord();
    } else if (set || op.empty()) {
      ok = put(*value);
    } else {
      ok = expandWord();  // ${NAME:-word} of an empty value; ${NAME:?} would stop the shell
    }
    if (!ok) return false;
    i = braced ? close + 1 : end;
  }
  return true;
}

}  // namespace

std::optional<std::string> substituteWithin(std::string_view text, const ShellVariables& variables,
                                            size_t limit) {
  std::string out;
  if (!substituteIn(text, variables, 0, limit, out)) return std::nullopt;
  return out;
}

std::string joinClean(const std::string& dir, std::string_view rest) {
  return deployment::cleanPath(rest.empty() ? dir : dir + "/" + std::string(rest));
}

std::string expandKnownParameters(std::string_view word, const std::string& home,
                                  const std::string& pwd, bool tilde) {
  if (word.find_first_of("~$") == std::string_view::npos) return std::string(word);
  std::string out;
  size_t i = 0;
  if (tilde && word.starts_with("~")) {
    const size_t slash = std::min(word.find('/'), word.size());
    const std::string login(word.substr(1, slash - 1));
    std::string dir;
    if (login.empty()) {
      dir = home;
    } else if (login == "+") {
      dir = pwd;
    } else if (login.find_first_of("$`\"'\\") == std::string::npos && !login.starts_with("-") &&
               !login.starts_with("+")) {
      dir = platform::homeDirOf(login);
    }
    if (!dir.empty()) {
      out = dir;
      i = slash;
    }
  }
  while (i < word.size()) {
    const std::string_view rest = word.substr(i);
    if (home.empty() || rest.front() != '$') {
      out += word[i++];
      continue;
    }
    if (rest.starts_with("$HOME") && (rest.size() == 5 || !isNameChar(rest[5]))) {
      out += home;
      i += 5;
      continue;
    }
    if (rest.starts_with("${HOME") && rest.size() > 6 && !isNameChar(rest[6])) {
      const size_t close = rest.find('}');
      std::string_view op = rest.substr(6, close == std::string_view::npos ? 0 : close - 6);
      if (op.starts_with(":")) op.remove_prefix(1);
      if (close != std::string_view::npos &&
          (op.empty() || std::string_view("-=?").find(op.front()) != std::string_view::npos)) {
        out += home;  // HOME is set and not empty: its own value
        i += close + 1;
        continue;
      }
      if (close != std::string_view::npos && op.front() == '+') {
        out += expandKnownParameters(op.substr(1), home, pwd, false);
        i += close + 1;
        continue;
      }
    }
    out += word[i++];
  }
  return out;
}
}  // namespace rizodiv::permissions::command_screen

namespace rizodiv::permissions {

std::string substituteVariables(const std::string& text, const ShellVariables& variables) {
  std::string out;
  size_t unbounded = std::string::npos;
  command_screen::substituteIn(text, variables, 0, unbounded, out);
  return out;
}

std::string expandPathToken(const std::string& word, const std::string& home) {
  auto envOr = [&home](const char* name, std::string_view a, std::string_view b) -> std::string {
    const char* v = ::getenv(name);
    if (v != nullptr && *v != '\0') return v;
    if (home.empty()) return {};
    return command_screen::joinClean(command_screen::joinClean(home, a), b);
  };
  const std::pair<std::string_view, std::string> table[] = {
      {"~", home},
      {"$HOME", home},
      {"${HOME}", home},
      {"%USERPROFILE%", home},
      {"%HOMEPATH%", home},
      {"%APPDATA%", envOr("APPDATA", "AppData", "Roaming")},
      {"%LOCALAPPDATA%", envOr("LOCALAPPDATA", "AppData", "Local")},
  };
  for (const auto& [prefix, replacement] : table) {
    if (replacement.empty() || word.size() < prefix.size()) continue;
    if (!base::equalFold(std::string_view(word).substr(0, prefix.size()), prefix)) continue;
    std::string rest = word.substr(prefix.size());
    if (!rest.empty() && rest.front() != '/' && rest.front() != '\\') continue;
    rest = command_screen::forwardSlashes(std::move(rest));
    size_t lead = rest.find_first_not_of('/');
    return command_screen::joinClean(replacement, lead == std::string::npos
                                                      ? std::string_view()
                                                      : std::string_view(rest).substr(lead));
  }
  return !word.empty() && word.front() == '/' ? word : std::string();
}

}  // namespace rizodiv::permissions
