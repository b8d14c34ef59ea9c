// Titles, projects and start times of listed chat histories, read from the
// session files themselves and from the title indexes both tools keep.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string_view>

#include "base/json.h"
#include "base/strings.h"
#include "base/time_format.h"
#include "base/utf8.h"
#include "rizodiv/account/chat_history.h"
#include "rizodiv/files/regular_file.h"

namespace rizodiv::account {

using Json = nlohmann::json;

namespace {

constexpr int64_t kHeadBytes = 2097152;
constexpr int64_t kTailBytes = 262144;
constexpr int64_t kClaudeIndexBytes = 2097152;
constexpr int64_t kCodexIndexBytes = 8388608;
constexpr size_t kCodexLineBytes = 262144;
constexpr size_t kTitleRunes = 180;

// Reads at most `n` bytes at `offset`; short only at the end of the file.
std::string readAt(int fd, int64_t offset, int64_t n) {
  std::string out(static_cast<size_t>(std::max<int64_t>(n, 0)), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t r = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

// The named file inside `rootFd` when it opens and is a regular file.
std::optional<std::pair<base::UniqueFd, int64_t>> openRegular(int rootFd, const std::string& rel) {
  auto file = files::openHistoryFile(rootFd, rel);
  if (!file) return std::nullopt;
  struct stat st {};
  if (::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return std::make_pair(std::move(*file), static_cast<int64_t>(st.st_size));
}

// One JSON object per line; other lines give nothing. Bytes that are not UTF-8
// are read as U+FFFD, as the tools that wrote them would.
std::optional<Json> parseObject(std::string_view line) {
  Json v = base::isValidUtf8(line) ? Json::parse(line, nullptr, false)
                                   : Json::parse(base::toValidUtf8(line, "\uFFFD"), nullptr, false);
  if (v.is_discarded() || !v.is_object()) return std::nullopt;
  return v;
}

const Json& member(const Json& obj, std::string_view key) {
  static const Json none;
  if (!obj.is_object()) return none;
  auto it = obj.find(key);
  return it != obj.end() ? *it : none;
}

bool blank(std::string_view s) { return base::trimSpace(s).empty(); }

// The last element of a slash or backslash path, trailing separators ignored.
std::string_view lastElement(std::string_view p) {
  while (p.size() > 1 && (p.back() == '/' || p.back() == '\\')) p.remove_suffix(1);
  size_t cut = p.find_last_of("/\\");
  return cut == std::string_view::npos || p.size() == 1 ? p : p.substr(cut + 1);
}

// The base name of a working folder, written with either separator.
std::string projectOf(std::string cwd) {
  std::replace(cwd.begin(), cwd.end(), '\\', '/');
  std::string clean = std::filesystem::path(cwd).lexically_normal().generic_string();
  if (clean.empty()) clean = ".";
  return historyShort(lastElement(clean), 80);
}

// Removes every <environment_context …>…</…> block and its two kin; a block whose
// end never comes stays.
std::string removeContextBlocks(std::string text) {
  static constexpr std::string_view kNames[] = {"environment_context", "system-reminder",
                                                "permissions_instructions"};
  size_t from = 0;
  while (from < text.size()) {
    size_t open = text.find('<', from);
    if (open == std::string::npos) break;
    bool named = false;
    for (auto n : kNames) named = named || std::string_view(text).substr(open + 1).starts_with(n);
    size_t headEnd = named ? text.find('>', open) : std::string::npos;
    size_t end = std::string::npos;
    size_t endLen = 0;
    if (headEnd != std::string::npos) {
      for (auto n : kNames) {
        const std::string close = "</" + std::string(n) + ">";
        size_t at = text.find(close, headEnd + 1);
        if (at != std::string::npos && at < end) end = at, endLen = close.size();
      }
    }
    if (end == std::string::npos) {
      from = open + 1;
      continue;
    }
    text.erase(open, end + endLen - open);
    from = open;
  }
  return text;
}

// "Security review: a, b, c" from the changed-files list of a review request, or "".
std::string securityReviewTitle(std::string_view text) {
  size_t at = text.find("Changed files (");
  if (at == std::string_view::npos) return {};
  std::string_view rest = text.substr(at + 15);
  size_t colon = rest.find(":\n");
  size_t colonCr = rest.find(":\r\n");
  if (colonCr != std::string_view::npos && colonCr < colon) {
    rest = rest.substr(colonCr + 3);
  } else if (colon != std::string_view::npos) {
    rest = rest.substr(colon + 2);
  } else {
    return {};
  }
  std::vector<std::string> names;
  while (!rest.empty() && names.size() < 3) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (blank(line)) break;
    std::string_view body = line;
    while (!body.empty() && (body.front() == ' ' || body.front() == '\t' || body.front() == '\v' ||
                             body.front() == '\f')) {
      body.remove_prefix(1);
    }
    if (!body.starts_with("- ")) continue;
    body.remove_prefix(2);
    if (size_t cr = body.find('\r'); cr != std::string_view::npos) body = body.substr(0, cr);
    if (body.empty()) continue;
    names.emplace_back(lastElement(base::trimSpace(body)));
  }
  if (names.empty()) return {};
  std::string joined;
  for (const auto& n : names) joined += (joined.empty() ? "" : ", ") + n;
  return historyShort("Security review: " + joined, kTitleRunes);
}

std::optional<int64_t> parseStamp(const std::string& text) {
  auto t = base::parseRfc3339(text);
  if (!t) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count();
}

// The content of the person's message this line carries, or null.
const Json* personContent(const Json& line, const std::string& type) {
  const Json& payload = member(line, "payload");
  if (type == "message" && base::jsonString(line, "role") == "user") return &member(line, "content");
  if (type == "user") return &member(member(line, "message"), "content");
  if (type == "response_item" && base::jsonString(payload, "role") == "user") return &member(payload, "content");
  if (type == "event_msg" && base::jsonString(payload, "type") == "user_message") return &member(payload, "message");
  return nullptr;
}

}  // namespace

std::string historyShort(std::string_view text, size_t limit) {
  std::string kept(text);
  std::erase(kept, '\0');
  std::string joined;
  for (auto word : base::splitFields(kept)) {
    if (!joined.empty()) joined += ' ';
    joined += word;
  }
  if (base::countRunes(joined) <= limit) return joined;
  return std::string(base::cutRunes(joined, limit)) + "…";
}

std::string historyPrompt(const nlohmann::json& content) {
  std::vector<std::string> texts;
  if (content.is_string()) {
    texts.push_back(content.get<std::string>());
  } else if (content.is_array()) {
    for (const auto& part : content) {
      const std::string type = base::jsonString(part, "type");
      if ((type == "text" || type == "input_text") && member(part, "text").is_string()) {
        texts.push_back(part["text"].get<std::string>());
      }
    }
  }
  for (const auto& raw : texts) {
    std::string text(base::trimSpace(raw));
    if (text.starts_with("<codex_internal_context")) {
      size_t open = text.find("<objective>");
      size_t close = open == std::string::npos ? open : text.find("</objective>", open + 11);
      if (close == std::string::npos) continue;
      text = text.substr(open + 11, close - open - 11);
    }
    text = std::string(base::trimSpace(removeContextBlocks(std::move(text))));
    if (text.empty() || text.starts_with("# AGENTS.md") || text.starts_with("# Context for") ||
        text.starts_with("<")) {
      continue;
    }
    if (text.starts_with("Review this change for security vulnerabilities.")) {
      std::string review = securityReviewTitle(text);
      if (!review.empty()) return review;
    }
    return historyShort(text, kTitleRunes);
  }
  return {};
}

chatHistorySession chatHistoryDetails(int rootFd, const std::string& rel, const std::string& source) {
  chatHistorySession out;
  out.title = source == "web-export" ? "Web conversations"
              : source.starts_with("codex") ? "Codex conversation"
                                            : "Claude conversation";
  if (source == "web-export") return out;
  auto file = openRegular(rootFd, rel);
  if (!file) return out;
  const int fd = file->first.get();
  const int64_t size = file->second;
  std::string data = readAt(fd, 0, kHeadBytes);
  if (size > kHeadBytes) {
    data += '\n';
    data += readAt(fd, std::max(size - kTailBytes, kHeadBytes), kTailBytes);
  }

  std::string subagent, custom, summary, prompt;
  bool haveProject = false, haveStarted = false;
  std::string_view rest = data;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view raw = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    auto line = parseObject(raw);
    if (!line) continue;
    const std::string type = base::jsonString(*line, "type");
    const Json& payload = member(*line, "payload");
    const bool meta = type == "session_meta";

    if (meta && subagent.empty()) {
      const Json& path = member(member(member(member(payload, "source"), "subagent"), "thread_spawn"),
                                "agent_path");
      if (path.is_string() && !path.get<std::string>().empty()) {
        std::string name(lastElement(path.get<std::string>()));
        std::replace(name.begin(), name.end(), '_', ' ');
        std::replace(name.begin(), name.end(), '-', ' ');
        subagent = "Subagent: " + name;
      }
    }

    std::string cwd = base::jsonString(*line, "cwd"), stamp = base::jsonString(*line, "timestamp");
    if (meta && member(payload, "cwd").is_string()) cwd = payload["cwd"].get<std::string>();
    if (meta && member(payload, "timestamp").is_string()) stamp = payload["timestamp"].get<std::string>();
    if (!haveProject && !cwd.empty()) {
      out.project = projectOf(cwd);
      haveProject = true;
    }
    if (!haveStarted && !stamp.empty()) {
      if (auto t = parseStamp(stamp)) {
        out.started = *t;
        haveStarted = true;
      }
    }

    if (type == "custom-title") {
      std::string t = base::jsonString(*line, "customTitle");
      if (!blank(t)) custom = t;
    } else if (meta && custom.empty()) {
      std::string t = base::jsonString(payload, "title");
      if (blank(t)) t = base::jsonString(payload, "name");
      if (!blank(t)) custom = t;
    }
    if (type == "summary") {
      std::string s = base::jsonString(*line, "summary");
      if (!blank(s)) summary = s;
    }

    if (prompt.empty() && !base::jsonBool(*line, "isSidechain") && !base::jsonBool(*line, "isCompactSummary") &&
        !base::jsonBool(*line, "isMeta")) {
      if (const Json* content = personContent(*line, type)) prompt = historyPrompt(*content);
    }
  }

  if (!custom.empty()) {
    out.title = historyShort(custom, kTitleRunes);
    out.explicitTitle = true;
  } else if (!summary.empty()) {
    out.title = historyShort(summary, kTitleRunes);
  } else if (!prompt.empty()) {
    out.title = prompt;
  } else if (!subagent.empty()) {
    out.title = historyShort(subagent, kTitleRunes);
  }
  return out;
}

std::map<std::string, std::string, std::less<>> chatHistoryClaudeTitles(int rootFd,
                                                                         const std::string& relFolder) {
  std::map<std::string, std::string, std::less<>> titles;
  auto file = openRegular(rootFd, relFolder.empty() ? "sessions-index.json"
                                                    : relFolder + "/sessions-index.json");
  if (!file || file->second > kClaudeIndexBytes) return titles;
  auto index = parseObject(readAt(file->first.get(), 0, kClaudeIndexBytes));
  if (!index) return titles;
  const Json& entries = member(*index, "entries");
  if (!entries.is_array()) return titles;
  for (const auto& e : entries) {
    if (!e.is_object() || base::jsonBool(e, "isSidechain")) continue;
    const std::string id = base::jsonString(e, "sessionId");
    std::string title = base::jsonString(e, "customTitle");
    if (title.empty()) title = base::jsonString(e, "summary");
    if (id.empty() || blank(title)) continue;
    titles[id] = historyShort(title, kTitleRunes);
  }
  return titles;
}

std::map<std::string, std::string, std::less<>> chatHistoryCodexTitles(const std::string& sessionsFolder) {
  std::map<std::string, std::string, std::less<>> titles;
  if (sessionsFolder.empty()) return titles;
  const std::string home = std::filesystem::path(sessionsFolder).parent_path().string();
  base::UniqueFd root(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.valid()) return titles;
  auto file = openRegular(root.get(), "session_index.jsonl");
  if (!file) return titles;
  const std::string data = readAt(file->first.get(), 0, kCodexIndexBytes);
  std::string_view rest = data;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    if (nl == std::string_view::npos ? rest.size() > kCodexLineBytes : nl > kCodexLineBytes) break;
    std::string_view raw = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    auto line = parseObject(raw);
    if (!line) continue;
    const std::string id = base::jsonString(*line, "id");
    const std::string name = base::jsonString(*line, "thread_name");
    if (id.size() < 16 || id.size() > 128 || blank(name)) continue;
    std::string collapsed;
    for (auto word : base::splitFields(name)) collapsed += (collapsed.empty() ? "" : " ") + std::string(word);
    titles[id] = std::string(base::cutRunes(collapsed, 120));
  }
  return titles;
}

}  // namespace rizodiv::account
