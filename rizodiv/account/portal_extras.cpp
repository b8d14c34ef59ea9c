#include "rizodiv/account/portal_extras.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <regex>

#include "base/base64.h"
#include "base/private_file.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "platform/paths.h"
#include "rizodiv/account/account.h"
#include "rizodiv/app.h"
#include "rizodiv/permissions/prompt_services.h"

namespace rizodiv::account {

namespace {

constexpr size_t kMaxSeenNotices = 64;
constexpr char kDownloadTooLarge[] = "download exceeds 100 MB";

bool downloadNameChar(char32_t r) {
  return r <= 0x1f || (r >= 0x7f && r <= 0x9f) || r == '<' || r == '>' || r == ':' || r == '"' ||
         r == '|' || r == '?' || r == '*';
}

std::string trimmedSpace(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return "";
  const auto last = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(first, last - first + 1));
}

}  // namespace

base::Result<std::string> decodePortalDownload(std::string_view data, size_t limit) {
  // Four characters per three bytes, rounded up: the longest text of `limit` bytes.
  const size_t longest = (limit + 2) / 3 * 4;
  if (data.size() > longest) return base::fail(kDownloadTooLarge);
  auto bytes = base::base64Decode(data);
  if (!bytes) return base::fail("invalid download data");
  if (bytes->size() > limit) return base::fail(kDownloadTooLarge);
  return bytes;
}

std::string downloadFilename(std::string_view suggested) {
  std::string name(suggested);
  std::replace(name.begin(), name.end(), '\\', '/');
  while (!name.empty() && name.back() == '/') name.pop_back();
  if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
  // A drive name ("C:") on its own is no file name.
  if (name.size() == 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) {
    name.clear();
  }
  std::string clean;
  for (std::string_view rest = name; !rest.empty();) {
    auto rune = base::decodeRune(rest);
    const size_t width = std::max<size_t>(rune.size, 1);
    if (downloadNameChar(rune.codepoint)) {
      clean += '_';
    } else {
      clean.append(rest.substr(0, width));
    }
    rest.remove_prefix(width);
  }
  clean = trimmedSpace(clean);
  if (clean.empty() || clean == "." || clean == ".." || clean == "/") return "download";
  return clean;
}

downloadResult savePortalDownload(
    const std::string& name, std::string_view data,
    const std::function<base::Result<std::string>(const std::string&)>& askTarget) {
  auto bytes = decodePortalDownload(data, kPortalDownloadMaxBytes);
  if (!bytes) return {false, bytes.error().message()};
  auto target = askTarget(downloadFilename(name));
  if (!target) return {false, target.error().message()};
  if (target->empty()) return {false, ""};
  const std::filesystem::path path(*target);
  auto random = base::secureRandomBytes(12);
  if (!random) return {false, random.error().message()};
  const std::filesystem::path temp =
      path.parent_path() / (".nimbrook-download-" + base::base64RawUrlEncode(*random));
  base::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd.valid()) return {false, base::Error::fromErrno("create " + temp.string(), errno).message()};
  auto fail = [&](const std::string& op) {
    const int err = errno;
    fd.reset();
    ::unlink(temp.c_str());
    return downloadResult{false, base::Error::fromErrno(op + " " + path.string(), err).message()};
  };
  for (size_t done = 0; done < bytes->size();) {
    const ssize_t n = ::write(fd.get(), bytes->data() + done, bytes->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write");
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail("sync");
  fd.reset();
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail("rename");
  return {true, ""};
}

downloadResult SaveDownload(App& app, const std::string& name, const std::string& data) {
  bool idle = false;
  if (!app.downloadSaving.compare_exchange_strong(idle, true)) {
    return {false, "another download is being saved"};
  }
  struct release {
    App& app;
    ~release() { app.downloadSaving = false; }
  } releaseOnReturn{app};
  return savePortalDownload(name, data, [&app](const std::string& file) -> base::Result<std::string> {
    auto window = app.windowContext();
    // No window, no dialog: the file is never written somewhere the person did not choose.
    if (!window || window->frontend == nullptr) return base::fail("no window to ask in");
    platform::FileDialogOptions options;
    options.defaultFilename = file;
    if (auto home = platform::homeDir(); home) {
      std::error_code ec;
      const auto downloads = std::filesystem::path(*home) / "Downloads";
      if (std::filesystem::is_directory(downloads, ec)) options.defaultDirectory = downloads.string();
    }
    return window->frontend->saveFileDialog(options);
  });
}

std::string noticeTarget(const nlohmann::json& open) {
  static const std::regex slugPattern("^[a-z0-9][a-z0-9_-]{0,62}$");
  static const std::regex idPattern(
      "^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
  if (!open.is_object()) return "";
  const auto slug = open.find("agent_slug");
  const auto conversation = open.find("conversation_id");
  if (slug == open.end() || !slug->is_string() || conversation == open.end() ||
      !conversation->is_string()) {
    return "";
  }
  const std::string agent = slug->get<std::string>();
  const std::string id = base::asciiLower(conversation->get<std::string>());
  if (!std::regex_match(agent, slugPattern) || !std::regex_match(id, idPattern)) return "";
  return "/app/agent/" + agent + "/chat?c=" + id;
}

void onTaskNoticeWith(App& app, const nlohmann::json& msg, const taskNoticeSink& show) {
  auto text = [&](const char* key) {
    auto it = msg.find(key);
    return it != msg.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string title = text("title");
  const std::string body = text("body");
  if (trimmedSpace(title).empty() && trimmedSpace(body).empty()) return;
  const std::string id = text("id");
  if (!id.empty()) {
    std::lock_guard lock(app.mu);
    auto& seen = app.taskNoticesSeen;
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) return;
    seen.push_back(id);
    if (seen.size() > kMaxSeenNotices) seen.erase(seen.begin(), seen.end() - kMaxSeenNotices);
  }
  show(title, body, noticeTarget(msg.value("open", nlohmann::json())));
}

void onTaskNotice(App& app, const nlohmann::json& msg) {
  onTaskNoticeWith(app, msg, [](const std::string& title, const std::string& body,
                                const std::string& target) { permissions::notifyUserOpen(title, body, target); });
}

}  // namespace rizodiv::account
