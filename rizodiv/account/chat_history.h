// Earlier conversations of Claude Code, Codex and the chat websites' exports found
// on this computer and read for import into the service, behind the person's
// consent. Reading stays inside four fixed folders and history-looking files.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/error.h"
#include "rizodiv/webhost/frontend.h"

namespace rizodiv {
class App;
}

namespace rizodiv::account {

// Every file read here is at most this large.
inline constexpr int64_t kChatHistoryMaxBytes = 104857600;

// Source name -> its folder, computed anew on every call.
std::map<std::string, std::string> chatHistoryRoots();
// Whether `rel` (slash-separated, below the source's folder) looks like a history
// file of `source`.
bool chatHistoryFileAllowed(const std::string& source, const std::string& rel);
// {"files", "warnings", "limited"} or a refusal.
nlohmann::json chatHistoryDiscover(const base::Context& ctx,
                                   const std::map<std::string, std::string>& roots);
// The whole file, or with `offset` one chunk of it; or a refusal.
nlohmann::json chatHistoryReadPart(const base::Context& ctx,
                                   const std::map<std::string, std::string>& roots,
                                   const std::string& id, std::optional<int64_t> offset);
// The cloud actions "chat_history_discover" and "chat_history_read".
nlohmann::json executeChatHistory(App& app, const base::ContextPtr& ctx,
                                  const nlohmann::json& cmd);

// What a session file says about itself.
struct chatHistorySession {
  std::string title;
  std::string project;  // base name of its working folder
  int64_t started = 0;  // first time stamp, Unix seconds
  bool explicitTitle = false;  // a title the person gave it
};
// Zero bytes removed, white-space runs made one blank, ends trimmed; beyond
// `limit` characters the first `limit` and "…".
std::string historyShort(std::string_view text, size_t limit);
// A title from the content of the person's message, or "".
std::string historyPrompt(const nlohmann::json& content);
// Reads at most the head and tail of `rel` inside the folder open as `rootFd`;
// anything unreadable leaves the defaults of `source`.
chatHistorySession chatHistoryDetails(int rootFd, const std::string& rel, const std::string& source);
// Session id -> title from the Claude Code index of the folder `relFolder`.
std::map<std::string, std::string, std::less<>> chatHistoryClaudeTitles(int rootFd,
                                                                         const std::string& relFolder);
// Thread id -> title from the Codex index beside `sessionsFolder`.
std::map<std::string, std::string, std::less<>> chatHistoryCodexTitles(const std::string& sessionsFolder);

// The portal frame at `origin` may ask: a signed-in, unexpired web session, open
// website access, and the service's or the local portal's origin.
bool chatHistoryFrameAllowed(App& app, const std::string& origin);
// Moves whenever the portal's web session is replaced or dropped.
uint64_t historyGeneration(App& app);

// The page's methods for the portal frames.
nlohmann::json DiscoverChatHistory(App& app, const std::string& origin);
nlohmann::json ReadChatHistory(App& app, const std::string& origin, const std::string& id);
nlohmann::json ReadChatHistoryChunk(App& app, const std::string& origin, const std::string& id,
                                    int64_t offset);

// Asks for consent when needed; nullopt means allowed, else the refusal.
std::optional<nlohmann::json> chatHistoryConsentGate(App& app, uint64_t generation);

struct chatHistoryPrompt {
  std::string title, message, allow, deny;
};
chatHistoryPrompt chatHistoryPromptText(const std::string& language,
                                        const std::map<std::string, std::string>& roots);

// Shows the question in the window; true when the person allowed. Replaceable.
using chatHistoryQuestion = std::function<base::Result<bool>(
    const webhost::RuntimeContextPtr& window, const chatHistoryPrompt& prompt)>;
extern chatHistoryQuestion askChatHistoryConsent;

}  // namespace rizodiv::account
