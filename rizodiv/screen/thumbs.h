// Action thumbnails on disk: the folder they live in, their pruning by age and
// total size, and the page's one way of fetching a picture.
#pragma once

#include <cstdint>
#include <string>

#include "base/clock.h"

namespace rizodiv::screen {

// Inside the program's own folder.
inline constexpr char kThumbDirName[] = "rizodiv-shots";
inline constexpr char kThumbExtension[] = ".jpg";
// The largest picture the page is handed.
inline constexpr int64_t kThumbMaxServedBytes = 4194304;
inline constexpr char kThumbDataURLPrefix[] = "data:image/jpeg;base64,";

// The thumbnails folder, ~/.nimbrook/rizodiv-shots; empty when the home folder
// cannot be found or is not absolute (no thumbnail is then kept or served).
std::string thumbDir();

// A fresh session id: 12 lowercase hex characters of secure randomness (the
// time in nanoseconds in base 36 when the random source fails).
std::string newSessionID();
// The thumbnail's target height for a picture of `aspectW` x `aspectH` shown
// 320 pixels wide; at least 1.
int thumbHeight(double aspectW, double aspectH);
inline constexpr int kThumbWidth = 320;
inline constexpr int kThumbQuality = 50;

// Prunes the session folders under `root`: ".jpg" files older than `maxAge`
// go first (when `maxAge` > 0), then the oldest survivors while their total
// exceeds `maxBytes` (when `maxBytes` > 0); session folders left empty are
// removed. Files directly in `root` and other names are never touched. Never
// fails; answers how many files it deleted.
int pruneThumbs(const std::string& root, base::TimePoint now, base::Duration maxAge,
                int64_t maxBytes);

// The picture at `path` as a data URL when `path`, with links resolved, is a
// non-empty ".jpg" regular file of at most 4 MiB inside `folder`; otherwise "".
std::string thumbDataURLIn(const std::string& folder, const std::string& path);
// Bound to the page: thumbDataURLIn of thumbDir().
std::string ThumbDataURL(const std::string& path);

}  // namespace rizodiv::screen
