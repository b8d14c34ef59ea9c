#include "rizodiv/permissions/shell_syntax.h"

#include <algorithm>
#include <cctype>
#include <utility>

#include "base/utf8.h"

namespace rizodiv::permissions {

// Named, so a unity build's other files cannot meet these helpers.
namespace shell_parse {

constexpr size_t npos = std::string_view::npos;

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

bool isOperatorChar(char c) { return std::string_view("|&;()<>").find(c) != npos; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Quotes and substitutions nest without end in what an agent may send; past this
// depth the rest of the text is read as still inside, so the scan never runs deep
// on the stack.
constexpr int kMaxNesting = 64;

size_t closeOfParen(std::string_view s, size_t from, int depth = 0);

// Past the closing backquote of a `…` that opens before `from`.
size_t closeOfBackquote(std::string_view s, size_t from) {
  for (size_t i = from; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '`') {
      return i;
    }
  }
  return s.size();
}

// Past a "…" whose opening quote is before `from`: the index of the closing quote.
size_t closeOfDouble(std::string_view s, size_t from, int depth) {
  if (depth > kMaxNesting) return s.size();
  for (size_t i = from; i < s.size(); ++i) {
    if (s[i] == '\\') {
      ++i;
    } else if (s[i] == '"') {
      return i;
    } else if (s[i] == '`') {
      i = closeOfBackquote(s, i + 1);
    } else if (s[i] == '$' && i + 1 < s.size() && s[i + 1] == '(') {
      i = closeOfParen(s, i + 2, depth + 1);
    }
  }
  return s.size();
}

// The index of the `close` that ends an `open` opened before `from`, past quotes
// and substitutions; the end when none.
size_t closeOfBracket(std::string_view s, size_t from, char open, char close, int nesting) {
  if (nesting > kMaxNesting) return s.size();
  int depth = 1;
  for (size_t i = from; i < s.size(); ++i) {
    const char c = s[i];
    if (c == '\\') {
      ++i;
    } else if (c == '\'') {
      i = std::min(s.find('\'', i + 1), s.size());
    } else if (c == '"') {
      i = closeOfDouble(s, i + 1, nesting + 1);
    } else if (c == '`') {
      i = closeOfBackquote(s, i + 1);
    } else if (c == open) {
      ++depth;
    } else if (c == close && --depth == 0) {
      return i;
    }
  }
  return s.size();
}

// The index of the ")" that closes a "(" opened before `from`.
size_t closeOfParen(std::string_view s, size_t from, int nesting) {
  return closeOfBracket(s, from, '(', ')', nesting);
}

// The index of the "}" that closes a "${" opened before `from`.
size_t closeOfBrace(std::string_view s, size_t from) { return closeOfBracket(s, from, '{', '}', 0); }

// A backquoted script with the backslashes that quote inside it removed.
std::string unescapeBackquoted(std::string_view body) {
  std::string out;
  for (size_t i = 0; i < body.size(); ++i) {
    if (body[i] == '\\' && i + 1 < body.size() && std::string_view("\\`$").find(body[i + 1]) != npos) {
      ++i;
    }
    out += body[i];
  }
  return out;
}

// Records the scripts of the $(…) and `…` in `text` (a here-document body).
void collectSubstitutions(std::string_view text, std::vector<std::string>& out) {
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\') {
      ++i;
    } else if (text[i] == '$' && i + 1 < text.size() && text[i + 1] == '(') {
      const size_t close = closeOfParen(text, i + 2);
      out.emplace_back(text.substr(i + 2, close - i - 2));
      i = close;
    } else if (text[i] == '`') {
      const size_t close = closeOfBackquote(text, i + 1);
      out.push_back(unescapeBackquoted(text.substr(i + 1, close - i - 1)));
      i = close;
    }
  }
}

constexpr std::string_view kReservedWords[] = {"if",   "then", "else",  "elif", "fi", "do",
                                               "done", "while", "until", "esac", "!"};

class Parser {
 public:
  explicit Parser(std::string_view text) : s_(text) {}

  std::vector<ShellCommand> run() {
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (isBlank(c)) {
        ++i_;
      } else if (c == '\\' && i_ + 1 < s_.size() && s_[i_ + 1] == '\n') {
        i_ += 2;
      } else if (c == '#') {
        i_ = std::min(s_.find('\n', i_), s_.size());
      } else if (c == '\n') {
        finish("\n");
        ++i_;
        readHereDocuments();
      } else if (c == '|') {
        const bool two = next(1) == '|' || next(1) == '&';
        finish(std::string(s_.substr(i_, two ? 2 : 1)));
        i_ += two ? 2 : 1;
      } else if (c == '&' && next(1) == '>') {
        readRedirect(-1);
      } else if (c == '&') {
        const bool two = next(1) == '&';
        finish(two ? "&&" : "&");
        i_ += two ? 2 : 1;
      } else if (c == ';') {
        size_t len = 1;
        while (len < 3 && (next(len) == ';' || next(len) == '&')) ++len;
        finish(std::string(s_.substr(i_, len)));
        i_ += len;
      } else if (c == '(' || c == ')') {
        finish(std::string(1, c));
        ++i_;
      } else if ((c == '<' || c == '>') && next(1) != '(') {
        readRedirect(-1);
      } else if (!readNumberedRedirect()) {
        ShellWord w = readWord();
        if (cur_.words.empty() && cur_.redirects.empty() && !w.quoted) {
          if (w.text == "{" || w.text == "}") {
            finish(w.text == "{" ? "(" : ")");
            continue;
          }
          if (std::find(std::begin(kReservedWords), std::end(kReservedWords), w.text) !=
              std::end(kReservedWords)) {
            continue;
          }
        }
        cur_.words.push_back(std::move(w));
      }
    }
    finish("");
    return std::move(out_);
  }

 private:
  struct Pending {
    size_t command;
    size_t redirect;
    std::string delimiter;
    bool stripTabs;
  };
  struct Group {
    int pipeline;
    int stage;
  };

  char next(size_t k) const { return i_ + k < s_.size() ? s_[i_ + k] : '\0'; }

  void finish(const std::string& op) {
    if (!cur_.words.empty() || !cur_.redirects.empty()) {
      cur_.pipeline = pipeline_;
      cur_.stage = stage_;
      cur_.next = op;
      out_.push_back(std::move(cur_));
      cur_ = ShellCommand{};
    }
    if (op == "|" || op == "|&") {
      ++stage_;
    } else if (op == "(") {
      groups_.push_back({pipeline_, stage_});
    } else if (op == ")") {
      if (!groups_.empty()) {
        pipeline_ = groups_.back().pipeline;
        stage_ = groups_.back().stage;
        groups_.pop_back();
      }
    } else if (!op.empty()) {
      if (groups_.empty()) {
        pipeline_ = nextPipeline_++;
        stage_ = 0;
      } else {
        pipeline_ = groups_.back().pipeline;
        stage_ = groups_.back().stage;
      }
    }
  }

  // "2>file", "0<&3": digits standing right before a redirection operator.
  bool readNumberedRedirect() {
    size_t j = i_;
    while (j < s_.size() && std::isdigit(static_cast<unsigned char>(s_[j]))) ++j;
    if (j == i_ || j - i_ > 9 || j >= s_.size() || (s_[j] != '<' && s_[j] != '>')) return false;
    if (j + 1 < s_.size() && s_[j + 1] == '(') return false;
    const int fd = std::stoi(std::string(s_.substr(i_, j - i_)));
    i_ = j;
    readRedirect(fd);
    return true;
  }

  void readRedirect(int fd) {
    static constexpr std::string_view kOperators[] = {"&>>", "<<<", "<<-", "&>", "<<", "<>",
                                                      "<&",  ">>",  ">|",  ">&", "<",  ">"};
    ShellRedirect r;
    r.fd = fd;
    for (std::string_view op : kOperators) {
      if (s_.substr(i_).starts_with(op)) {
        r.op = op;
        break;
      }
    }
    i_ += r.op.size();
    while (i_ < s_.size() && isBlank(s_[i_])) ++i_;
    // The target is a word, or a process substitution as in "< <(cmd)".
    const bool substitution = (next(0) == '<' || next(0) == '>') && next(1) == '(';
    if (i_ < s_.size() && s_[i_] != '\n' && (!isOperatorChar(s_[i_]) || substitution)) {
      r.target = readWord();
    }
    if (r.op == "<<" || r.op == "<<-") {
      pending_.push_back({out_.size(), cur_.redirects.size(), r.target.text, r.op == "<<-"});
      // The body's substitutions are expanded only when no part of the
      // delimiter was quoted.
      const bool quoted = r.target.quoted;
      r.target = ShellWord{};
      r.target.quoted = quoted;
    }
    cur_.redirects.push_back(std::move(r));
  }

  void readHereDocuments() {
    for (const Pending& p : pending_) {
      std::string body;
      while (i_ < s_.size()) {
        const size_t end = std::min(s_.find('\n', i_), s_.size());
        std::string_view line = s_.substr(i_, end - i_);
        i_ = std::min(end + 1, s_.size());
        std::string_view bare = line;
        if (p.stripTabs) {
          while (!bare.empty() && bare.front() == '\t') bare.remove_prefix(1);
        }
        if (bare == p.delimiter) break;
        body.append(bare);
        body += '\n';
      }
      if (p.command < out_.size() && p.redirect < out_[p.command].redirects.size()) {
        ShellWord& target = out_[p.command].redirects[p.redirect].target;
        if (!target.quoted) collectSubstitutions(body, target.substitutions);
        target.text = std::move(body);
      }
    }
    pending_.clear();
  }

  void readDollarParen(ShellWord& w) {
    const size_t close = closeOfParen(s_, i_ + 2);
    w.substitutions.emplace_back(s_.substr(i_ + 2, close - i_ - 2));
    const size_t end = std::min(close + 1, s_.size());
    w.text.append(s_.substr(i_, end - i_));
    i_ = end;
  }

  void readBackquote(ShellWord& w) {
    const size_t close = closeOfBackquote(s_, i_ + 1);
    w.substitutions.push_back(unescapeBackquoted(s_.substr(i_ + 1, close - i_ - 1)));
    const size_t end = std::min(close + 1, s_.size());
    w.text.append(s_.substr(i_, end - i_));
    i_ = end;
  }

  void readBraced(ShellWord& w) {
    const size_t end = std::min(closeOfBrace(s_, i_ + 2) + 1, s_.size());
    w.text.append(s_.substr(i_, end - i_));
    i_ = end;
  }

  // A $(…), ${…} or `…` at the cursor, kept as written in the word; false when
  // none stands there.
  bool readExpansion(ShellWord& w) {
    if (next(0) == '$' && next(1) == '(') {
      readDollarParen(w);
    } else if (next(0) == '$' && next(1) == '{') {
      readBraced(w);
    } else if (next(0) == '`') {
      readBackquote(w);
    } else {
      return false;
    }
    return true;
  }

  void readDouble(ShellWord& w) {
    w.quoted = true;
    ++i_;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        return;
      }
      if (c == '\\' && i_ + 1 < s_.size() && std::string_view("$`\"\\\n").find(s_[i_ + 1]) != npos) {
        if (s_[i_ + 1] != '\n') w.text += s_[i_ + 1];
        i_ += 2;
      } else if (!readExpansion(w)) {
        w.text += c;
        ++i_;
      }
    }
  }

  // $'…': the escapes of bash's ANSI-C quoting.
  void readAnsiC(ShellWord& w) {
    w.quoted = true;
    i_ += 2;
    while (i_ < s_.size() && s_[i_] != '\'') {
      if (s_[i_] != '\\' || i_ + 1 >= s_.size()) {
        w.text += s_[i_++];
        continue;
      }
      const char e = s_[i_ + 1];
      i_ += 2;
      static constexpr std::string_view kFrom = "abeEfnrtv\\'\"?";
      static constexpr std::string_view kTo = "\a\b\x1b\x1b\f\n\r\t\v\\'\"?";
      if (size_t k = kFrom.find(e); k != npos) {
        w.text += kTo[k];
      } else if (e >= '0' && e <= '7') {
        int value = e - '0';
        for (int n = 0; n < 2 && i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '7'; ++n) {
          value = value * 8 + (s_[i_++] - '0');
        }
        w.text += static_cast<char>(value & 0xff);
      } else if (e == 'x' || e == 'u' || e == 'U') {
        const int most = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        uint32_t value = 0;
        int n = 0;
        for (; n < most && i_ < s_.size() && hexValue(s_[i_]) >= 0; ++n) {
          value = value * 16 + static_cast<uint32_t>(hexValue(s_[i_++]));
        }
        if (n == 0) {
          w.text += '\\';
          w.text += e;
        } else if (e == 'x') {
          w.text += static_cast<char>(value);
        } else {
          base::appendRune(w.text, static_cast<char32_t>(value));
        }
      } else if (e == 'c' && i_ < s_.size()) {
        w.text += static_cast<char>(s_[i_++] & 0x1f);
      } else {
        w.text += '\\';
        w.text += e;
      }
    }
    i_ = std::min(i_ + 1, s_.size());
  }

  ShellWord readWord() {
    ShellWord w;
    if (i_ + 1 < s_.size() && (s_[i_] == '<' || s_[i_] == '>') && s_[i_ + 1] == '(') {
      const size_t close = closeOfParen(s_, i_ + 2);
      w.substitutions.emplace_back(s_.substr(i_ + 2, close - i_ - 2));
      const size_t end = std::min(close + 1, s_.size());
      w.text = s_.substr(i_, end - i_);
      w.processSubstitution = true;
      i_ = end;
      return w;
    }
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (isBlank(c) || c == '\n' || isOperatorChar(c)) break;
      if (c == '\\') {
        if (i_ + 1 < s_.size() && s_[i_ + 1] != '\n') w.text += s_[i_ + 1];
        w.quoted = true;
        i_ += 2;
      } else if (c == '\'') {
        const size_t close = std::min(s_.find('\'', i_ + 1), s_.size());
        w.text.append(s_.substr(i_ + 1, close - i_ - 1));
        w.quoted = true;
        i_ = std::min(close + 1, s_.size());
      } else if (c == '$' && next(1) == '\'') {
        readAnsiC(w);
      } else if (c == '$' && next(1) == '"') {
        ++i_;  // a translated string reads as a double-quoted one
      } else if (c == '"') {
        readDouble(w);
      } else if (!readExpansion(w)) {
        w.text += c;
        ++i_;
      }
    }
    i_ = std::min(i_, s_.size());
    return w;
  }

  std::string_view s_;
  size_t i_ = 0;
  std::vector<ShellCommand> out_;
  ShellCommand cur_;
  std::vector<Pending> pending_;
  std::vector<Group> groups_;
  int pipeline_ = 0;
  int nextPipeline_ = 1;
  int stage_ = 0;
};

std::string renderWord(const std::string& text) {
  const bool plain =
      !text.empty() && std::none_of(text.begin(), text.end(), [](char c) {
        return std::isspace(static_cast<unsigned char>(c)) ||
               std::string_view("'\"\\|&;()<>`").find(c) != npos;
      });
  if (plain) return text;
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

}  // namespace shell_parse

std::vector<ShellCommand> parseShellCommands(std::string_view text) {
  return shell_parse::Parser(text).run();
}

std::string renderShellCommands(const std::vector<ShellCommand>& commands) {
  std::string out;
  for (const ShellCommand& c : commands) {
    std::string line;
    for (const ShellWord& w : c.words) {
      if (!line.empty()) line += ' ';
      line += shell_parse::renderWord(w.text);
    }
    for (const ShellRedirect& r : c.redirects) {
      if (!line.empty()) line += ' ';
      if (r.fd >= 0) line += std::to_string(r.fd);
      line += r.op;
      if (r.op != "<<" && r.op != "<<-") line += shell_parse::renderWord(r.target.text);
    }
    out += line;
    if (!c.next.empty()) out += c.next == "\n" ? std::string("; ") : " " + c.next + " ";
  }
  return out;
}

}  // namespace rizodiv::permissions
