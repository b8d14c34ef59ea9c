#include "rizodiv/files/patch_journal.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/hash.h"
#include "base/private_file.h"
#include "rizodiv/app_data.h"
#include "rizodiv/files/regular_file.h"
#include "rizodiv/permissions/path_rules.h"

namespace rizodiv::files {

namespace {

constexpr char kStateFolder[] = "patch-transactions";
constexpr char kLockName[] = "lock";
constexpr char kJournalName[] = "journal.json";
constexpr char kJournalTempPrefix[] = ".journal-";
constexpr char kDiscardName[] = "discard";

constexpr size_t kJournalMaxBytes = 20 * 1024 * 1024;
constexpr size_t kJournalMaxFiles = 256;

constexpr char kErrStateUnavailable[] = "private patch state is unavailable";
constexpr char kErrStateLink[] = "private patch state cannot be a link";
constexpr char kErrInvalidLock[] = "invalid patch lock";
constexpr char kErrLockChanged[] = "patch lock changed";
constexpr char kErrInvalidJournal[] = "invalid patch recovery journal";
constexpr char kErrJournalChanged[] = "patch recovery journal changed";
constexpr char kErrInvalidDir[] = "invalid patch recovery directory";
constexpr char kErrRootBlocked[] =
    "patch recovery blocked: shared root identity changed or was not recorded; transaction {}";
constexpr char kErrBlockedAt[] = "patch recovery blocked at {}; transaction {}";
constexpr char kErrBlockedDirs[] = "patch recovery blocked: {}; transaction {}";
constexpr char kErrStagingMissing[] = "recovery staging is missing";
constexpr char kErrOriginalChanged[] = "recovery original has changed";
constexpr char kErrCandidateChanged[] = "recovery candidate has changed";
constexpr char kErrIndependentDiscard[] = "recovery has an independently changed file";
constexpr char kErrOriginalUnavailable[] = "original file is unavailable";
constexpr char kErrChangedIndependently[] = "file changed independently";
constexpr char kErrAppeared[] = "file appeared during recovery";
constexpr char kErrChangedDuringRecovery[] = "file changed during recovery";
constexpr char kErrStagingConflict[] = "recovery staging conflict";
constexpr char kErrCreatedChanged[] = "created directory changed";
constexpr char kErrMarkerChanged[] = "created directory marker changed";

base::Status removeAt(int dirFd, const char* name, int flags = 0) {
  if (::unlinkat(dirFd, name, flags) != 0)
    return base::fail(base::Error::fromErrno(fmt::format("remove {}", name), errno));
  return {};
}

// Removes `name` when it exists.
base::Status removeIfPresent(int dirFd, const char* name) {
  if (::unlinkat(dirFd, name, 0) != 0 && errno != ENOENT) {
    return base::fail(base::Error::fromErrno(fmt::format("remove {}", name), errno));
  }
  return {};
}

bool isHexID(std::string_view id) {
  return id.size() == kPatchIdHexDigits &&
         id.find_first_not_of("0123456789abcdefABCDEF") == std::string_view::npos;
}

nlohmann::ordered_json encodeContent(const std::optional<std::string>& content) {
  if (!content) return nullptr;
  return base::base64Encode(*content);
}

// A file holds the expected content (presence and bytes) and, when present, the
// expected permission bits.
bool holds(const patchReadResult& r, const std::optional<std::string>& content, uint32_t mode) {
  if (r.bytes.has_value() != content.has_value()) return false;
  if (!r.bytes) return true;
  return *r.bytes == *content && r.info && patchPermBits(*r.info) == mode;
}

bool sameBytes(const patchReadResult& r, const std::optional<std::string>& content) {
  return r.bytes == content;
}

}  // namespace

namespace {

// The state folder's name for a shared folder: half its path's SHA-256, in hex.
std::string stateFolderName(const std::string& canonicalRoot) {
  auto digest = base::sha256(canonicalRoot);
  return base::hexLower(std::string_view(reinterpret_cast<const char*>(digest.data()), 16));
}

}  // namespace

bool patchJournalMayExist(const std::string& canonicalRoot) {
  const std::string data = appDataDir();
  if (data.empty()) return false;
  const std::string journal = data + "/" + kStateFolder + "/" + stateFolderName(canonicalRoot) +
                              "/" + kJournalName;
  struct stat st {};
  if (::lstat(journal.c_str(), &st) == 0) return true;
  return errno != ENOENT && errno != ENOTDIR;
}

base::Result<patchStateLock> patchState(const std::string& canonicalRoot) {
  const std::string data = appDataDir();
  if (data.empty()) return base::fail(kErrStateUnavailable);
  if (auto made = base::ensurePrivateDir(data); !made) return std::unexpected(made.error());
  auto canonical = permissions::canonicalPath(data);
  if (!canonical) return std::unexpected(canonical.error());
  struct stat st {};
  if (::lstat(canonical->c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return base::fail(kErrStateUnavailable);
  }
  base::UniqueFd current(
      ::open(canonical->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!current.valid()) return base::fail(base::Error::fromErrno("open " + *canonical, errno));
  const std::string hashed = stateFolderName(canonicalRoot);
  for (const std::string& name : {std::string(kStateFolder), hashed}) {
    int err = 0;
    auto entry = patchStatAt(current.get(), name, err);
    if (!entry && err == ENOENT) {
      if (::mkdirat(current.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
        return base::fail(base::Error::fromErrno("make " + name, errno));
      }
      if (auto ok = patchSync(current.get()); !ok) return std::unexpected(ok.error());
      entry = patchStatAt(current.get(), name, err);
    }
    if (!entry || !S_ISDIR(entry->st_mode)) return base::fail(kErrStateLink);
    auto next = patchOpenDirectory(current.get(), name, *entry);
    if (!next) return std::unexpected(next.error());
    current = std::move(*next);
  }
  int err = 0;
  auto lockInfo = patchStatAt(current.get(), kLockName, err);
  if (lockInfo && !S_ISREG(lockInfo->st_mode)) return base::fail(kErrInvalidLock);
  if (!lockInfo && err != ENOENT) return base::fail(base::Error::fromErrno("status lock", err));
  base::UniqueFd lock(
      ::openat(current.get(), kLockName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!lock.valid()) return base::fail(base::Error::fromErrno("open lock", errno));
  struct stat opened {};
  auto named = patchStatAt(current.get(), kLockName, err);
  if (::fstat(lock.get(), &opened) != 0 || !named || !S_ISREG(named->st_mode) ||
      !patchSameFile(opened, *named)) {
    return base::fail(kErrLockChanged);
  }
  if (auto locked = patchLock(lock.get()); !locked) return std::unexpected(locked.error());
  return patchStateLock(std::move(current), std::move(lock));
}

base::Status patchWriteJournal(int stateFd, const patchJournal& journal) {
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const patchFile& f : journal.files) {
    nlohmann::ordered_json entry;
    entry["path"] = f.Path;
    entry["before"] = encodeContent(f.Before);
    entry["after"] = encodeContent(f.After);
    entry["before_mode"] = f.BeforeMode;
    entry["after_mode"] = f.AfterMode;
    entry["stage"] = f.Stage;
    files.push_back(std::move(entry));
  }
  nlohmann::ordered_json doc;
  doc["version"] = journal.version;
  doc["id"] = journal.id;
  doc["root_id"] = journal.rootID;
  doc["phase"] = journal.phase;
  doc["files"] = std::move(files);
  doc["dirs"] =
      journal.dirs.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(journal.dirs);
  const std::string text = doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);

  auto suffix = patchRandomID();
  if (!suffix) return std::unexpected(suffix.error());
  const std::string temp = kJournalTempPrefix + *suffix;
  base::UniqueFd fd(
      ::openat(stateFd, temp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return base::fail(base::Error::fromErrno("create journal", errno));
  struct TempRemover {
    int dir;
    const std::string& name;
    ~TempRemover() { (void)::unlinkat(dir, name.c_str(), 0); }
  } remover{stateFd, temp};
  if (!base::writeAll(fd.get(), text))
    return base::fail(base::Error::fromErrno("write journal", errno));
  if (::fsync(fd.get()) != 0) return base::fail(base::Error::fromErrno("sync journal", errno));
  if (::close(fd.release()) != 0) return base::fail(base::Error::fromErrno("close journal", errno));
  if (::renameat(stateFd, temp.c_str(), stateFd, kJournalName) != 0) {
    return base::fail(base::Error::fromErrno("replace journal", errno));
  }
  return patchSync(stateFd);
}

base::Result<std::optional<patchJournal>> patchReadJournal(int stateFd) {
  int err = 0;
  auto info = patchStatAt(stateFd, kJournalName, err);
  if (!info && err == ENOENT) return std::optional<patchJournal>();
  if (!info || !S_ISREG(info->st_mode) || static_cast<uint64_t>(info->st_size) > kJournalMaxBytes) {
    return base::fail(kErrInvalidJournal);
  }
  base::UniqueFd fd(
      ::openat(stateFd, kJournalName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat opened {};
  if (!fd.valid() || ::fstat(fd.get(), &opened) != 0 || !patchSameFile(opened, *info)) {
    return base::fail(kErrJournalChanged);
  }
  auto text = readFileContents(*base::background(), fd.get(), kJournalMaxBytes);
  if (!text) return base::fail(kErrInvalidJournal);
  nlohmann::json doc = nlohmann::json::parse(*text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return base::fail(kErrInvalidJournal);
  patchJournal j;
  try {
    if (!doc.at("version").is_number_integer() || doc.at("version").get<int64_t>() != 1) {
      return base::fail(kErrInvalidJournal);
    }
    j.id = doc.at("id").get<std::string>();
    j.rootID = doc.at("root_id").get<std::string>();
    j.phase = doc.at("phase").get<std::string>();
    if ((j.phase != kPatchPhasePrepared && j.phase != kPatchPhaseCommitted) || !isHexID(j.id)) {
      return base::fail(kErrInvalidJournal);
    }
    const nlohmann::json& files = doc.at("files");
    if (!files.is_array() || files.size() > kJournalMaxFiles) return base::fail(kErrInvalidJournal);
    size_t total = 0;
    for (size_t i = 0; i < files.size(); ++i) {
      const nlohmann::json& e = files[i];
      patchFile f;
      f.Path = e.at("path").get<std::string>();
      f.Stage = e.at("stage").get<std::string>();
      int64_t beforeMode = e.at("before_mode").get<int64_t>();
      int64_t afterMode = e.at("after_mode").get<int64_t>();
      if (!patchLocalPath(f.Path) || f.Stage != patchStageName(j.id, i) || beforeMode < 0 ||
          beforeMode >= 512 || afterMode < 0 || afterMode >= 512) {
        return base::fail(kErrInvalidJournal);
      }
      f.BeforeMode = static_cast<uint32_t>(beforeMode);
      f.AfterMode = static_cast<uint32_t>(afterMode);
      for (auto [key, slot] : {std::pair{"before", &f.Before}, std::pair{"after", &f.After}}) {
        const nlohmann::json& v = e.at(key);
        if (v.is_null()) continue;
        auto decoded = base::base64Decode(v.get<std::string>());
        if (!decoded || decoded->size() > kPatchFileMaxBytes) return base::fail(kErrInvalidJournal);
        total += decoded->size();
        *slot = std::move(*decoded);
      }
      j.files.push_back(std::move(f));
    }
    if (total > kPatchTotalMaxBytes) return base::fail(kErrInvalidJournal);
    const nlohmann::json& dirs = doc.at("dirs");
    if (!dirs.is_null()) {
      if (!dirs.is_array()) return base::fail(kErrInvalidDir);
      for (const nlohmann::json& d : dirs) {
        if (!d.is_string() || !patchLocalPath(d.get<std::string>()))
          return base::fail(kErrInvalidDir);
        j.dirs.push_back(d.get<std::string>());
      }
    }
  } catch (const nlohmann::json::exception&) {
    return base::fail(kErrInvalidJournal);
  }
  return std::optional<patchJournal>(std::move(j));
}

base::Status patchRemoveOwned(int dirFd, int stageFd, const std::string& baseName,
                              const struct stat& expected) {
  int err = 0;
  if (patchStatAt(stageFd, kDiscardName, err) || err != ENOENT)
    return base::fail(kErrStagingConflict);
  // Never replaces a "discard" that appeared since the look above.
  if (::renameat2(dirFd, baseName.c_str(), stageFd, kDiscardName, RENAME_NOREPLACE) != 0) {
    return base::fail(base::Error::fromErrno("move to discard", errno));
  }
  auto moved = patchStatAt(stageFd, kDiscardName, err);
  if (!moved || !patchSameFile(*moved, expected)) {
    if (::linkat(stageFd, kDiscardName, dirFd, baseName.c_str(), 0) == 0) {
      (void)::unlinkat(stageFd, kDiscardName, 0);
    }
    return base::fail(kErrChangedDuringRecovery);
  }
  if (auto ok = removeAt(stageFd, kDiscardName); !ok) return ok;
  if (auto ok = patchSync(dirFd); !ok) return ok;
  return patchSync(stageFd);
}

base::Status recoverFile(patchWorkspace& ws, const base::Context& ctx, const patchJournal& journal,
                         const patchFile& file) {
  const bool prepared = journal.phase == kPatchPhasePrepared;
  if (auto ok = ws.check(ctx, file.Path, /*restoring=*/true); !ok) return ok;
  auto p = ws.parent(file.Path, journal.id, false, ctx, /*restoring=*/true);
  if (!p) {
    if (p.error().isNotExist() && !file.Before) return {};
    return std::unexpected(p.error());
  }
  auto current = patchReadAt(p->dir, p->base, true, ws.deviceID());
  if (!current) return std::unexpected(current.error());

  auto stage = patchStage(p->dir, file.Stage, false);
  if (!stage) {
    if (!stage.error().isNotExist()) return std::unexpected(stage.error());
    if (!prepared || holds(*current, file.Before, file.BeforeMode)) return {};
    return base::fail(kErrStagingMissing);
  }
  const int s = stage->get();
  if (auto ok = ws.checkStageMount(s); !ok) return ok;
  if (auto ok = ws.parentStillAtPath(file.Path, p->dir); !ok) return ok;
  if (auto ok = patchStageStillAtPath(p->dir, s, file.Stage); !ok) return ok;

  auto before = patchReadAt(s, kPatchBeforeName, true, ws.deviceID());
  if (!before) return std::unexpected(before.error());
  auto after = patchReadAt(s, kPatchAfterName, true, ws.deviceID());
  if (!after) return std::unexpected(after.error());

  if (before->bytes && (!file.Before || !holds(*before, file.Before, file.BeforeMode))) {
    return base::fail(kErrOriginalChanged);
  }
  if (after->bytes && (!file.After || !holds(*after, file.After, file.AfterMode))) {
    // Only a commit torn while writing "after" leaves it so, and then nothing
    // else has moved yet.
    if (!prepared || before->bytes || !sameBytes(*current, file.Before)) {
      return base::fail(kErrCandidateChanged);
    }
    if (current->info && patchSameFile(*current->info, *after->info)) {
      return base::fail(kErrCandidateChanged);
    }
    if (auto ok = removeAt(s, kPatchAfterName); !ok) return ok;
    *after = patchReadResult{};
  }

  auto discard = patchReadAt(s, kDiscardName, true, ws.deviceID());
  if (!discard) return std::unexpected(discard.error());
  if (discard->bytes) {
    bool own = after->bytes && patchSameFile(*discard->info, *after->info) &&
               sameBytes(*discard, file.After);
    if (!own) {
      if (!current->bytes && ::linkat(s, kDiscardName, p->dir, p->base.c_str(), 0) == 0) {
        (void)::unlinkat(s, kDiscardName, 0);
        (void)patchSync(p->dir);
        (void)patchSync(s);
      }
      return base::fail(kErrIndependentDiscard);
    }
    if (auto ok = removeAt(s, kDiscardName); !ok) return ok;
    if (auto ok = patchSync(s); !ok) return ok;
  }

  if (prepared) {
    bool restoredAlready = false;
    bool back = false;
    // Without "before" the commit never moved the original away, so a file at the
    // path that is not the transaction's new file was put there by someone else:
    // it is left as it is rather than blocking every later transaction.
    const bool foreignAtPath = !before->bytes && current->bytes &&
                               !(after->bytes && patchSameFile(*current->info, *after->info));
    if (before->bytes) {
      back = current->info && patchSameFile(*current->info, *before->info);
    } else if (file.Before) {
      if (!holds(*current, file.Before, file.BeforeMode) && !foreignAtPath) {
        return base::fail(kErrOriginalUnavailable);
      }
      restoredAlready = true;
    } else if (foreignAtPath) {
      restoredAlready = true;
    }
    if (!restoredAlready) {
      if (back) {
        if (auto ok = removeAt(s, kPatchBeforeName); !ok) return ok;
      } else {
        if (current->bytes) {
          if (!after->bytes || !patchSameFile(*current->info, *after->info) ||
              !sameBytes(*current, file.After)) {
            return base::fail(kErrChangedIndependently);
          }
          if (auto ok = patchRemoveOwned(p->dir, s, p->base, *after->info); !ok) return ok;
        }
        if (before->bytes) {
          if (auto ok = ws.check(ctx, file.Path, true); !ok) return ok;
          if (::linkat(s, kPatchBeforeName, p->dir, p->base.c_str(), 0) != 0) {
            return base::fail(kErrAppeared);
          }
          if (auto ok = patchSync(p->dir); !ok) return ok;
          if (auto ok = removeAt(s, kPatchBeforeName); !ok) return ok;
          if (auto ok = patchSync(s); !ok) return ok;
        }
      }
    }
  }

  if (auto ok = removeIfPresent(s, kPatchBeforeName); !ok) return ok;
  if (auto ok = removeIfPresent(s, kPatchAfterName); !ok) return ok;
  if (auto ok = patchSync(s); !ok) return ok;
  stage->reset();
  if (auto ok = removeAt(p->dir, file.Stage.c_str(), AT_REMOVEDIR); !ok) return ok;
  return patchSync(p->dir);
}

base::Status cleanupCreatedDirs(patchWorkspace& ws, const base::Context& ctx,
                                const patchJournal& journal, bool removeDirs) {
  std::vector<std::string> dirs = journal.dirs;
  std::stable_sort(dirs.begin(), dirs.end(),
                   [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  const std::string marker = patchCreatedMarker(journal.id);
  for (const std::string& dir : dirs) {
    if (auto ok = ws.check(ctx, dir, true); !ok) return ok;
    auto p = ws.parent(dir, journal.id, false, ctx, true);
    if (!p) {
      if (p.error().isNotExist()) continue;
      return std::unexpected(p.error());
    }
    int err = 0;
    auto st = patchStatAt(p->dir, p->base, err);
    if (!st && err == ENOENT) continue;
    if (!st || !S_ISDIR(st->st_mode)) return base::fail(kErrCreatedChanged);
    auto fd = patchOpenDirectory(p->dir, p->base, *st);
    if (!fd) return std::unexpected(fd.error());
    if (auto ok = ws.checkStageMount(fd->get()); !ok) return ok;
    auto m = patchStatAt(fd->get(), marker, err);
    if (!m && err == ENOENT) continue;
    if (!m) return base::fail(base::Error::fromErrno("status " + marker, err));
    if (!S_ISREG(m->st_mode) || m->st_size != 0) return base::fail(kErrMarkerChanged);
    if (auto ok = removeAt(fd->get(), marker.c_str()); !ok) return ok;
    if (auto ok = patchSync(fd->get()); !ok) return ok;
    fd->reset();
    if (removeDirs) {
      // A folder that something else was put into stays.
      (void)::unlinkat(p->dir, p->base.c_str(), AT_REMOVEDIR);
    }
    if (auto ok = patchSync(p->dir); !ok) return ok;
  }
  return {};
}

base::Status recover(patchWorkspace& ws, const base::Context& ctx, int stateFd) {
  auto read = patchReadJournal(stateFd);
  if (!read) return std::unexpected(read.error());
  if (!*read) return {};
  const patchJournal& journal = **read;
  if (journal.rootID.empty() || journal.rootID != ws.rootID()) {
    return base::fail(fmt::format(kErrRootBlocked, journal.id));
  }
  std::vector<std::string> failures;
  for (auto it = journal.files.rbegin(); it != journal.files.rend(); ++it) {
    if (auto ok = recoverFile(ws, ctx, journal, *it); !ok) {
      failures.push_back(fmt::format("{}: {}", it->Path, ok.error().message()));
    }
  }
  if (!failures.empty()) {
    return base::fail(fmt::format(kErrBlockedAt, fmt::join(failures, ", "), journal.id));
  }
  if (auto ok = cleanupCreatedDirs(ws, ctx, journal, journal.phase == kPatchPhasePrepared); !ok) {
    return base::fail(base::Error::wrap(
        fmt::format(kErrBlockedDirs, ok.error().message(), journal.id), ok.error()));
  }
  if (auto ok = removeAt(stateFd, kJournalName); !ok) return ok;
  return patchSync(stateFd);
}

}  // namespace rizodiv::files
