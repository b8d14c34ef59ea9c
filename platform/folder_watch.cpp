#include "platform/folder_watch.h"

#include <errno.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>

namespace platform {
namespace {

// What changes the list of a folder's entries, and the folder itself going.
// Changes of content or attributes are not asked for: they come by the
// thousand and change no entry.
constexpr uint32_t kWatched = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                              IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

std::unique_ptr<FolderWatch> FolderWatch::create() {
  base::UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd.valid()) return nullptr;
  return std::unique_ptr<FolderWatch>(new FolderWatch(std::move(fd)));
}

bool FolderWatch::add(const std::string& folder) {
  const int wd = ::inotify_add_watch(fd_.get(), folder.c_str(), kWatched);
  if (wd < 0) return false;
  paths_[wd].push_back(folder);
  return true;
}

FolderWatch::Changes FolderWatch::take() {
  Changes out;
  alignas(inotify_event) char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
      inotify_event ev;
      std::memcpy(&ev, buf + at, sizeof ev);
      const char* name = buf + at + sizeof(inotify_event);
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev.len);
      if (ev.mask & IN_Q_OVERFLOW) {
        out.lost = true;
        continue;
      }
      auto it = paths_.find(ev.wd);
      if (it == paths_.end()) continue;
      if (ev.mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED | IN_UNMOUNT)) {
        for (const std::string& folder : it->second) out.changes.push_back({folder, true, true});
        // The system drops a watch whose folder is gone and says so last.
        if (ev.mask & IN_IGNORED) paths_.erase(it);
        continue;
      }
      const std::string entry = ev.len > 0 ? std::string(name, ::strnlen(name, ev.len)) : "";
      const bool gone = (ev.mask & (IN_DELETE | IN_MOVED_FROM)) != 0;
      for (const std::string& folder : it->second) {
        out.changes.push_back(
            {entry.empty() ? folder : folder + "/" + entry, (ev.mask & IN_ISDIR) != 0, gone});
      }
    }
  }
  return out;
}

}  // namespace platform
