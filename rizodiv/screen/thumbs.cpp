#include "rizodiv/screen/thumbs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <vector>

#include "base/base64.h"
#include "base/hash.h"
#include "base/private_file.h"
#include "base/random.h"
#include "rizodiv/app.h"
#include "rizodiv/app_data.h"
#include "rizodiv/retention.h"
#include "rizodiv/screen/rizodiv_controller.h"

namespace rizodiv::screen {
namespace {

// The text from the last dot after the last separator; empty without one.
std::string extensionOf(const std::string& name) {
  size_t sep = name.find_last_of("/\\");
  size_t start = sep == std::string::npos ? 0 : sep + 1;
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot < start) return {};
  return name.substr(dot);
}

base::TimePoint modTime(const struct stat& st) {
  return base::TimePoint{std::chrono::duration_cast<base::TimePoint::duration>(
      std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec))};
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

// Opens a folder for listing without following a link in its last element, so
// a session folder swapped for a link never leads the deletions elsewhere.
DirPtr openDirAt(int parent, const std::string& name) {
  int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return nullptr;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) ::close(fd);
  return DirPtr(d);
}

std::vector<std::string> listNames(DIR* d) {
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(std::move(n));
  }
  return names;
}

struct thumbFile {
  std::string folder;  // the session folder's name under the root
  std::string name;
  base::TimePoint mod;
  int64_t size = 0;
};

// Deletes `file` inside its session folder, without following links on the way.
bool removeThumb(int rootFd, const thumbFile& file) {
  base::UniqueFd dir(
      ::openat(rootFd, file.folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  return dir.valid() && ::unlinkat(dir.get(), file.name.c_str(), 0) == 0;
}

}  // namespace

std::string thumbDir() {
  std::string base = appDataDir();
  if (base.empty() || base.front() != '/') return {};
  return base + "/" + kThumbDirName;
}

int pruneThumbs(const std::string& root, base::TimePoint now, base::Duration maxAge,
                int64_t maxBytes) {
  base::UniqueFd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!rootFd.valid()) return 0;
  std::vector<std::string> folders;
  {
    int listFd = ::dup(rootFd.get());
    if (listFd < 0) return 0;
    DIR* d = ::fdopendir(listFd);
    if (d == nullptr) {
      ::close(listFd);
      return 0;
    }
    DirPtr rootDir(d);
    for (auto& name : listNames(rootDir.get())) {
      struct stat st {};
      if (::fstatat(rootFd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          S_ISDIR(st.st_mode)) {
        folders.push_back(std::move(name));
      }
    }
  }

  int removed = 0;
  int64_t total = 0;
  std::vector<thumbFile> candidates;
  for (const auto& folder : folders) {
    DirPtr dir = openDirAt(rootFd.get(), folder);
    if (!dir) continue;
    int dirFd = ::dirfd(dir.get());
    for (auto& name : listNames(dir.get())) {
      if (extensionOf(name) != kThumbExtension) continue;
      struct stat st {};
      if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (!S_ISREG(st.st_mode)) continue;
      thumbFile file{folder, std::move(name), modTime(st), static_cast<int64_t>(st.st_size)};
      if (maxAge > base::Duration::zero() && now - file.mod > maxAge) {
        if (::unlinkat(dirFd, file.name.c_str(), 0) == 0) ++removed;
        continue;
      }
      total += file.size;
      candidates.push_back(std::move(file));
    }
  }

  if (maxBytes > 0 && total > maxBytes) {
    std::sort(candidates.begin(), candidates.end(),
              [](const thumbFile& a, const thumbFile& b) { return a.mod < b.mod; });
    for (const auto& file : candidates) {
      if (total <= maxBytes) break;
      if (removeThumb(rootFd.get(), file)) {
        total -= file.size;
        ++removed;
      }
    }
  }

  // Only empty folders go; a folder that still holds anything stays.
  for (const auto& folder : folders) ::unlinkat(rootFd.get(), folder.c_str(), AT_REMOVEDIR);
  return removed;
}

std::string thumbDataURLIn(const std::string& folder, const std::string& path) {
  if (folder.empty() || path.empty()) return {};
  auto resolve = [](const std::string& p) -> std::string {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(p.c_str(), nullptr), &std::free);
    return real ? std::string(real.get()) : std::string();
  };
  std::string realFolder = resolve(folder);
  std::string realPath = resolve(path);
  if (realFolder.empty() || realPath.empty()) return {};
  std::string prefix = realFolder == "/" ? realFolder : realFolder + "/";
  if (realPath.size() <= prefix.size() || realPath.compare(0, prefix.size(), prefix) != 0) {
    return {};
  }
  if (extensionOf(realPath) != kThumbExtension) return {};
  auto data = base::readFileCapped(realPath, static_cast<size_t>(kThumbMaxServedBytes));
  if (!data || data->empty()) return {};
  return kThumbDataURLPrefix + base::base64Encode(*data);
}

std::string ThumbDataURL(const std::string& path) { return thumbDataURLIn(thumbDir(), path); }

std::string newSessionID() {
  if (auto bytes = base::secureRandomBytes(6); bytes) return base::hexLower(*bytes);
  uint64_t n = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                         std::chrono::system_clock::now().time_since_epoch())
                                         .count());
  std::string out;
  do {
    out.insert(out.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[n % 36]);
    n /= 36;
  } while (n > 0);
  return out;
}

int thumbHeight(double aspectW, double aspectH) {
  if (!(aspectW > 0) || !(aspectH > 0)) return 1;
  return std::max(1, static_cast<int>(std::round(kThumbWidth * aspectH / aspectW)));
}

bool rizodivController::thumbsEnabled() const {
  if (app_ == nullptr) return false;
  std::lock_guard lock(app_->mu);
  return app_->rizodivLogThumbs;
}

int64_t rizodivController::nextThumbSeq() {
  std::lock_guard lock(mu_);
  return ++thumbSeq_;
}

std::string rizodivController::sessionID() const {
  std::lock_guard lock(mu_);
  return sessionID_;
}

std::optional<Frame> rizodivController::captureThumbFrame() {
  captureMapping m;
  uint64_t gen = 0;
  {
    std::lock_guard lock(mu_);
    m = mapping_;
    gen = gen_;
  }
  if (m.W <= 0 || m.H <= 0 || !(m.PointsPerPx > 0) || m.Gen != gen) return std::nullopt;
  auto d = displayByMapping(m);
  if (!d) return std::nullopt;
  std::optional<Rect> region;
  double aspectW = m.W, aspectH = m.H;
  if (m.Composite) {
    if (!(d->W > 0) || !(d->H > 0)) return std::nullopt;
    aspectW = d->W;
    aspectH = d->H;
  } else {
    region = Rect{m.OriginX - d->X, m.OriginY - d->Y, m.W * m.PointsPerPx, m.H * m.PointsPerPx};
  }
  CaptureRequest req{d->ID,  region, kThumbWidth, thumbHeight(aspectW, aspectH),
                     "jpeg", kThumbQuality, true, true};
  auto frame = op_->Capture(req);
  if (frame.err || !frame.value || frame.value->Data.empty()) return std::nullopt;
  return std::move(*frame.value);
}

std::string rizodivController::saveThumb(int64_t n, const std::string& action,
                                         const Frame& frame) {
  if (frame.Data.empty()) return {};
  const std::string id = sessionID();
  const std::string root = thumbDir();
  if (id.empty() || root.empty()) return {};
  const std::string path =
      root + "/" + id + "/" + std::to_string(n) + "-" + action + kThumbExtension;
  if (!base::writePrivateFile(path, frame.Data)) return {};
  return path;
}

std::string rizodivController::actionThumb(const std::string& action, const nlohmann::json& reply,
                                           const rizodivAction& row) {
  if (row.verb.empty()) return {};
  auto ok = reply.find("ok");
  if (ok == reply.end() || !ok->is_boolean() || !ok->get<bool>()) return {};
  if (!thumbsEnabled() || state() != "active" || thumbDir().empty()) return {};
  auto frame = captureThumbFrame();
  if (!frame) return {};
  return saveThumb(nextThumbSeq(), action, *frame);
}

void rizodivController::pruneTick() {
  const base::TimePoint now = clock_.now();
  {
    std::lock_guard lock(mu_);
    if (now - lastPrune_ < std::chrono::seconds(600)) return;
    lastPrune_ = now;
  }
  if (const std::string dir = thumbDir(); !dir.empty()) {
    const thumbLimit limits = thumbLimits();
    pruneThumbs(dir, now, limits.maxAge, limits.maxBytes);
  }
}

}  // namespace rizodiv::screen
