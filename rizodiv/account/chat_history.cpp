#include "rizodiv/account/chat_history.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "platform/paths.h"
#include "platform/user_dirs.h"
#include "rizodiv/account/account.h"
#include "rizodiv/app.h"
#include "rizodiv/files/regular_file.h"
#include "rizodiv/files/ssh_import.h"

namespace rizodiv::account {

namespace fs = std::filesystem;
using Json = nlohmann::json;

namespace {

constexpr const char* kSources[] = {"claude-code", "codex", "codex-archive", "web-export"};
constexpr size_t kMaxIdLength = 4096;
constexpr size_t kMaxListed = 2000;
constexpr size_t kMaxVisited = 20000;
constexpr int64_t kChunkBytes = 1048576;

constexpr auto kConsentSlide = std::chrono::minutes(10);
constexpr auto kConsentMost = std::chrono::minutes(30);
constexpr auto kQuietAfterNo = std::chrono::seconds(30);

Json refusal(const std::string& error, const std::string& code = {}) {
  Json out = {{"error", error}};
  if (!code.empty()) out["code"] = code;
  return out;
}

Json unavailable() {
  return refusal("Session is missing, unreadable, or outside the history folders",
                 "history_unavailable");
}

Json tooLarge() { return refusal("Session exceeds 100 MB", "history_too_large"); }

std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

std::vector<std::string> splitSlash(const std::string& rel) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = rel.find('/', start);
    parts.push_back(rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) return parts;
    start = slash + 1;
  }
}

int64_t unixSeconds(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec); }

struct walkState {
  const base::Context& ctx;
  Json files = Json::array();
  Json warnings = Json::array();
  bool limited = false;
  size_t visited = 0;
  bool cancelled = false;
  int rootFd = -1;  // the source folder being walked
  std::map<std::string, std::string, std::less<>> codexTitles = {};
  // Claude Code index titles per folder, read once per discovery.
  std::map<std::string, std::map<std::string, std::string, std::less<>>> claudeTitles = {};
};

// The title the indexes give the file `name` in `relDir` of `source`, or nothing.
std::optional<std::string> indexTitle(walkState& w, const std::string& source,
                                      const std::string& relDir, const std::string& name) {
  if (source.starts_with("codex")) {
    for (size_t from = 0; from < name.size(); ++from) {
      for (size_t len = 16; len <= 128 && from + len <= name.size(); ++len) {
        auto hit = w.codexTitles.find(std::string_view(name).substr(from, len));
        if (hit != w.codexTitles.end()) return hit->second;
      }
    }
    return std::nullopt;
  }
  if (source != "claude-code") return std::nullopt;
  auto folder = w.claudeTitles.find(relDir);
  if (folder == w.claudeTitles.end()) {
    folder = w.claudeTitles.emplace(relDir, chatHistoryClaudeTitles(w.rootFd, relDir)).first;
  }
  const size_t dot = name.rfind('.');
  auto hit = folder->second.find(std::string_view(name).substr(0, dot));
  if (hit == folder->second.end()) return std::nullopt;
  return hit->second;
}

// Depth first, each folder's entries in lexical order; `relElements` counts the
// elements of `relDir` (none for the source folder). False ends every walk.
bool walkFolder(walkState& w, const std::string& source, const fs::path& root,
                const std::string& relDir, size_t relElements) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(relDir.empty() ? root : root / relDir, ec);
  if (ec) {
    w.warnings.push_back(source + ": some sessions are unreadable");
    return true;
  }
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    names.push_back(it->path().filename().string());
  }
  if (ec) w.warnings.push_back(source + ": some sessions are unreadable");
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    if (w.ctx.done()) {
      w.cancelled = true;
      return false;
    }
    ++w.visited;
    if (w.files.size() >= kMaxListed || w.visited > kMaxVisited) {
      w.limited = true;
      return false;
    }
    const std::string rel = relDir.empty() ? name : relDir + "/" + name;
    struct stat st {};
    if (::lstat((root / rel).c_str(), &st) != 0) {
      w.warnings.push_back(source + ": some sessions are unreadable");
      continue;
    }
    if (S_ISLNK(st.st_mode)) continue;
    if (S_ISDIR(st.st_mode)) {
      const size_t elements = relElements + 1;
      const size_t most = source == "web-export" ? 3 : 9;
      if (elements > most || name == "subagents") continue;
      if (!walkFolder(w, source, root, rel, elements)) return false;
      continue;
    }
    if (!S_ISREG(st.st_mode) || st.st_size == 0 || !chatHistoryFileAllowed(source, rel)) continue;
    chatHistorySession details = chatHistoryDetails(w.rootFd, rel, source);
    if (!details.explicitTitle || source != "claude-code") {
      if (auto named = indexTitle(w, source, relDir, name)) details.title = *named;
    }
    w.files.push_back({{"id", source + ":" + base::base64RawUrlEncode(rel)},
                       {"source", source},
                       {"title", details.title},
                       {"project", details.project},
                       {"started", details.started},
                       {"name", name},
                       {"path", rel},
                       {"size", static_cast<int64_t>(st.st_size)},
                       {"modified", unixSeconds(st.st_mtim)},
                       {"importable", st.st_size <= kChatHistoryMaxBytes}});
  }
  return true;
}

// A relative slash path with no empty, "." or ".." element, no backslash and no zero byte.
bool cleanRelative(const std::string& rel) {
  if (rel.empty() || rel.front() == '/' || rel.find('\\') != std::string::npos ||
      rel.find('\0') != std::string::npos) {
    return false;
  }
  for (const auto& part : splitSlash(rel)) {
    if (part.empty() || part == "." || part == "..") return false;
  }
  return true;
}

// The generation-checked frame call shared by the three page methods.
Json frameCall(App& app, const std::string& origin, const char* signInText, bool codes,
               const std::function<Json(const base::Context&)>& run) {
  const uint64_t generation = historyGeneration(app);
  if (!chatHistoryFrameAllowed(app, origin)) {
    return codes ? refusal(signInText, "sign_in_required") : refusal(signInText);
  }
  if (auto refused = chatHistoryConsentGate(app, generation)) return *refused;
  Json result = run(*base::background());
  if (historyGeneration(app) != generation || !chatHistoryFrameAllowed(app, origin)) {
    return codes ? refusal("Session changed. Scan again.", "session_changed")
                 : refusal("Session changed. Scan again.");
  }
  return result;
}

}  // namespace

std::map<std::string, std::string> chatHistoryRoots() {
  std::string home = platform::homeDir().value_or("");
  std::map<std::string, std::string> roots;
  if (home.empty()) {
    for (const char* s : kSources) roots[s] = "";
    return roots;
  }
  const fs::path h(home);
  const fs::path claude = envOr("CLAUDE_CONFIG_DIR", (h / ".claude").string());
  const fs::path codex = envOr("CODEX_HOME", (h / ".codex").string());
  roots["claude-code"] = (claude / "projects").string();
  roots["codex"] = (codex / "sessions").string();
  roots["codex-archive"] = (codex / "archived_sessions").string();
  roots["web-export"] = platform::downloadDir(home);
  return roots;
}

bool chatHistoryFileAllowed(const std::string& source, const std::string& rel) {
  const auto parts = splitSlash(rel);
  const std::string& last = parts.back();
  if (source == "web-export") {
    return parts.size() <= 4 && base::equalFold(last, "conversations.json");
  }
  const size_t dot = last.rfind('.');
  if (dot == std::string::npos || !base::equalFold(last.substr(dot), ".jsonl")) return false;
  return std::find(parts.begin(), parts.end(), "subagents") == parts.end();
}

nlohmann::json chatHistoryDiscover(const base::Context& ctx,
                                   const std::map<std::string, std::string>& roots) {
  walkState w{ctx};
  if (auto codex = roots.find("codex"); codex != roots.end()) {
    w.codexTitles = chatHistoryCodexTitles(codex->second);
  }
  for (const char* source : kSources) {
    auto found = roots.find(source);
    if (found == roots.end() || found->second.empty()) continue;
    struct stat st {};
    if (::stat(found->second.c_str(), &st) != 0) {
      if (errno != ENOENT) w.warnings.push_back(std::string(source) + ": unavailable");
      continue;
    }
    if (!S_ISDIR(st.st_mode)) {
      w.warnings.push_back(std::string(source) + ": unavailable");
      continue;
    }
    base::UniqueFd rootFd(::open(found->second.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    w.rootFd = rootFd.get();
    if (!walkFolder(w, source, found->second, "", 0) && w.cancelled) break;
  }
  if (w.cancelled && ctx.done()) return refusal("Discovery cancelled", "cancelled");
  std::stable_sort(w.files.begin(), w.files.end(), [](const Json& a, const Json& b) {
    return a["modified"].get<int64_t>() > b["modified"].get<int64_t>();
  });
  return {{"files", std::move(w.files)}, {"warnings", std::move(w.warnings)}, {"limited", w.limited}};
}

nlohmann::json chatHistoryReadPart(const base::Context& ctx,
                                   const std::map<std::string, std::string>& roots,
                                   const std::string& id, std::optional<int64_t> offset) {
  const size_t colon = id.find(':');
  if (colon == std::string::npos || id.size() > kMaxIdLength) return unavailable();
  const std::string source = id.substr(0, colon);
  auto root = roots.find(source);
  if (root == roots.end() || root->second.empty()) return unavailable();
  auto rel = base::base64RawUrlDecode(std::string_view(id).substr(colon + 1));
  if (!rel || !cleanRelative(*rel) || !chatHistoryFileAllowed(source, *rel)) return unavailable();

  base::UniqueFd rootFd(::open(root->second.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!rootFd.valid()) return unavailable();
  auto file = files::openHistoryFile(rootFd.get(), *rel);
  if (!file) return unavailable();
  struct stat st {};
  if (::fstat(file->get(), &st) != 0 || !S_ISREG(st.st_mode)) return unavailable();
  if (st.st_size > kChatHistoryMaxBytes) return tooLarge();
  const std::string name = splitSlash(*rel).back();

  if (offset) {
    if (*offset < 0 || *offset > st.st_size) return unavailable();
    if (::lseek(file->get(), *offset, SEEK_SET) < 0) return unavailable();
    std::string chunk(static_cast<size_t>(std::min<int64_t>(kChunkBytes, st.st_size - *offset)), '\0');
    files::cancellableFileReader reader{ctx, file->get()};
    size_t got = 0;
    while (got < chunk.size()) {
      auto n = reader.Read(chunk.data() + got, chunk.size() - got);
      if (!n) return unavailable();
      if (*n == 0) break;
      got += *n;
    }
    chunk.resize(got);
    const int64_t next = *offset + static_cast<int64_t>(got);
    const int64_t nanos = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return {{"id", id},
            {"name", name},
            {"source", source},
            {"content_b64", base::base64Encode(chunk)},
            {"next_offset", next},
            {"eof", next >= st.st_size},
            {"revision", std::to_string(nanos) + ":" + std::to_string(st.st_size)}};
  }
  auto content = files::readFileContents(ctx, file->get(), static_cast<size_t>(kChatHistoryMaxBytes));
  if (!content) return content.error().is(files::kFileTooLarge) ? tooLarge() : unavailable();
  const int64_t size = static_cast<int64_t>(content->size());
  return {{"id", id},
          {"name", name},
          {"source", source},
          {"content", base::toValidUtf8(*content, "\uFFFD")},
          {"size", size}};
}

nlohmann::json executeChatHistory(App& app, const base::ContextPtr& ctx,
                                  const nlohmann::json& cmd) {
  const Json requester = cmd.value("requester", Json::object());
  if (!requester.is_object() || requester.value("kind", Json()) != "user") {
    return refusal("Chat migration must be started by the person", "human_required");
  }
  if (auto refused = chatHistoryConsentGate(app, historyGeneration(app))) return *refused;
  const std::string action = cmd.value("action", std::string());
  if (action == "chat_history_discover") return chatHistoryDiscover(*ctx, chatHistoryRoots());
  if (action == "chat_history_read") {
    const Json idValue = cmd.value("history_id", Json());
    const std::string id = idValue.is_string() ? idValue.get<std::string>() : "";
    if (!cmd.contains("history_offset")) {
      return chatHistoryReadPart(*ctx, chatHistoryRoots(), id, std::nullopt);
    }
    // Read as a whole number first: a huge float must be refused, never cast.
    const std::optional<int64_t> offset = base::jsonWholeNumber(cmd["history_offset"]);
    if (!offset || *offset < 0 || *offset > static_cast<int64_t>(kChatHistoryMaxBytes)) {
      return refusal("Invalid history offset");
    }
    return chatHistoryReadPart(*ctx, chatHistoryRoots(), id, *offset);
  }
  return refusal("Unknown history action");
}

bool chatHistoryFrameAllowed(App& app, const std::string& origin) {
  return files::sshImportFrameAllowed(files::sshPortalStateOf(app), origin, app.clock->now());
}

uint64_t historyGeneration(App& app) {
  std::lock_guard lock(app.mu);
  return app.cloudWebLoginGeneration;
}

nlohmann::json DiscoverChatHistory(App& app, const std::string& origin) {
  return frameCall(app, origin, "Sign in to discover chat history", true,
                   [](const base::Context& ctx) { return chatHistoryDiscover(ctx, chatHistoryRoots()); });
}

nlohmann::json ReadChatHistory(App& app, const std::string& origin, const std::string& id) {
  return frameCall(app, origin, "Sign in to import chat history", true, [&](const base::Context& ctx) {
    return chatHistoryReadPart(ctx, chatHistoryRoots(), id, std::nullopt);
  });
}

nlohmann::json ReadChatHistoryChunk(App& app, const std::string& origin, const std::string& id,
                                    int64_t offset) {
  return frameCall(app, origin, "Sign in to import chat history", false,
                   [&](const base::Context& ctx) {
                     return chatHistoryReadPart(ctx, chatHistoryRoots(), id, offset);
                   });
}

// ----- consent -----

bool chatHistoryConsent::open(uint64_t gen, base::TimePoint now) {
  std::lock_guard lock(mu);
  if (gen != generation || until == base::TimePoint{} || now >= until) return false;
  until = std::min(now + kConsentSlide, hardUntil);
  return now < until;
}

chatHistoryQuestion askChatHistoryConsent = [](const webhost::RuntimeContextPtr& window,
                                               const chatHistoryPrompt& p) -> base::Result<bool> {
  if (!window || window->frontend == nullptr) return base::fail("no window to ask in");
  webhost::MessageDialogOptions question;
  question.type = "question";
  question.title = p.title;
  question.message = p.message;
  question.okLabel = p.allow;
  question.cancelLabel = p.deny;
  question.defaultButton = "No";
  auto answer = window->frontend->messageDialog(question);
  if (!answer) return std::unexpected(answer.error());
  return *answer == p.allow || *answer == "Yes";
};

std::optional<nlohmann::json> chatHistoryConsentGate(App& app, uint64_t generation) {
  std::string language;
  {
    std::lock_guard lock(app.mu);
    language = app.language;
  }
  auto window = app.windowContext();
  chatHistoryConsent& consent = *app.historyConsent;
  if (consent.open(generation, app.clock->now())) return std::nullopt;
  std::lock_guard prompt(consent.prompt);
  if (consent.open(generation, app.clock->now())) return std::nullopt;
  const Json refused = refusal(language == "ro"
                                   ? "Citirea istoricului de chat de pe acest computer nu a fost permisă."
                                   : "Reading chat history on this computer was not allowed.",
                               "history_consent_denied");
  {
    std::lock_guard lock(consent.mu);
    if (consent.deniedAt != base::TimePoint{} && app.clock->now() - consent.deniedAt < kQuietAfterNo) {
      return refused;
    }
  }
  auto allowed = askChatHistoryConsent(window, chatHistoryPromptText(language, chatHistoryRoots()));
  const base::TimePoint answeredAt = app.clock->now();
  std::lock_guard lock(consent.mu);
  if (!allowed || !*allowed) {
    consent.deniedAt = answeredAt;
    return refused;
  }
  consent.generation = generation;
  consent.until = answeredAt + kConsentSlide;
  consent.hardUntil = answeredAt + kConsentMost;
  consent.deniedAt = base::TimePoint{};
  return std::nullopt;
}

chatHistoryPrompt chatHistoryPromptText(const std::string& language,
                                        const std::map<std::string, std::string>& roots) {
  const std::string home = platform::homeDir().value_or("");
  auto shown = [&](const char* source) {
    auto found = roots.find(source);
    std::string folder = found == roots.end() ? "" : found->second;
    if (!home.empty() && (folder == home || folder.starts_with(home + "/"))) {
      folder = "~" + folder.substr(home.size());
    }
    std::replace(folder.begin(), folder.end(), '\\', '/');
    return folder;
  };
  if (language == "ro") {
    return {"Citești istoricul de chat de pe acest computer?",
            "O pagină din Nimbrook vrea să caute istoricul de chat de pe acest computer, ca să îl "
            "poți importa.\n\nVa citi:\n• sesiuni Claude Code: " +
                shown("claude-code") + "\n• sesiuni Codex: " + shown("codex") + " și " +
                shown("codex-archive") + "\n• exporturi ChatGPT / Claude numite conversations.json din " +
                shown("web-export") +
                "\n\nNimbrook va vedea titlurile și proiectele sesiunilor și va citi tot textul doar "
                "pentru cele pe care le alegi. Permisiunea ține 10 minute. Permiți?",
            "Permite", "Refuză"};
  }
  return {"Read chat history on this computer?",
          "A page in Nimbrook wants to scan the chat history on this computer so you can import "
          "it.\n\nIt will read:\n• Claude Code sessions: " +
              shown("claude-code") + "\n• Codex sessions: " + shown("codex") + " and " +
              shown("codex-archive") + "\n• ChatGPT / Claude export files named conversations.json in " +
              shown("web-export") +
              "\n\nNimbrook will see the titles and projects of these sessions, and read the full "
              "text only of the ones you choose to import. This lasts 10 minutes. Allow?",
          "Allow", "Deny"};
}

}  // namespace rizodiv::account
