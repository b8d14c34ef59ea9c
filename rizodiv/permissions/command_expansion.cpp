#include "rizodiv/permissions/command_expansion.h"

#include <fnmatch.h>
#include <stdlib.h>

#include <algorithm>
#include <cctype>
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
    if (value && braced && close != std::string_view::npos && !known) {
      // The other operators, by the one evaluator: what it cannot evaluate
      // stays as written, what outgrows the budget stops the substitution.
      bool tooLarge = false;
      bool wordFailed = false;
      const std::optional<std::string> result = evaluateParameter(
          *value, op,
          [&](std::string_view w) -> std::optional<std::string> {
            std::string piece;
            if (depth >= kMaxWordDepth || !substituteIn(w, variables, depth + 1, left, piece)) {
              wordFailed = true;
              return std::nullopt;
            }
            return piece;
          },
          left, &tooLarge);
      if (tooLarge || wordFailed) return false;
      if (result) {
        if (!put(*result)) return false;
        i = close + 1;
        continue;
      }
    }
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

namespace {

// A pattern with a wildcard is tried at each place of the value: on longer
// values the forms that cut at one end only, and shorter ones for replacements
// anywhere, so one word costs a bounded time.
constexpr size_t kMaxPatternValue = 4096;
constexpr size_t kMaxReplaceValue = 256;
// Braces in a longer word are not expanded: the words they make stay small.
constexpr size_t kMaxBracedWordSize = 4096;


bool matches(const std::string& pattern, std::string_view text) {
  return ::fnmatch(pattern.c_str(), std::string(text).c_str(), 0) == 0;
}

// A substring's offset or length as written: a number, signed, spaced or in
// parentheses. Arithmetic beyond that is not evaluated here.
std::optional<long> plainNumber(std::string_view t) {
  auto trim = [](std::string_view v) {
    const size_t a = v.find_first_not_of(' ');
    if (a == std::string_view::npos) return std::string_view();
    return v.substr(a, v.find_last_not_of(' ') - a + 1);
  };
  t = trim(t);
  if (t.size() >= 2 && t.front() == '(' && t.back() == ')') t = trim(t.substr(1, t.size() - 2));
  bool negative = false;
  if (!t.empty() && (t.front() == '-' || t.front() == '+')) {
    negative = t.front() == '-';
    t = trim(t.substr(1));
  }
  if (t.empty() || t.size() > 9 || t.find_first_not_of("0123456789") != std::string_view::npos) {
    return std::nullopt;
  }
  const long n = std::stol(std::string(t));
  return negative ? -n : n;
}

// The closing brace of the "${" at `open`, nested ones skipped.
size_t closingBrace(std::string_view text, size_t open) {
  int depth = 0;
  for (size_t k = open; k < text.size(); ++k) {
    if (text[k] == '{') {
      ++depth;
    } else if (text[k] == '}' && --depth == 0) {
      return k;
    }
  }
  return std::string_view::npos;
}

bool isKnownName(std::string_view name) {
  return name == "HOME" || name == "PWD" || name == "OLDPWD";
}

// The value of a known variable: none when it is not known here.
std::optional<std::string> knownValue(std::string_view name, const KnownValues& known) {
  if (name == "HOME") return known.home.empty() ? std::nullopt : std::optional(known.home);
  if (name == "PWD") return known.pwd.empty() ? std::nullopt : std::optional(known.pwd);
  return known.oldpwd;
}

// `text` with each parameter form of a known variable put in. `strict`: a form
// that cannot be evaluated (or a variable not known) gives none; else it stays
// as written.
std::optional<std::string> putInKnown(std::string_view text, const KnownValues& known, bool strict,
                                      int depth) {
  if (text.find('$') == std::string_view::npos) return std::string(text);
  if (depth > kMaxWordDepth) return std::nullopt;
  std::string out;
  for (size_t i = 0; i < text.size();) {
    if (text[i] != '$' || i + 1 >= text.size()) {
      out += text[i++];
      continue;
    }
    if (text[i + 1] != '{') {
      size_t end = i + 1;
      while (end < text.size() && isNameChar(text[end])) ++end;
      const std::string_view name = text.substr(i + 1, end - i - 1);
      std::optional<std::string> value;
      if (isKnownName(name)) value = knownValue(name, known);
      if (isKnownName(name) && (value || strict)) {
        if (!value) return std::nullopt;
        out += *value;
      } else {
        out += text.substr(i, end - i);
      }
      i = end;
      continue;
    }
    const size_t close = closingBrace(text, i + 1);
    if (close == std::string_view::npos) {
      out += text.substr(i);
      break;
    }
    std::string_view inner = text.substr(i + 2, close - i - 2);
    const bool length = inner.size() > 1 && inner.front() == '#';
    const bool indirect = inner.starts_with("!");
    if (length || indirect) inner.remove_prefix(1);
    size_t nameEnd = 0;
    while (nameEnd < inner.size() && isNameChar(inner[nameEnd])) ++nameEnd;
    const std::string_view name = inner.substr(0, nameEnd);
    const std::string_view op = inner.substr(nameEnd);
    std::optional<std::string> value;
    if (isKnownName(name)) value = knownValue(name, known);
    std::optional<std::string> result;
    if (value && !indirect && !(length && !op.empty())) {
      result =
          length ? std::optional(std::to_string(value->size()))
                 : evaluateParameter(
                       *value, op,
                       [&](std::string_view w) { return putInKnown(w, known, strict, depth + 1); },
                       kMaxPatternValue * 16);
    }
    if (result) {
      out += *result;
    } else if (strict && isKnownName(name)) {
      return std::nullopt;
    } else {
      out += text.substr(i, close + 1 - i);
    }
    i = close + 1;
  }
  return out;
}

// The words brace expansion makes of `word`, appended to `out`; false past
// kMaxBraceWords. "${…}" is a parameter, never a brace expansion.
bool expandBraces(const std::string& word, std::vector<std::string>& out, int& work) {
  if (--work < 0) return false;
  for (size_t i = 0; i < word.size(); ++i) {
    if (word[i] == '$' && i + 1 < word.size() && word[i + 1] == '{') {
      const size_t close = closingBrace(word, i + 1);
      if (close == std::string::npos) break;
      i = close;
      continue;
    }
    if (word[i] != '{') continue;
    // The matching brace, and the commas at this level.
    std::vector<size_t> commas;
    size_t close = std::string::npos;
    int depth = 0;
    for (size_t k = i; k < word.size(); ++k) {
      if (word[k] == '$' && k + 1 < word.size() && word[k + 1] == '{') {
        const size_t end = closingBrace(word, k + 1);
        if (end == std::string::npos) break;
        k = end;
      } else if (word[k] == '{') {
        ++depth;
      } else if (word[k] == '}' && --depth == 0) {
        close = k;
        break;
      } else if (word[k] == ',' && depth == 1) {
        commas.push_back(k);
      }
    }
    if (close == std::string::npos)
      return out.size() < kMaxBraceWords && (out.push_back(word), true);
    const std::string before = word.substr(0, i);
    const std::string after = word.substr(close + 1);
    std::vector<std::string> items;
    if (!commas.empty()) {
      size_t from = i + 1;
      commas.push_back(close);
      for (size_t c : commas) {
        items.push_back(word.substr(from, c - from));
        from = c + 1;
      }
    } else {
      // {x..y} and {x..y..step}, of numbers or of single letters.
      const std::string body = word.substr(i + 1, close - i - 1);
      const size_t dots = body.find("..");
      if (dots == std::string::npos) continue;
      const std::string_view from = std::string_view(body).substr(0, dots);
      std::string_view to = std::string_view(body).substr(dots + 2);
      long step = 1;
      if (const size_t more = to.find(".."); more != std::string_view::npos) {
        const std::optional<long> s = plainNumber(to.substr(more + 2));
        if (!s || to.substr(more + 2).find(' ') != std::string_view::npos) continue;
        step = *s == 0 ? 1 : (*s < 0 ? -*s : *s);
        to = to.substr(0, more);
      }
      const std::optional<long> a = plainNumber(from), b = plainNumber(to);
      const bool letters =
          from.size() == 1 && to.size() == 1 && std::isalpha(from[0]) && std::isalpha(to[0]);
      if (!(a && b && from.find(' ') == std::string_view::npos &&
            to.find(' ') == std::string_view::npos) &&
          !letters) {
        continue;
      }
      const long x = letters ? from[0] : *a, y = letters ? to[0] : *b;
      if ((y > x ? y - x : x - y) / step >= static_cast<long>(kMaxBraceWords)) return false;
      for (long v = x; y >= x ? v <= y : v >= y; v += y >= x ? step : -step) {
        items.push_back(letters ? std::string(1, static_cast<char>(v)) : std::to_string(v));
      }
    }
    for (const std::string& item : items) {
      if (!expandBraces(before + item + after, out, work)) return false;
    }
    return true;
  }
  if (out.size() >= kMaxBraceWords) return false;
  out.push_back(word);
  return true;
}

// The tilde form at the start of `word` put in; none when it names a folder
// not known here (~- without OLDPWD, a place on the folder stack).
std::optional<std::string> putInTilde(const std::string& word, const KnownValues& known) {
  if (!word.starts_with("~")) return word;
  const size_t slash = std::min(word.find('/'), word.size());
  const std::string prefix = word.substr(1, slash - 1);
  std::string dir;
  if (prefix.empty()) {
    dir = known.home;
  } else if (prefix == "+") {
    if (known.pwd.empty()) return std::nullopt;
    dir = known.pwd;
  } else if (prefix == "-") {
    if (!known.oldpwd) return std::nullopt;
    dir = *known.oldpwd;
  } else if (prefix.find_first_not_of("+-0123456789") == std::string::npos) {
    return std::nullopt;
  } else if (prefix.find_first_of("$`\"'\\{}") == std::string::npos) {
    dir = platform::homeDirOf(prefix);
  }
  if (dir.empty()) return word;
  return dir + word.substr(slash);
}

}  // namespace

std::optional<std::string> evaluateParameter(
    const std::string& value, std::string_view op,
    const std::function<std::optional<std::string>(std::string_view)>& word, size_t limit,
    bool* tooLarge) {
  auto result = [&](std::string r) -> std::optional<std::string> {
    if (r.size() > limit) {
      if (tooLarge) *tooLarge = true;
      return std::nullopt;
    }
    return r;
  };
  if (op.empty() || op == "[0]" || op == "[@]" || op == "[*]") return result(value);
  const char kind = op.front();
  const bool colon = kind == ':';
  if (colon && op.size() >= 2 && std::string_view("-=?+").find(op[1]) != std::string_view::npos) {
    // With a colon an empty value counts as unset; ${NAME:?} of one would stop the shell.
    if (op[1] == '+') return value.empty() ? std::optional<std::string>("") : word(op.substr(2));
    return value.empty() ? word(op.substr(2)) : result(value);
  }
  if (std::string_view("-=?+").find(kind) != std::string_view::npos) {
    return kind == '+' ? word(op.substr(1)) : result(value);
  }
  if (colon) {
    const std::string_view spec = op.substr(1);
    const size_t second = spec.find(':');
    const std::optional<long> offset = plainNumber(spec.substr(0, second));
    if (!offset) return std::nullopt;
    const long n = static_cast<long>(value.size());
    long from = *offset < 0 ? n + *offset : *offset;
    if (from < 0 || from > n) return std::string();
    long to = n;
    if (second != std::string_view::npos) {
      const std::optional<long> length = plainNumber(spec.substr(second + 1));
      if (!length) return std::nullopt;
      to = *length < 0 ? n + *length : std::min(n, from + *length);
      if (to < from) return std::nullopt;  // bash stops with an error
    }
    return value.substr(from, to - from);
  }
  if (kind == '#' || kind == '%') {
    const bool longest = op.size() > 1 && op[1] == kind;
    const std::optional<std::string> pattern = word(op.substr(longest ? 2 : 1));
    if (!pattern) return std::nullopt;
    if (hasWildcard(*pattern) && value.size() > kMaxPatternValue) return std::nullopt;
    const size_t n = value.size();
    const std::string_view v(value);
    for (size_t step = 0; step <= n; ++step) {
      // Shortest first, or longest first.
      const size_t k = longest ? n - step : step;
      if (kind == '#' && matches(*pattern, v.substr(0, k))) return value.substr(k);
      if (kind == '%' && matches(*pattern, v.substr(n - k))) return value.substr(0, n - k);
    }
    return result(value);
  }
  if (kind == '/') {
    std::string_view rest = op.substr(1);
    const char mode =
        !rest.empty() && std::string_view("/#%").find(rest[0]) != std::string_view::npos ? rest[0]
                                                                                         : '\0';
    if (mode) rest.remove_prefix(1);
    const size_t slash = rest.find('/');
    const std::optional<std::string> pattern = word(rest.substr(0, slash));
    const std::optional<std::string> replacement = slash == std::string_view::npos
                                                       ? std::optional<std::string>("")
                                                       : word(rest.substr(slash + 1));
    // bash puts the matched text in for "&" in the replacement.
    if (!pattern || !replacement || replacement->find('&') != std::string::npos)
      return std::nullopt;
    if (pattern->empty()) {
      // An empty pattern matches only at an anchor.
      if (mode == '#') return result(*replacement + value);
      if (mode == '%') return result(value + *replacement);
      return result(value);
    }
    const bool wild = hasWildcard(*pattern);
    if (wild && value.size() > kMaxReplaceValue) return std::nullopt;
    const size_t n = value.size();
    const std::string_view v(value);
    if (mode == '#' || mode == '%') {
      for (size_t step = 0; step <= n; ++step) {
        const size_t k = n - step;  // the longest match first
        if (mode == '#' && matches(*pattern, v.substr(0, k))) {
          return result(*replacement + value.substr(k));
        }
        if (mode == '%' && matches(*pattern, v.substr(n - k))) {
          return result(value.substr(0, n - k) + *replacement);
        }
      }
      return result(value);
    }
    std::string out;
    size_t i = 0;
    while (i < n) {
      size_t end = std::string::npos;
      if (!wild) {
        if (v.substr(i).starts_with(*pattern)) end = i + pattern->size();
      } else {
        for (size_t j = n; j > i; --j) {
          if (matches(*pattern, v.substr(i, j - i))) {
            end = j;
            break;
          }
        }
      }
      if (end == std::string::npos) {
        out += value[i++];
        continue;
      }
      out += *replacement;
      if (out.size() > limit) return result(std::move(out));
      i = end;
      if (mode != '/') {
        out += v.substr(i);
        break;
      }
    }
    return result(std::move(out));
  }
  if (op == "^" || op == "^^" || op == "," || op == ",,") {
    std::string out = value;
    const bool up = kind == '^';
    for (size_t k = 0; k < (op.size() == 2 ? out.size() : std::min<size_t>(1, out.size())); ++k) {
      out[k] = static_cast<char>(up ? std::toupper(static_cast<unsigned char>(out[k]))
                                    : std::tolower(static_cast<unsigned char>(out[k])));
    }
    return out;
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> expandWordAsBash(std::string_view word,
                                                         const KnownValues& known) {
  std::vector<std::string> braced;
  int work = 4 * static_cast<int>(kMaxBraceWords);
  if (word.find('{') == std::string_view::npos) {
    braced.emplace_back(word);
  } else if (word.size() > kMaxBracedWordSize) {
    return std::nullopt;
  } else if (!expandBraces(std::string(word), braced, work)) {
    return std::nullopt;
  }
  std::vector<std::string> out;
  out.reserve(braced.size());
  for (const std::string& w : braced) {
    std::optional<std::string> tilde = putInTilde(w, known);
    if (!tilde) return std::nullopt;
    std::optional<std::string> text = putInKnown(*tilde, known, true, 0);
    if (!text) return std::nullopt;
    out.push_back(std::move(*text));
  }
  return out;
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
  // Only HOME's forms: other variables may change before the word is used.
  const KnownValues known{.home = home};
  out += putInKnown(word.substr(i), known, false, 0).value_or(std::string(word.substr(i)));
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
