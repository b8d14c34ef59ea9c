// The file mirror: the runtime's data files downloaded, uploaded and removed in
// step with the cloud, every access confined below the file folder through
// directory handles that refuse links.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <re2/re2.h>

#include "base/go_format.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/private_file.h"
#include "base/random.h"
#include "base/strings.h"
#include "rizodiv/file_commands.h"
#include "rizodiv/files/regular_file.h"
#include "rizodiv/localrt/sync_session.h"

namespace rizodiv::localrt {

namespace {

constexpr char kQuietCodes[][20] = {"sync_file_missing", "sync_file_too_large", "sync_file_unknown",
                                    "sync_file_name"};
constexpr size_t kChunk = 64 * 1024;

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

base::Error fault() { return kSyncFileFault; }

std::string filePath(const std::string& id, const std::string& fingerprint) {
  return "/api/device/sync/files/" + base::queryEscape(id) + "?fingerprint=" + base::queryEscape(fingerprint);
}

// The facts of `name` inside `dirFd`, no link followed.
base::Result<struct stat> statAt(int dirFd, const std::string& name) {
  struct stat st{};
  if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(base::Error::fromErrno("stat " + name, errno));
  }
  return st;
}

base::Result<std::string> randomTempName() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";
  auto bytes = base::secureRandomBytes(26);
  if (!bytes) return std::unexpected(bytes.error());
  std::string name = ".sync-";
  for (unsigned char b : *bytes) name += kAlphabet[b % 32];
  return name;
}

// Where a download's answer goes as it arrives. A successful answer's body is
// written to a temporary file beside the file's name, at most 64 KiB per write,
// and never held whole; any other answer's body, which carries the refusal's
// code, is kept in memory. Either is refused past the size limit. Whatever
// makes the body unwanted (too large, a write fault, the session's end) ends
// the call at once through `stop`. The temporary file is removed with the sink
// (after the rename that removal finds nothing).
struct downloadSink {
  const base::Context& session;
  base::CancelFn stop;
  int dir;
  int64_t limit;
  base::UniqueFd out;
  std::string temp;  // the temporary file's name, once made
  int64_t received = 0;
  std::string refusal;
  bool over = false;
  std::optional<base::Error> failure;  // making or writing the temporary file

  downloadSink(const base::Context& session, base::CancelFn stop, int dir, int64_t limit)
      : session(session), stop(std::move(stop)), dir(dir), limit(limit) {}
  downloadSink(const downloadSink&) = delete;
  downloadSink& operator=(const downloadSink&) = delete;
  ~downloadSink() {
    if (!temp.empty()) unlinkat(dir, temp.c_str(), 0);
  }

  static bool toFile(int status) { return status < 300; }

  // A declared length above the limit is refused before any byte is written;
  // a refusal's body is allowed the limit + 1 bytes it always had.
  void headers(int status, const base::HttpHeaders& fields) {
    for (const auto& [name, value] : fields) {
      if (!base::equalFold(name, "Content-Length")) continue;
      try {
        if (std::stoll(value) > limit + (toFile(status) ? 0 : 1)) refuse();
      } catch (...) {
      }
      return;
    }
  }

  void take(int status, std::string_view piece) {
    if (over || failure) return;  // the call is ending
    if (!toFile(status)) {
      if (refusal.size() + piece.size() > static_cast<size_t>(limit) + 1) return refuse();
      refusal.append(piece);
      return;
    }
    if (received + static_cast<int64_t>(piece.size()) > limit) return refuse();
    if (!out.valid()) {
      if (auto made = create(); !made) return fail(made.error());
    }
    for (size_t off = 0; off < piece.size();) {
      if (session.done()) return stop();
      size_t n = std::min(kChunk, piece.size() - off);
      ssize_t w = write(out.get(), piece.data() + off, n);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(base::Error::fromErrno("write " + temp, errno));
      off += static_cast<size_t>(w);
    }
    received += static_cast<int64_t>(piece.size());
  }

  base::Status create() {
    auto name = randomTempName();
    if (!name) return std::unexpected(name.error());
    out.reset(
        openat(dir, name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out.valid()) return std::unexpected(base::Error::fromErrno("create " + *name, errno));
    temp = std::move(*name);
    return {};
  }

  void refuse() {
    over = true;
    stop();
  }
  void fail(base::Error err) {
    failure = std::move(err);
    stop();
  }
};

// Same size and the same times of the last change: nothing wrote to the file.
bool sameContent(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// An upload whose file changed under it; the file stays pending for the next pass.
base::Error changedFault() { return base::Error("synced file changed while it was uploaded"); }

// An upload's body, read from the open file as it goes out, at most 64 KiB at
// a time, and checked against the hash sent ahead of it: the last piece is
// handed over only when everything read matches that hash, and a file that
// ends early fails, so the service never receives a whole body other than the
// one hashed, nor one of another length. Bytes past the hashed length are left.
struct uploadBody {
  const base::Context& session;
  int fd;
  int64_t length;
  std::array<uint8_t, 32> digest;  // of the hashed bytes
  base::Sha256 check;
  int64_t sent = 0;
  std::optional<base::Error> failure;  // the file's own, not the connection's

  base::Result<size_t> read(char* buffer, size_t size) {
    const size_t want =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), length - sent));
    if (want == 0) return 0;
    auto n = files::cancellableFileReader{session, fd}.Read(buffer, want);
    if (!n) return failed(n.error());
    if (*n == 0) return failed(changedFault());  // shorter than it was
    check.add(std::string_view(buffer, *n));
    sent += static_cast<int64_t>(*n);
    if (sent == length && check.finish() != digest) return failed(changedFault());
    return *n;
  }

  // From the first byte again, as the request goes out once more.
  base::Status rewind() {
    if (lseek(fd, 0, SEEK_SET) != 0) return failed(base::Error::fromErrno("seek", errno));
    check.restart();
    sent = 0;
    return {};
  }

  std::unexpected<base::Error> failed(base::Error err) {
    if (!session.done()) failure = err;
    return std::unexpected(std::move(err));
  }
};

}  // namespace

std::optional<std::string> syncFile::path(const std::string& folder) const {
  static const re2::RE2 kName("^[A-Za-z0-9][A-Za-z0-9._-]{0,199}$");
  static const re2::RE2 kUUID("^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
  if (!re2::RE2::FullMatch(Name, kName) || Name.find("..") != std::string::npos) return std::nullopt;
  if (!re2::RE2::FullMatch(Owner, kUUID) || !re2::RE2::FullMatch(Group, kUUID)) return std::nullopt;
  return folder + "/" + Owner + "/" + Group + "/" + Name;
}

// --- confined access ---

base::Result<syncDir> syncFileDirectory(const std::string& folder, const std::string& path, bool create) {
  if (folder.empty() || folder[0] != '/') return std::unexpected(fault());
  std::string root = folder;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (!path.starts_with(root + "/")) return std::unexpected(fault());
  const std::string rel = path.substr(root.size() + 1);
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t slash = rel.find('/', start);
    parts.push_back(rel.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  for (const std::string& p : parts) {
    if (p.empty() || p == "." || p == "..") return std::unexpected(fault());
  }
  struct stat before{};
  if (lstat(root.c_str(), &before) != 0) {
    if (errno != ENOENT || !create) return std::unexpected(base::Error::fromErrno("stat " + root, errno));
    // The folder and its missing parents, each 0700.
    for (size_t slash = root.find('/', 1);; slash = root.find('/', slash + 1)) {
      const std::string upto = root.substr(0, slash);
      if (mkdir(upto.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(base::Error::fromErrno("mkdir " + upto, errno));
      }
      if (slash == std::string::npos) break;
    }
    if (lstat(root.c_str(), &before) != 0) return std::unexpected(base::Error::fromErrno("stat " + root, errno));
  }
  if (!S_ISDIR(before.st_mode)) return std::unexpected(fault());
  base::UniqueFd dir(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return std::unexpected(fault());
  struct stat opened{}, again{};
  if (fstat(dir.get(), &opened) != 0 || !sameFile(opened, before) || lstat(root.c_str(), &again) != 0 ||
      S_ISLNK(again.st_mode) || !sameFile(again, before)) {
    return std::unexpected(fault());
  }
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    const std::string& part = parts[i];
    auto facts = statAt(dir.get(), part);
    if (!facts) {
      if (!create || !facts.error().isNotExist()) return std::unexpected(facts.error());
      if (mkdirat(dir.get(), part.c_str(), 0700) != 0 && errno != EEXIST) {
        return std::unexpected(base::Error::fromErrno("mkdir " + part, errno));
      }
      facts = statAt(dir.get(), part);
      if (!facts) return std::unexpected(facts.error());
    }
    if (!S_ISDIR(facts->st_mode)) return std::unexpected(fault());
    base::UniqueFd next(openInsideFolder(dir.get(), part, O_RDONLY | O_DIRECTORY));
    if (!next.valid()) return std::unexpected(fault());
    struct stat nextFacts{};
    auto second = statAt(dir.get(), part);
    if (fstat(next.get(), &nextFacts) != 0 || !sameFile(nextFacts, *facts) || !second ||
        S_ISLNK(second->st_mode) || !sameFile(*second, *facts)) {
      return std::unexpected(fault());
    }
    dir = std::move(next);
  }
  return syncDir{std::move(dir), parts.back()};
}

base::Result<struct stat> syncRegularFile(int dirFd, const std::string& name) {
  auto facts = statAt(dirFd, name);
  if (!facts) return facts;
  if (!S_ISREG(facts->st_mode)) return std::unexpected(fault());
  return facts;
}

base::Status syncFileSingleLink(int fd) {
  struct stat st{};
  if (fstat(fd, &st) != 0) return std::unexpected(base::Error::fromErrno("stat", errno));
  if (st.st_nlink != 1) return std::unexpected(fault());
  return {};
}

base::Result<base::UniqueFd> openSyncFile(const std::string& folder, const std::string& path) {
  auto dir = syncFileDirectory(folder, path, false);
  if (!dir) return std::unexpected(dir.error());
  auto facts = syncRegularFile(dir->dir.get(), dir->name);
  if (!facts) return std::unexpected(facts.error());
  base::UniqueFd file(openInsideFolder(dir->dir.get(), dir->name, O_RDONLY | O_NONBLOCK));
  if (!file.valid()) return std::unexpected(base::Error::fromErrno("open " + dir->name, errno));
  struct stat st{};
  if (fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || !sameFile(st, *facts)) return std::unexpected(fault());
  if (auto single = syncFileSingleLink(file.get()); !single) return std::unexpected(single.error());
  return file;
}

base::Result<bool> syncFileExists(const std::string& folder, const std::string& path) {
  auto dir = syncFileDirectory(folder, path, false);
  if (!dir) {
    if (dir.error().isNotExist()) return false;
    return std::unexpected(dir.error());
  }
  auto facts = syncRegularFile(dir->dir.get(), dir->name);
  if (!facts) {
    if (facts.error().isNotExist()) return false;
    return std::unexpected(facts.error());
  }
  return true;
}

base::Status removeSyncFile(const std::string& folder, const std::string& path) {
  auto dir = syncFileDirectory(folder, path, false);
  if (!dir) return std::unexpected(dir.error());
  if (auto facts = syncRegularFile(dir->dir.get(), dir->name); !facts) return std::unexpected(facts.error());
  if (unlinkat(dir->dir.get(), dir->name.c_str(), 0) != 0) {
    return std::unexpected(base::Error::fromErrno("remove " + dir->name, errno));
  }
  return {};
}

// --- the database side ---

base::Result<std::vector<syncFile>> localFiles(const base::Context& ctx, pgConn& conn,
                                               const std::vector<std::string>* ids) {
  std::string sql =
      "SELECT f.id::text, g.user_id::text, f.group_id::text, coalesce(f.stored_name, ''), coalesce(f.size_bytes, 0)\n"
      "FROM data_files f JOIN data_groups g ON g.id = f.group_id";
  std::vector<pgValue> args;
  if (ids) {
    sql += " WHERE f.id = ANY($1::uuid[])";
    // A PostgreSQL array literal; every id is quoted, so no id can end it.
    std::string array = "{";
    for (size_t i = 0; i < ids->size(); ++i) {
      if (i) array += ',';
      array += '"';
      for (char c : (*ids)[i]) {
        if (c == '"' || c == '\\') array += '\\';
        array += c;
      }
      array += '"';
    }
    args.emplace_back(array + "}");
  }
  auto rows = conn.query(ctx, sql, args);
  if (!rows) return std::unexpected(rows.error());
  std::vector<syncFile> out;
  for (const pgRow& row : *rows) {
    if (row.size() != 5) return base::fail("a data file row is incomplete");
    syncFile f{row[0].value_or(""), row[1].value_or(""), row[2].value_or(""), row[3].value_or(""), 0};
    try {
      f.Size = std::stoll(row[4].value_or("0"));
    } catch (...) {
      return base::fail("a data file row has no size");
    }
    out.push_back(std::move(f));
  }
  return out;
}

// --- downloads ---

base::Status localSyncer::impl::fetchFiles(const syncSession& s, pgConn& conn) {
  const std::string folder = filesFolder();
  if (folder.empty()) return {};
  auto files = localFiles(*s.ctx, conn, nullptr);
  if (!files) return std::unexpected(files.error());
  const syncLimits limits = currentLimits();
  {
    std::lock_guard lock(mu);
    fileLimits = limits;
  }
  int64_t held = 0, heldBytes = 0, inCloud = 0;
  auto pass = [&]() -> base::Status {
    for (const syncFile& f : *files) {
      auto path = f.path(folder);
      if (!path) continue;
      auto exists = syncFileExists(folder, *path);
      if (!exists) return std::unexpected(exists.error());
      if (*exists) continue;
      if (limits.MaxFileBytes <= 0 || f.Size > limits.MaxFileBytes) {
        ++inCloud;
      } else if (limits.Limited) {
        ++held;
        heldBytes += f.Size;
      } else if (auto got = download(s, folder, f, *path); !got) {
        if (got.error().is(kSyncFileTooLarge)) {
          ++inCloud;
          continue;
        }
        auto refusal = syncHTTPError::from(got.error());
        bool quiet = false;
        for (const char* code : kQuietCodes) quiet = quiet || (refusal && refusal->Code == code);
        if (quiet) continue;
        return got;
      }
    }
    return {};
  };
  base::Status result = pass();
  publishSession(s, [&](SyncStatus& st) {
    st.FilesWaiting = held;
    st.FilesWaitingBytes = heldBytes;
    st.FilesInCloud = inCloud;
  });
  return result;
}

base::Status localSyncer::impl::download(const syncSession& s, const std::string& folder, const syncFile& file,
                                         const std::string& path) {
  if (auto err = s.ctx->err()) return std::unexpected(*err);
  const int64_t limit = currentLimits().MaxFileBytes;
  if (limit <= 0) return std::unexpected(kSyncFileTooLarge);
  auto dir = syncFileDirectory(folder, path, true);
  if (!dir) return std::unexpected(dir.error());
  auto regular = [&]() -> base::Status {
    auto facts = syncRegularFile(dir->dir.get(), dir->name);
    if (!facts && !facts.error().isNotExist()) return std::unexpected(facts.error());
    return {};
  };
  if (auto ok = regular(); !ok) return ok;
  const std::string fingerprint = s.owner ? s.owner->creds.fingerprint : creds().fingerprint;
  auto req = request(s, "GET", filePath(file.ID, fingerprint));
  if (!req) return std::unexpected(req.error());
  auto call = base::withCancel(s.ctx);
  downloadSink sink{*s.ctx, call.cancel, dir->dir.get(), limit};
  req->cancel = call.context.get();
  req->onHeaders = [&](int status, const base::HttpHeaders& headers) {
    sink.headers(status, headers);
  };
  req->onBody = [&](int status, std::string_view piece) { sink.take(status, piece); };
  auto res = httpc.Do(*req);
  if (sink.failure) return std::unexpected(*sink.failure);
  if (sink.over) return std::unexpected(kSyncFileTooLarge);
  if (!res) {
    if (auto ended = s.ctx->err()) return std::unexpected(*ended);
    return std::unexpected(std::move(base::Error::wrap(res.error().message(), res.error())).withCode("sync_network"));
  }
  res->body = std::move(sink.refusal);
  if (auto refused = syncResponseError(*res, "/api/device/sync/files/")) return std::unexpected(*refused);
  // An empty body wrote nothing, so made no file yet.
  if (!sink.out.valid()) {
    if (auto made = sink.create(); !made) return made;
  }
  if (auto err = s.ctx->err()) return std::unexpected(*err);
  if (fsync(sink.out.get()) != 0) {
    return std::unexpected(base::Error::fromErrno("sync " + sink.temp, errno));
  }
  if (close(sink.out.release()) != 0) {
    return std::unexpected(base::Error::fromErrno("close " + sink.temp, errno));
  }
  const int64_t limitNow = currentLimits().MaxFileBytes;
  if (limitNow <= 0 || limitNow < sink.received) return std::unexpected(kSyncFileTooLarge);
  if (auto err = s.ctx->err()) return std::unexpected(*err);
  if (auto ok = regular(); !ok) return ok;
  return withSessionCommit(s, [&]() -> base::Status {
    if (renameat(dir->dir.get(), sink.temp.c_str(), dir->dir.get(), dir->name.c_str()) != 0) {
      return std::unexpected(base::Error::fromErrno("rename " + sink.temp, errno));
    }
    return {};
  });
}

// --- uploads ---

base::Status localSyncer::impl::flushUploads(const syncSession& s, pgConn& conn, syncPairing& pairing) {
  if (pairing.Uploads.empty()) return {};
  std::vector<std::string> remaining = pairing.Uploads;
  base::Status uploadErr;
  const std::string folder = filesFolder();
  if (!folder.empty() && !currentLimits().Limited) {
    auto rows = localFiles(*s.ctx, conn, &pairing.Uploads);
    if (!rows) {
      uploadErr = std::unexpected(rows.error());
    } else {
      std::map<std::string, const syncFile*> byID;
      for (const syncFile& f : *rows) byID[f.ID] = &f;
      std::vector<std::string> keep;
      std::optional<base::Error> localFault;
      for (size_t i = 0; i < pairing.Uploads.size(); ++i) {
        const std::string& id = pairing.Uploads[i];
        auto row = byID.find(id);
        std::optional<std::string> path;
        if (row != byID.end()) path = row->second->path(folder);
        if (!path || row->second->Size > kSyncMaxFileBytes) continue;
        auto sent = uploadAtRoot(s, folder, id, *path);
        if (sent) continue;
        const base::Error& e = sent.error();
        if (permanentSyncRefusal(e) || e.is(kSyncFileTooLarge) || e.isNotExist()) continue;
        if (isNetworkFailure(e) || e.is(kSyncReauth) || syncHTTPError::from(e) || e.is(base::kCanceled)) {
          keep.insert(keep.end(), pairing.Uploads.begin() + static_cast<std::ptrdiff_t>(i), pairing.Uploads.end());
          uploadErr = std::unexpected(e);
          localFault.reset();
          break;
        }
        keep.push_back(id);
        if (!localFault) localFault = e;
      }
      if (localFault) uploadErr = std::unexpected(*localFault);
      remaining = std::move(keep);
    }
  }
  syncPairing copy = pairing;
  copy.Uploads = remaining;
  auto stored = withSessionCommit(s, [&] { return writePairing(*s.ctx, conn, copy); });
  if (!stored) return stored;
  pairing = std::move(copy);
  return uploadErr;
}

base::Status localSyncer::impl::uploadAtRoot(const syncSession& s, const std::string& folder,
                                             const std::string& id, const std::string& path) {
  if (auto err = s.ctx->err()) return std::unexpected(*err);
  auto file = openSyncFile(folder, path);
  if (!file) return std::unexpected(file.error());
  struct stat before {};
  if (fstat(file->get(), &before) != 0)
    return std::unexpected(base::Error::fromErrno("stat", errno));
  if (before.st_size > kSyncMaxFileBytes) return std::unexpected(kSyncFileTooLarge);
  // The hash goes ahead of the body, so the file is read twice: once for the
  // hash, once as the body goes out.
  files::cancellableFileReader reader{*s.ctx, file->get()};
  base::Sha256 hash;
  int64_t length = 0;
  char buf[kChunk];
  for (;;) {
    auto n = reader.Read(buf, sizeof buf);
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    length += static_cast<int64_t>(*n);
    if (length > kSyncMaxFileBytes) return std::unexpected(kSyncFileTooLarge);
    hash.add(std::string_view(buf, *n));
  }
  // A file written to while it was hashed has no one content to send.
  struct stat after {};
  if (fstat(file->get(), &after) != 0)
    return std::unexpected(base::Error::fromErrno("stat", errno));
  if (!sameContent(before, after) || after.st_size != length)
    return std::unexpected(changedFault());
  if (auto single = syncFileSingleLink(file->get()); !single) return single;
  uploadBody body{*s.ctx, file->get(), length, hash.finish()};
  if (auto rewound = body.rewind(); !rewound) return rewound;
  const std::string fingerprint = s.owner ? s.owner->creds.fingerprint : creds().fingerprint;
  auto req = request(s, "PUT", filePath(id, fingerprint));
  if (!req) return std::unexpected(req.error());
  req->headers.emplace_back("Content-Type", "application/octet-stream");
  req->headers.emplace_back("X-Content-SHA256", base::hexLower(body.digest));
  req->bodySource = base::HttpBodySource{
      length, [&](char* buffer, size_t size) { return body.read(buffer, size); },
      [&] { return body.rewind(); }};
  auto res = httpc.Do(*req);
  if (!res) {
    if (auto ended = s.ctx->err()) return std::unexpected(*ended);
    // The file itself failed (it changed, or could not be read): a local fault.
    if (body.failure) return std::unexpected(*body.failure);
    return std::unexpected(std::move(base::Error::wrap(res.error().message(), res.error())).withCode("sync_network"));
  }
  if (auto refused = syncResponseError(*res, "/api/device/sync/files/")) return std::unexpected(*refused);
  return {};
}

// --- deleted rows ---

std::map<std::string, std::string> localSyncer::impl::deletedFilePaths(const syncSession& s, pgConn& conn,
                                                                       const nlohmann::json& changes) {
  std::vector<std::string> ids;
  for (const auto& c : changes) {
    if (!c.is_object()) continue;
    auto pk = c.find("pk");
    if (pk == c.end() || !pk->is_object()) continue;
    if (base::jsonString(c, "table") != "data_files" || base::jsonString(c, "op") != "D") continue;
    auto id = pk->find("id");
    if (id != pk->end() && id->is_string()) ids.push_back(id->get<std::string>());
  }
  const std::string folder = filesFolder();
  std::map<std::string, std::string> out;
  if (ids.empty() || folder.empty()) return out;
  auto rows = localFiles(*s.ctx, conn, &ids);
  if (!rows) return out;
  for (const syncFile& f : *rows) {
    if (auto path = f.path(folder)) out[f.ID] = *path;
  }
  return out;
}

void localSyncer::impl::removeDeletedFiles(const syncSession& s, pgConn& conn,
                                           const std::map<std::string, std::string>& paths) {
  const std::string folder = filesFolder();
  for (const auto& [id, path] : paths) {
    if (s.ctx->done()) return;
    auto exists = conn.queryValue(*s.ctx, "SELECT EXISTS (SELECT 1 FROM data_files WHERE id = $1::uuid)", {id});
    if (exists && *exists && **exists == "f") (void)removeSyncFile(folder, path);
  }
}

}  // namespace rizodiv::localrt
