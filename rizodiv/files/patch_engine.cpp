#include "rizodiv/files/patch_engine.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "base/private_file.h"
#include "rizodiv/files/patch_format.h"
#include "rizodiv/files/patch_journal.h"
#include "rizodiv/files/patch_workspace.h"
#include "rizodiv/permissions/path_rules.h"
#include "rizodiv/permissions/prompt_services.h"
#include "rizodiv/permissions/write_shield.h"

namespace rizodiv::files {

namespace {

constexpr char kErrNode[] = "invalid shared folder node";
constexpr char kErrAddExists[] = "Add File destination exists: {}";
constexpr char kErrSourceMissing[] = "source does not exist: {}";
constexpr char kErrMoveExists[] = "move destination exists: {}";
constexpr char kErrOperation[] = "invalid patch operation";
constexpr char kErrFileTooLarge[] = "patched file exceeds size limit";
constexpr char kErrFileIsParent[] = "a patched file cannot also be a parent directory";
constexpr char kErrTotalTooLarge[] = "patch transaction exceeds total size limit";
constexpr char kErrChangedDuringPatch[] = "file changed during patch: {}";
constexpr char kErrChangedBeforeCommit[] = "file changed before commit: {}";
constexpr char kErrChangedDuringCommit[] = "file changed during commit: {}";
constexpr char kErrChangedBeforeDone[] = "file changed before commit completed: {}";
constexpr char kErrStatusUnknown[] = "commit status unknown; transaction {}: {}";
constexpr char kErrCleanupBlocked[] = "patch committed but cleanup blocked: {}";
constexpr char kErrNoIdentity[] = "{}: cannot read the file's owner and attributes";

// Serialises every transaction of the process, for any shared folder. Taken
// after parsing and released last; the per-folder lock keeps other processes out.
std::mutex& patchMutex() {
  static std::mutex mu;
  return mu;
}

std::mutex failpointMu;  // guards failpointHook
patchFailpoint failpointHook;

void failpoint(size_t index, int step) {
  patchFailpoint hook;
  {
    std::lock_guard lock(failpointMu);
    hook = failpointHook;
  }
  if (hook) hook(index, step);
}

base::Error wrapf(std::string message, const base::Error& cause) {
  return base::Error::wrap(std::move(message), cause);
}

bool sameInfo(const std::optional<struct stat>& a, const std::optional<struct stat>& b) {
  return a && b && patchSameFile(*a, *b);
}

// The read still shows the file as planning saw it.
bool unchanged(const patchReadResult& r, const patchFile& f) {
  if (r.bytes != f.Before) return false;
  if (!f.Before) return true;
  return sameInfo(r.info, f.info) && patchPermBits(*r.info) == f.BeforeMode;
}

class planner {
 public:
  planner(patchWorkspace& ws, const base::Context& ctx, std::string node)
      : ws_(ws), ctx_(ctx), node_(std::move(node)) {}

  base::Result<patchFile*> fetch(const std::string& virtualPath) {
    auto rel = patchVirtualPath(virtualPath, node_);
    if (!rel) return std::unexpected(rel.error());
    if (auto it = entries_.find(*rel); it != entries_.end()) return &it->second;
    auto read = ws_.read(ctx_, *rel);
    if (!read)
      return std::unexpected(
          wrapf(fmt::format("{}: {}", *rel, read.error().message()), read.error()));
    patchFile f;
    f.Path = *rel;
    f.Before = read->bytes;
    f.After = read->bytes;
    f.info = read->info;
    f.BeforeMode = read->info ? patchPermBits(*read->info) : 0;
    // A new file gets the mode any program's new file gets here.
    f.AfterMode = read->info ? f.BeforeMode : (newFileMode() & 0777);
    if (read->info) {
      if (!read->identity) return base::fail(fmt::format(kErrNoIdentity, *rel));
      f.identity = read->identity;
    }
    order_.push_back(*rel);
    return &entries_.emplace(*rel, std::move(f)).first->second;
  }

  base::Status apply(const patchOperation& op) {
    auto source = fetch(op.path);
    if (!source) return std::unexpected(source.error());
    patchFile& f = **source;
    if (op.kind == "add") {
      if (f.After) return base::fail(fmt::format(kErrAddExists, op.path));
      f.After = op.content;
      return {};
    }
    if (op.kind == "delete") {
      if (!f.After) return base::fail(fmt::format(kErrSourceMissing, op.path));
      f.After.reset();
      return {};
    }
    if (op.kind != "update") return base::fail(kErrOperation);
    if (!f.After) return base::fail(fmt::format(kErrSourceMissing, op.path));
    auto text = applyPatchHunks(*f.After, op.hunks);
    if (!text) return std::unexpected(text.error());
    if (op.destination.empty()) {
      f.After = std::move(*text);
      return {};
    }
    auto dest = fetch(op.destination);
    if (!dest) return std::unexpected(dest.error());
    patchFile& d = **dest;
    if (&d != &f && d.After) return base::fail(fmt::format(kErrMoveExists, op.destination));
    const uint32_t mode = f.AfterMode;
    std::optional<fileIdentity> identity = f.identity;
    f.After.reset();
    d.After = std::move(*text);
    d.AfterMode = mode;
    d.identity = std::move(identity);
    return {};
  }

  std::map<std::string, patchFile>& entries() { return entries_; }
  const std::vector<std::string>& order() const { return order_; }

 private:
  patchWorkspace& ws_;
  const base::Context& ctx_;
  std::string node_;
  std::map<std::string, patchFile> entries_;
  std::vector<std::string> order_;
};

base::Result<patchJournal> plan(App& app, patchWorkspace& ws, const base::Context& ctx,
                                const std::vector<patchOperation>& ops, const std::string& node,
                                const std::string& txID) {
  patchJournal journal;
  journal.id = txID;
  journal.rootID = ws.rootID();
  journal.phase = kPatchPhasePrepared;
  planner p(ws, ctx, node);
  for (const patchOperation& op : ops) {
    if (auto ok = p.apply(op); !ok) return std::unexpected(ok.error());
  }
  size_t total = 0;
  for (const std::string& rel : p.order()) {
    const patchFile& f = p.entries().at(rel);
    if (f.After && f.After->size() > kPatchFileMaxBytes) return base::fail(kErrFileTooLarge);
    if (f.Before || f.After) {
      const std::string prefix = rel + "/";
      for (const std::string& other : p.order()) {
        if (other.starts_with(prefix)) return base::fail(kErrFileIsParent);
      }
    }
    total += (f.Before ? f.Before->size() : 0) + (f.After ? f.After->size() : 0);
  }
  if (total > kPatchTotalMaxBytes) return base::fail(kErrTotalTooLarge);
  for (const std::string& rel : p.order()) {
    const patchFile& f = p.entries().at(rel);
    auto again = ws.read(ctx, rel);
    if (!again || !unchanged(*again, f))
      return base::fail(fmt::format(kErrChangedDuringPatch, rel));
  }
  for (const std::string& rel : p.order()) {
    patchFile& f = p.entries().at(rel);
    if (f.After == f.Before) continue;
    f.Stage = patchStageName(txID, journal.files.size());
    journal.files.push_back(f);
  }
  for (const patchFile& f : journal.files) {
    if (!f.After) continue;
    const std::string reason = permissions::runsWhenWritten(ws.rootPath() + "/" + f.Path);
    if (!reason.empty() && !permissions::shellOpen(app)) {
      return base::fail(base::Error(reason, std::string(kPatchWriteShieldCode)));
    }
  }
  std::vector<std::string> dirs;
  for (const patchFile& f : journal.files) {
    for (size_t slash = f.Path.rfind('/'); slash != std::string::npos && slash > 0;
         slash = f.Path.rfind('/', slash - 1)) {
      const std::string dir = f.Path.substr(0, slash);
      if (std::find(dirs.begin(), dirs.end(), dir) != dirs.end()) continue;
      auto parent = ws.parent(dir, txID, false, ctx);
      bool missing = false;
      if (!parent) {
        if (!parent.error().isNotExist()) return std::unexpected(parent.error());
        missing = true;
      } else {
        struct stat st {};
        if (::fstatat(parent->dir, parent->base.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          if (errno != ENOENT) return base::fail(base::Error::fromErrno("status " + dir, errno));
          missing = true;
        }
      }
      if (missing) dirs.push_back(dir);
    }
  }
  std::sort(dirs.begin(), dirs.end());
  journal.dirs = std::move(dirs);
  return journal;
}

base::Status writeStaged(int fd, std::string_view data) {
  if (!base::writeAll(fd, data))
    return base::fail(base::Error::fromErrno("write staged file", errno));
  return {};
}

}  // namespace

void setPatchFailpointForTesting(patchFailpoint hook) {
  std::lock_guard lock(failpointMu);
  failpointHook = std::move(hook);
}

// Writes the staging folder's "after"; the half-way failpoint lets crash tests
// leave a torn file.
static base::Status patchWriteStage(int stageFd, const std::string& bytes, uint32_t mode,
                                    const std::optional<fileIdentity>& identity, size_t index) {
  base::UniqueFd fd(::openat(stageFd, kPatchAfterName,
                             O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return base::fail(base::Error::fromErrno("create staged file", errno));
  if (identity) {
    // The new content stays the file it replaces: owner, group, access list and
    // attributes. Refused, before anything moved, when they cannot all be kept.
    fileIdentity kept = *identity;
    kept.mode = mode;
    if (auto ok = giveFileIdentity(fd.get(), kept); !ok) return ok;
  } else if (::fchmod(fd.get(), mode) != 0) {
    return base::fail(base::Error::fromErrno("set staged file mode", errno));
  }
  const size_t half = bytes.size() / 2;
  if (auto ok = writeStaged(fd.get(), std::string_view(bytes).substr(0, half)); !ok) return ok;
  failpoint(index, 3);
  if (auto ok = writeStaged(fd.get(), std::string_view(bytes).substr(half)); !ok) return ok;
  if (::fsync(fd.get()) != 0) return base::fail(base::Error::fromErrno("sync staged file", errno));
  if (::close(fd.release()) != 0)
    return base::fail(base::Error::fromErrno("close staged file", errno));
  return patchSync(stageFd);
}

namespace {

base::Status commitFile(patchWorkspace& ws, const base::Context& ctx, const std::string& txID,
                        size_t index, const patchFile& f) {
  failpoint(index, 0);
  if (auto ok = ws.check(ctx, f.Path); !ok) return ok;
  auto p = ws.parent(f.Path, txID, true, ctx);
  if (!p) return std::unexpected(p.error());
  failpoint(index, 1);
  if (auto ok = ws.check(ctx, f.Path); !ok) return ok;
  if (auto ok = ws.parentStillAtPath(f.Path, p->dir); !ok) return ok;
  auto stage = patchStage(p->dir, f.Stage, true);
  if (!stage) return std::unexpected(stage.error());
  const int s = stage->get();
  if (auto ok = ws.checkStageMount(s); !ok) return ok;
  failpoint(index, 2);
  if (f.After) {
    if (auto ok = patchWriteStage(s, *f.After, f.AfterMode, f.identity, index); !ok) return ok;
  }
  failpoint(index, 4);
  if (auto ok = ws.check(ctx, f.Path); !ok) return ok;
  if (auto ok = ws.parentStillAtPath(f.Path, p->dir); !ok) return ok;
  if (auto ok = patchStageStillAtPath(p->dir, s, f.Stage); !ok) return ok;
  auto current = patchReadAt(p->dir, p->base, false, ws.deviceID());
  if (!current || !unchanged(*current, f)) {
    return base::fail(fmt::format(kErrChangedBeforeCommit, f.Path));
  }
  if (f.Before) {
    if (::renameat2(p->dir, p->base.c_str(), s, kPatchBeforeName, RENAME_NOREPLACE) != 0) {
      return base::fail(base::Error::fromErrno("move original", errno));
    }
    if (auto ok = patchSync(p->dir); !ok) return ok;
    if (auto ok = patchSync(s); !ok) return ok;
    failpoint(index, 5);
    auto moved = patchReadAt(s, kPatchBeforeName, false, ws.deviceID());
    if (!moved || !unchanged(*moved, f)) {
      if (::linkat(s, kPatchBeforeName, p->dir, p->base.c_str(), 0) == 0) {
        (void)::unlinkat(s, kPatchBeforeName, 0);
        (void)patchSync(p->dir);
        (void)patchSync(s);
      }
      return base::fail(fmt::format(kErrChangedDuringCommit, f.Path));
    }
  }
  if (f.After) {
    if (auto ok = ws.check(ctx, f.Path); !ok) return ok;
    if (auto ok = ws.parentStillAtPath(f.Path, p->dir); !ok) return ok;
    if (auto ok = patchStageStillAtPath(p->dir, s, f.Stage); !ok) return ok;
    // A link never replaces a name someone else took meanwhile.
    if (::linkat(s, kPatchAfterName, p->dir, p->base.c_str(), 0) != 0) {
      return base::fail(fmt::format(kErrChangedDuringCommit, f.Path));
    }
    if (auto ok = patchSync(p->dir); !ok) return ok;
  }
  failpoint(index, 6);
  return {};
}

base::Status validateResult(patchWorkspace& ws, const base::Context& ctx,
                            const patchJournal& journal) {
  for (const patchFile& f : journal.files) {
    if (auto ok = ws.check(ctx, f.Path); !ok) return ok;
    auto p = ws.parent(f.Path, journal.id, false, ctx);
    if (!p) return std::unexpected(p.error());
    auto stage = patchStage(p->dir, f.Stage, false);
    if (!stage) return std::unexpected(stage.error());
    if (auto ok = ws.checkStageMount(stage->get()); !ok) return ok;
    auto atPath = patchReadAt(p->dir, p->base, true, ws.deviceID());
    auto after = patchReadAt(stage->get(), kPatchAfterName, true, ws.deviceID());
    auto before = patchReadAt(stage->get(), kPatchBeforeName, true, ws.deviceID());
    bool pass = atPath && after && before && atPath->bytes == f.After && after->bytes == f.After &&
                before->bytes == f.Before;
    if (pass && f.After) {
      pass = sameInfo(atPath->info, after->info) && patchPermBits(*atPath->info) == f.AfterMode;
    }
    if (pass && f.Before) {
      pass = sameInfo(before->info, f.info) && patchPermBits(*before->info) == f.BeforeMode;
    }
    if (!pass) return base::fail(fmt::format(kErrChangedBeforeDone, f.Path));
  }
  return {};
}

bool validNode(std::string_view node) {
  return !node.empty() &&
         node.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

}  // namespace

base::Result<std::vector<std::string>> runPatchTransaction(
    App& app, const base::Context& ctx, const std::string& root, const std::string& node,
    const std::string& input, const std::function<base::Status()>& agentCheck) {
  if (!validNode(node)) return base::fail(kErrNode);
  auto ops = parseStructuredPatch(input);
  if (!ops) return std::unexpected(ops.error());
  for (const patchOperation& op : *ops) {
    if (auto rel = patchVirtualPath(op.path, node); !rel) return std::unexpected(rel.error());
    if (!op.destination.empty()) {
      if (auto rel = patchVirtualPath(op.destination, node); !rel) {
        return std::unexpected(rel.error());
      }
    }
  }

  // Released last, after the state lock and the root handle (declaration order).
  std::lock_guard transaction(patchMutex());
  auto ws = patchWorkspace::open(app, root);
  if (!ws) return std::unexpected(ws.error());
  if (agentCheck) (*ws)->setCheckAgent(agentCheck);
  auto state = patchState((*ws)->rootPath());
  if (!state) return std::unexpected(state.error());
  // Recovery runs to its end even when the command is cancelled meanwhile.
  const base::ContextPtr uncancelled = base::background();
  if (auto ok = recover(**ws, *uncancelled, state->dir()); !ok) return std::unexpected(ok.error());

  auto txID = patchRandomID();
  if (!txID) return std::unexpected(txID.error());
  auto journal = plan(app, **ws, ctx, *ops, node, *txID);
  if (!journal) return std::unexpected(journal.error());
  if (journal->files.empty()) return std::vector<std::string>{};
  if (auto ok = patchWriteJournal(state->dir(), *journal); !ok) return std::unexpected(ok.error());

  auto rollBack = [&](const base::Error& err) -> base::Error {
    auto undone = recover(**ws, *uncancelled, state->dir());
    if (undone) return err;
    return wrapf(fmt::format("{}; {}", err.message(), undone.error().message()), undone.error());
  };
  for (size_t i = 0; i < journal->files.size(); ++i) {
    if (auto ok = commitFile(**ws, ctx, *txID, i, journal->files[i]); !ok) {
      return std::unexpected(rollBack(ok.error()));
    }
  }
  const size_t n = journal->files.size();
  failpoint(n, 0);
  if (auto ok = validateResult(**ws, ctx, *journal); !ok)
    return std::unexpected(rollBack(ok.error()));
  failpoint(n, 1);
  journal->phase = kPatchPhaseCommitted;
  if (auto ok = patchWriteJournal(state->dir(), *journal); !ok) {
    return std::unexpected(
        wrapf(fmt::format(kErrStatusUnknown, *txID, ok.error().message()), ok.error()));
  }
  failpoint(n, 2);
  if (auto ok = recover(**ws, *uncancelled, state->dir()); !ok) {
    return std::unexpected(
        wrapf(fmt::format(kErrCleanupBlocked, ok.error().message()), ok.error()));
  }
  std::vector<std::string> changed;
  for (const patchFile& f : journal->files) changed.push_back(f.Path);
  return changed;
}

base::Status settlePatchLeftovers(App& app, const std::string& root,
                                  std::optional<std::vector<std::string>> folders) {
  auto canonical = permissions::canonicalPath(root);
  // A folder that is not there now holds nothing to settle.
  if (!canonical || !patchJournalMayExist(*canonical)) return {};
  std::lock_guard transaction(patchMutex());
  auto ws = patchWorkspace::open(app, root, std::move(folders));
  if (!ws) return std::unexpected(ws.error());
  auto state = patchState((*ws)->rootPath());
  if (!state) return std::unexpected(state.error());
  return recover(**ws, *base::background(), state->dir());
}

}  // namespace rizodiv::files
