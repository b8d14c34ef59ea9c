// What the cloud portal frame hands to the program besides its protocol: files it
// offers for download, and the service's task notices shown as desktop notices.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace rizodiv {
class App;
}

namespace rizodiv::account {

inline constexpr size_t kPortalDownloadMaxBytes = 104857600;

// The decoded bytes of strict standard base64 (line breaks ignored) of at most
// `limit` bytes, or "download exceeds 100 MB" / "invalid download data".
base::Result<std::string> decodePortalDownload(std::string_view data, size_t limit);
// A plain file name from a suggested one: its last path element, characters no file
// name should hold replaced by "_", trimmed; "download" when nothing usable is left.
std::string downloadFilename(std::string_view suggested);

struct downloadResult {
  bool saved = false;
  std::string error;
};
// Decodes, asks for the target path through `askTarget` (given the cleaned name; an
// empty answer is a cancel) and writes the file through a temporary beside it.
downloadResult savePortalDownload(const std::string& name, std::string_view data,
                                  const std::function<base::Result<std::string>(const std::string&)>& askTarget);
// The page's method: one download at a time, through the window's save dialog.
downloadResult SaveDownload(App& app, const std::string& name, const std::string& data);

struct cloudWebSession;

// The sidebar value in its normal form (sorted, compact), or nothing when it is not
// an object of at most 2048 true/false members with keys of 1 to 256 bytes.
std::optional<std::string> normalizePortalSidebarState(std::string_view value);
std::string portalSidebarPath();
void storePortalSidebarState(const std::string& server, const std::string& userID,
                             const std::string& value);
std::optional<std::string> loadPortalSidebarState(const std::string& server,
                                                  const std::string& userID);
// What a new web session of the same user keeps of the former one and of the saved
// sidebar state; answers `next` itself or a copy with the carried entries.
std::shared_ptr<cloudWebSession> preservePortalSidebarState(
    const std::string& server, const std::shared_ptr<cloudWebSession>& old,
    const std::shared_ptr<cloudWebSession>& next);
std::shared_ptr<cloudWebSession> preservePortalPrefs(const std::shared_ptr<cloudWebSession>& old,
                                                     const std::shared_ptr<cloudWebSession>& next);
// The page's methods for the portal frame's sidebar state and preferences: true
// when stored or already equal, false for anything refused.
bool SavePortalSidebarState(App& app, const std::string& origin, const std::string& userID,
                            uint64_t generation, const std::string& value);
bool SavePortalPrefs(App& app, const std::string& origin, const std::string& userID,
                     uint64_t generation, const std::map<std::string, std::string>& prefs);

// The document-start script of the portal frame that restores the sidebar state
// and kept preferences of `session` and reports their changes; "" without a
// signed-in user or a usable server.
std::string portalSidebarScript(const std::string& server, const cloudWebSession* session,
                                uint64_t generation);

// The conversation a task notice points to, as a portal path; empty when none.
std::string noticeTarget(const nlohmann::json& open);
// A "device.notify" message: shown once per id (the last 64 are remembered) through
// `show` (title, body, click target), unless it has neither title nor body.
using taskNoticeSink =
    std::function<void(const std::string& title, const std::string& body, const std::string& target)>;
void onTaskNoticeWith(App& app, const nlohmann::json& msg, const taskNoticeSink& show);

// The notice click box: the portal path of the task notice the person clicked last,
// and when. A click put there reaches the page through `TakeNoticeTarget`.
void noteNoticeClick(const std::string& path, std::chrono::system_clock::time_point at);
// Empties the box and answers its path when it is not empty and at most two minutes
// old at `now`, else "".
std::string TakeNoticeTarget(std::chrono::system_clock::time_point now);
// A click on a task notice: the path goes into the click box (for a page that is
// not up yet), to the page as "notice:open", and the window comes to the front.
void openClickedNotice(App& app, const std::string& path);

}  // namespace rizodiv::account
