// What the cloud portal frame hands to the program besides its protocol: files it
// offers for download, and the service's task notices shown as desktop notices.
#pragma once

#include <cstdint>
#include <functional>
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

// The conversation a task notice points to, as a portal path; empty when none.
std::string noticeTarget(const nlohmann::json& open);
// A "device.notify" message: shown once per id (the last 64 are remembered) through
// `show` (title, body, click target), unless it has neither title nor body.
using taskNoticeSink =
    std::function<void(const std::string& title, const std::string& body, const std::string& target)>;
void onTaskNoticeWith(App& app, const nlohmann::json& msg, const taskNoticeSink& show);

}  // namespace rizodiv::account
