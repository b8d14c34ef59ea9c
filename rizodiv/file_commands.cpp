#include "rizodiv/file_commands.h"

#include <dirent.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <cwctype>
#include <mutex>
#include <optional>
#include <vector>

#include "base/base64.h"
#include "base/file_status.h"
#include "base/json.h"
#include "base/private_file.h"
#include "internal/deployment/url.h"
#include "rizodiv/app.h"
#include "rizodiv/app_data.h"
#include "rizodiv/browser/browser_services.h"
#include "rizodiv/command_reply.h"
#include "rizodiv/config.h"
#include "rizodiv/dispatcher.h"
#include "rizodiv/files/file_services.h"
#include "rizodiv/files/regular_file.h"
#include "rizodiv/permissions/catalog.h"
#include "rizodiv/permissions/gates.h"
#include "rizodiv/permissions/key_content.h"
#include "rizodiv/permissions/override_state.h"
#include "rizodiv/permissions/overrides.h"
#include "rizodiv/permissions/path_rules.h"
#include "rizodiv/permissions/prompt_services.h"
#include "rizodiv/permissions/write_shield.h"

namespace rizodiv {
namespace {

constexpr std::string_view kFileActions[] = {
    "glob",      "stat",       "mkdir",       "delete",          "search",           "list_dir",
    "read_file", "write_file", "doc_extract", "open_in_browser", "patch_transaction"};

constexpr char kWriteShieldCode[] = "needs_approval";
constexpr char kWriteShieldLead[] = "This path is where a file becomes a program that runs later (";
constexpr char kWriteShieldTail[] =
    "), so writing there needs the same permission as running commands. Call the "
    "device_request_access tool (kind \"shell_access\", with a plain-language reason) to ask the "
    "owner, then retry once the request is approved.";

constexpr mode_t kFolderMode = 0755;

nlohmann::json errnoReply(std::string_view op, const std::string& path, int err) {
  return errorReply(base::Error::fromErrno(std::string(op) + " " + path, err).message());
}

bool isMutation(std::string_view action) {
  return action == "mkdir" || action == "delete" || action == "write_file" ||
         action == "patch_transaction";
}

bool skipsPathGuard(std::string_view action) {
  return action == "search" || action == "glob" || action == "open_in_browser";
}

bool shieldedFromWrites(std::string_view action) {
  return action == "write_file" || action == "mkdir" || action == "patch_transaction";
}

permissions::GrantTest grantTest(App& app) {
  auto overrides = permissions::overridesOf(app);
  return [overrides](const std::string& kind) { return overrides && overrides->isActive(kind); };
}

// The write shield's refusal: no prompt, the agent is told to ask for the shell.
nlohmann::json writeShieldRefusal(App& app, const std::string& reason) {
  app.countBlocked();
  return {{"ok", false},
          {"code", kWriteShieldCode},
          {"kind", permissions::kKindShellAccess},
          {"error", kWriteShieldLead + reason + kWriteShieldTail}};
}

nlohmann::json shieldedRefusal(App& app, const std::string& kind, const std::string& path,
                               const std::string& reason, const nlohmann::json& cmd) {
  return permissions::refuseNotGrantedCommand(app, kind, permissions::agentLabelFor(app, cmd), path,
                                              reason, cmd);
}

// --- Handles that refuse links ---

// The kernel's own walk when it has one: never above `dirfd`, never through a
// link. `mode` only counts when the flags create a file.
int openat2NoLinks(int dirfd, const std::string& path, int flags, mode_t mode, uint64_t resolve) {
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) ? mode : 0;
  how.resolve = resolve | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  return static_cast<int>(syscall(SYS_openat2, dirfd, path.c_str(), &how, sizeof how));
}

std::vector<std::string> elements(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") out.emplace_back(part);
    start = end + 1;
  }
  return out;
}

// The same walk done one element at a time, for kernels without openat2.
int walkNoLinks(int dirfd, const std::string& path, int flags, mode_t mode) {
  std::vector<std::string> parts = elements(path);
  if (parts.empty()) return openat(dirfd, ".", flags | O_CLOEXEC, mode);
  base::UniqueFd current;
  int at = dirfd;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == "..") {
      errno = EXDEV;
      return -1;
    }
    int next = openat(at, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) return -1;
    current.reset(next);
    at = next;
  }
  if (parts.back() == "..") {
    errno = EXDEV;
    return -1;
  }
  return openat(at, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
}

// Opens `path` below `dirfd` without leaving it and without following any link.
// Fails with errno set.
int openBeneath(int dirfd, const std::string& path, int flags, mode_t mode = 0) {
  const std::string rel = path.empty() ? "." : path;
  int fd = openat2NoLinks(dirfd, rel, flags, mode, RESOLVE_BENEATH);
  // A path too long for one call is walked element by element all the same.
  if (fd < 0 && (errno == ENOSYS || errno == ENAMETOOLONG)) {
    fd = walkNoLinks(dirfd, rel, flags, mode);
  }
  return fd;
}

// An absolute canonical path holds no link, so it is opened with none allowed.
int openCanonical(const std::string& canonical, int flags) {
  int fd = openat2NoLinks(AT_FDCWD, canonical, flags, 0, 0);
  if (fd < 0 && (errno == ENOSYS || errno == ENAMETOOLONG)) {
    base::UniqueFd root(open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!root.valid()) return -1;
    fd = walkNoLinks(root.get(), canonical, flags, 0);
  }
  return fd;
}

// A path that passed the guards, held as a handle of the shared folder that
// contains its canonical form and the canonical path below that folder.
struct checkedPath {
  std::string canonical;
  base::UniqueFd root;
  std::string relative;
};

// A command's path as the guards see it: its canonical form (or why it has none)
// and the bounds it is checked against, resolved once per command so the guards
// and the action do not each resolve it again.
struct guardedPath {
  base::Result<std::string> canonical;
  canonicalBounds bounds;
  // When the path is its own canonical form and exists: the handle (O_PATH) its
  // walk opened, with no link anywhere on the way.
  base::UniqueFd target;
};

// The path is resolved first: when its own walk meets no link, it also answers
// for every shared folder, shield and home folder it lies in, which then need no
// walk of their own.
guardedPath guardOf(App& app, const std::string& path) {
  guardedPath g;
  std::vector<std::string> walked;
  g.canonical = permissions::canonicalPath(path, walked, &g.target);
  g.bounds = canonicalBoundsOf(sharedFolders(app), std::move(walked));
  return g;
}

// Whether the guard's handle stands for the path in the action: it does when the
// path lies below the shared folder that holds it, as its walk then went through
// that folder as a folder. The folder itself is reached as a folder through its
// own handle, so that a shared "folder" that is a file still opens nothing.
bool reachedBelowFolder(const guardedPath& g) {
  if (!g.target.valid() || !g.canonical) return false;
  auto within = permissions::rootContainingCanonical(*g.canonical, g.bounds.roots);
  return within && !within->relative.empty() && within->relative != ".";
}

// isAllowed of the guarded path.
bool allowedGuarded(const guardedPath& g, const std::string& path) {
  return !path.empty() && !files::patchInternalPath(path) && g.canonical &&
         allowedCanonical(g.bounds, *g.canonical);
}

// matchSensitivePathRules of the guarded path; a path that cannot be resolved
// takes the kind that no grant opens.
std::string sensitiveGuardedKind(const guardedPath& g, const permissions::GrantTest& granted) {
  if (!g.canonical) return permissions::kGrantAll;
  return sensitiveCanonicalKind(g.bounds, *g.canonical, granted);
}

// Opens the shared folder that holds the guarded path; the action then reaches
// the path through that handle, never through a link.
base::Result<checkedPath> checkedTarget(const guardedPath& g, const std::string& path) {
  if (!g.canonical) return std::unexpected(g.canonical.error());
  auto within = permissions::rootContainingCanonical(*g.canonical, g.bounds.roots);
  // The folders changed since the guard ran.
  if (!within) return base::fail(kOutsideFoldersError);
  checkedPath out;
  out.canonical = *g.canonical;
  out.relative = within->relative;
  out.root.reset(openCanonical(within->root, O_PATH | O_DIRECTORY));
  if (!out.root.valid()) return base::fail(base::Error::fromErrno("open " + path, errno));
  return out;
}

base::Result<checkedPath> checkedTarget(App& app, const std::string& path) {
  guardedPath guard = guardOf(app, path);
  return checkedTarget(guard, path);
}

// "." for the folder itself, else the parent part and the last element.
std::pair<std::string, std::string> splitLast(const std::string& relative) {
  const size_t slash = relative.rfind('/');
  if (slash == std::string::npos) return {".", relative};
  return {relative.substr(0, slash), relative.substr(slash + 1)};
}

// Creates every missing folder of `relative` below `rootFd` (0755); existing
// folders are fine. Answers a handle of the last one.
base::Result<base::UniqueFd> makeFolders(int rootFd, const std::string& relative,
                                         const std::string& shownPath) {
  base::UniqueFd current(openBeneath(rootFd, ".", O_PATH | O_DIRECTORY));
  if (!current.valid()) return base::fail(base::Error::fromErrno("mkdir " + shownPath, errno));
  for (const std::string& part : elements(relative)) {
    if (mkdirat(current.get(), part.c_str(), kFolderMode) != 0 && errno != EEXIST) {
      return base::fail(base::Error::fromErrno("mkdir " + shownPath, errno));
    }
    base::UniqueFd next(openBeneath(current.get(), part, O_PATH | O_DIRECTORY));
    if (!next.valid()) return base::fail(base::Error::fromErrno("mkdir " + shownPath, errno));
    current = std::move(next);
  }
  return current;
}

// --- Text helpers ---

// Lower case for every character the C library knows (full Unicode under a UTF-8
// locale); bytes that are not valid UTF-8 stay as they are.
std::string lowerText(std::string_view text) {
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      out.push_back(static_cast<char>(lead >= 'A' && lead <= 'Z' ? lead + 32 : lead));
      ++i;
      continue;
    }
    size_t len = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    if (len == 1 || i + len > text.size()) {
      out.push_back(text[i++]);
      continue;
    }
    char32_t cp = lead & (0xFF >> (len + 1));
    bool valid = true;
    for (size_t k = 1; k < len; ++k) {
      const auto b = static_cast<unsigned char>(text[i + k]);
      if ((b & 0xC0) != 0x80) valid = false;
      cp = (cp << 6) | (b & 0x3F);
    }
    if (!valid || utf8 == static_cast<locale_t>(nullptr)) {
      out.append(text.substr(i, len));
      i += len;
      continue;
    }
    const auto lower = static_cast<char32_t>(towlower_l(static_cast<wint_t>(cp), utf8));
    // Re-encode; a lower-case form never needs more than four bytes.
    if (lower < 0x80) {
      out.push_back(static_cast<char>(lower));
    } else if (lower < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (lower >> 6)));
      out.push_back(static_cast<char>(0x80 | (lower & 0x3F)));
    } else if (lower < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (lower >> 12)));
      out.push_back(static_cast<char>(0x80 | ((lower >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (lower & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (lower >> 18)));
      out.push_back(static_cast<char>(0x80 | ((lower >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((lower >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (lower & 0x3F)));
    }
    i += len;
  }
  return out;
}

bool hasMeta(std::string_view pattern) {
  return pattern.find_first_of("*?[\\") != std::string_view::npos;
}

// Every "[" opens a class that closes, and no pattern ends inside an escape.
bool wellFormedPattern(std::string_view pattern) {
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      if (++i >= pattern.size()) return false;
    } else if (pattern[i] == '[') {
      size_t j = i + 1;
      if (j < pattern.size() && (pattern[j] == '^' || pattern[j] == '!')) ++j;
      bool closed = false;
      for (bool first = true; j < pattern.size(); ++j, first = false) {
        if (pattern[j] == '\\') {
          if (++j >= pattern.size()) return false;
        } else if (pattern[j] == ']' && !first) {
          closed = true;
          break;
        }
      }
      if (!closed) return false;
      i = j;
    }
  }
  return true;
}

std::string joinPath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

std::string lastElement(const std::string& path) {
  if (path == "/") return path;
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

struct dirEntry {
  std::string name;
  unsigned char type;  // the entry's d_type: DT_UNKNOWN when the file system gives none
};

// The entries of an open folder, "." and ".." left out, in byte order of names.
std::vector<dirEntry> sortedEntries(int dirFd) {
  std::vector<dirEntry> entries;
  int own = dup(dirFd);
  if (own < 0) return entries;
  DIR* dir = fdopendir(own);
  if (!dir) {
    ::close(own);
    return entries;
  }
  while (dirent* entry = readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back({std::string(name), entry->d_type});
  }
  closedir(dir);
  std::sort(entries.begin(), entries.end(),
            [](const dirEntry& a, const dirEntry& b) { return a.name < b.name; });
  return entries;
}

// The names of an open folder, "." and ".." left out, in byte order.
std::vector<std::string> sortedNames(int dirFd) {
  std::vector<std::string> names;
  for (dirEntry& entry : sortedEntries(dirFd)) names.push_back(std::move(entry.name));
  return names;
}

// --- The actions ---

nlohmann::json doStat(guardedPath& guard, const std::string& path) {
  struct stat st {};
  if (reachedBelowFolder(guard)) {
    // The guard has just opened the path itself without meeting a link: what it
    // judged is what is measured.
    if (fstat(guard.target.get(), &st) != 0) return errnoReply("stat", path, errno);
  } else {
    auto target = checkedTarget(guard, path);
    if (!target) return errorReply(target.error().message());
    base::UniqueFd fd(openBeneath(target->root.get(), target->relative, O_PATH));
    if (!fd.valid() || fstat(fd.get(), &st) != 0) return errnoReply("stat", path, errno);
  }
  return {{"exists", true},
          {"type", S_ISDIR(st.st_mode) ? "dir" : "file"},
          {"size", static_cast<int64_t>(st.st_size)},
          {"modified", static_cast<int64_t>(st.st_mtim.tv_sec)}};
}

nlohmann::json doListDir(App& app, const std::string& path) {
  auto target = checkedTarget(app, path);
  if (!target) return errorReply(target.error().message());
  base::UniqueFd fd(openBeneath(target->root.get(), target->relative, O_RDONLY | O_DIRECTORY));
  if (!fd.valid()) return errnoReply("open", path, errno);
  const permissions::GrantTest granted = grantTest(app);
  nlohmann::json entries = nlohmann::json::array();
  for (const std::string& name : sortedNames(fd.get())) {
    const std::string joined = joinPath(target->canonical, name);
    if (!isAllowed(app, joined)) continue;
    if (!permissions::matchSensitivePathRules(joined, granted, false).empty()) continue;
    struct stat st {};
    const bool known = fstatat(fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    nlohmann::json entry = {{"name", name},
                            {"type", known && S_ISDIR(st.st_mode) ? "dir" : "file"}};
    if (known && !S_ISDIR(st.st_mode)) entry["size"] = static_cast<int64_t>(st.st_size);
    entries.push_back(std::move(entry));
  }
  const size_t count = entries.size();
  return {{"entries", std::move(entries)}, {"count", count}};
}

// Opens the regular file `path` for reading through the handle of its shared
// folder, following no link: what is read is what the guards judged. `measured`,
// when given, receives the open file's status.
base::Result<base::UniqueFd> openCheckedFile(const guardedPath& guard, const std::string& path,
                                             struct stat* measured = nullptr) {
  // Non-blocking, so a pipe put in the file's place cannot hold the command.
  constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;
  base::UniqueFd fd;
  if (reachedBelowFolder(guard)) {
    // The guard's walk has just met no link on the whole path, which lies below
    // a shared folder: opened again with no link allowed, it is the same path,
    // without opening the folder first.
    fd.reset(openCanonical(*guard.canonical, kFlags));
  } else {
    auto target = checkedTarget(guard, path);
    if (!target) return std::unexpected(target.error());
    fd.reset(openBeneath(target->root.get(), target->relative, kFlags));
  }
  if (!fd.valid()) return base::fail(base::Error::fromErrno("open " + path, errno));
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return base::fail(base::Error::fromErrno("stat " + path, errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(files::kNotRegularFile);
  if (measured) *measured = st;
  return fd;
}

base::Result<std::string> readChecked(guardedPath& guard, const base::Context& ctx,
                                      const std::string& path) {
  if (auto err = ctx.err()) return std::unexpected(*err);
  struct stat st {};
  auto fd = openCheckedFile(guard, path, &st);
  if (!fd) return std::unexpected(fd.error());
  if (st.st_size > files::kMaxRegularFileRead) return std::unexpected(files::kFileTooLarge);
  // The shared loop also refuses a file that grew past the cap after it was measured.
  auto data = files::readFileContents(ctx, fd->get(), st);
  if (!data && data.error().sysErrno() != 0) {
    return base::fail(base::Error::fromErrno("read " + path, data.error().sysErrno()));
  }
  return data;
}

// A private key is refused wherever it lies, as a key file of ~/.ssh is: judged
// by the very bytes about to be returned, so nothing can change between the
// judgement and the reply. Null when `content` may go out.
std::optional<nlohmann::json> keyContentRefusal(App& app, std::string_view content,
                                                const std::string& path,
                                                const nlohmann::json& cmd) {
  const std::string kind = permissions::sensitiveContentKind(content, grantTest(app));
  if (kind.empty()) return std::nullopt;
  app.countBlocked();
  return shieldedRefusal(app, kind, path, kShieldedPathReason, cmd);
}

// The document is opened once, by the command once it holds a slot, and the
// readers get that open file.
nlohmann::json doDocExtract(App& app, guardedPath& guard, const base::Context& ctx,
                            const std::string& path, const nlohmann::json& cmd) {
  nlohmann::json reply = files::executeDocExtract(
      app, ctx, path, [&] { return openCheckedFile(guard, path); }, cmd);
  if (auto text = reply.find("text"); text != reply.end() && text->is_string()) {
    if (auto refused = keyContentRefusal(app, text->get_ref<const std::string&>(), path, cmd)) {
      return *refused;
    }
  }
  return reply;
}

nlohmann::json doReadFile(App& app, guardedPath& guard, const base::Context& ctx,
                          const std::string& path, const nlohmann::json& cmd) {
  std::string encoding;
  if (auto it = cmd.find("encoding"); it != cmd.end() && !it->is_null()) {
    if (!it->is_string()) return errorReply(kEncodingTypeError);
    encoding = it->get<std::string>();
  }
  if (!encoding.empty() && encoding != "utf-8" && encoding != "base64") {
    return errorReply(kEncodingValueError);
  }
  auto data = readChecked(guard, ctx, path);
  if (!data) return errorReply(data.error().message());
  if (auto refused = keyContentRefusal(app, *data, path, cmd)) return *refused;
  const auto size = static_cast<int64_t>(data->size());
  if (encoding == "base64") {
    return {{"content_b64", base::base64Encode(*data)}, {"encoding", "base64"}, {"size", size}};
  }
  // Bytes that are not UTF-8 leave as U+FFFD when the reply is encoded.
  return {{"content", std::move(*data)}, {"size", size}};
}

base::Status writeChecked(App& app, const base::Context& ctx, const std::string& path,
                          std::string_view content) {
  if (auto err = ctx.err()) return std::unexpected(*err);
  auto target = checkedTarget(app, path);
  if (!target) return std::unexpected(target.error());
  auto [parentRel, name] = splitLast(target->relative);
  if (name.empty() || name == ".") return std::unexpected(files::kNotRegularFile);
  auto parent = makeFolders(target->root.get(), parentRel, path);
  if (!parent) return std::unexpected(parent.error());
  const files::writeTempNote note{files::writeTempNotesDir(), base::dirName(target->canonical)};
  return files::writeInFolder(ctx, parent->get(), name, content, path, note);
}

nlohmann::json doWriteFile(App& app, guardedPath& guard, const base::Context& ctx,
                           const std::string& path, const nlohmann::json& cmd) {
  auto it = cmd.find("content");
  if (it == cmd.end() || !it->is_string()) return errorReply(kContentTypeError);
  // Replacing a file that holds a private key is judged as a read of it. What
  // a read could not return (no file yet, not a regular file, too large) is
  // not judged: the write then answers for itself.
  if (auto held = readChecked(guard, ctx, path)) {
    if (auto refused = keyContentRefusal(app, *held, path, cmd)) return *refused;
  }
  if (auto written = writeChecked(app, ctx, path, it->get_ref<const std::string&>()); !written) {
    return errorReply(written.error().message());
  }
  return {{"ok", true}, {"path", path}};
}

nlohmann::json doMkdir(App& app, const std::string& path) {
  auto target = checkedTarget(app, path);
  if (!target) return errorReply(target.error().message());
  if (auto made = makeFolders(target->root.get(), target->relative, path); !made) {
    return errorReply(made.error().message());
  }
  return {{"ok", true}, {"path", path}};
}

nlohmann::json policyRefusal(App& app, const files::PolicyError& err, const std::string& path,
                             const nlohmann::json& cmd) {
  if (const auto* policy = std::get_if<permissions::deletePolicyError>(&err);
      policy && !policy->kind.empty()) {
    return shieldedRefusal(app, policy->kind, path, policy->text, cmd);
  }
  return nlohmann::json();
}

nlohmann::json doDelete(App& app, const base::Context& ctx, const std::string& path,
                        const nlohmann::json& cmd) {
  auto deleted = files::deleteAllowedPath(app, ctx, path);
  if (!deleted) {
    nlohmann::json refusal = policyRefusal(app, deleted.error(), path, cmd);
    if (!refusal.is_null()) return refusal;
    return errorReply(files::policyErrorText(deleted.error()));
  }
  return {{"ok", true}, {"deleted", path}};
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  if (from.empty()) return;
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

nlohmann::json doPatch(App& app, const base::Context& ctx, const std::string& path,
                       const nlohmann::json& cmd) {
  auto node = cmd.find("node");
  auto input = cmd.find("input");
  if (node == cmd.end() || !node->is_string() || input == cmd.end() || !input->is_string()) {
    return errorReply(kPatchArgumentsError);
  }
  auto check = permissions::patchAgentCheck(app, cmd);
  auto changed = files::applyStructuredPatch(app, ctx, path, node->get<std::string>(),
                                             input->get<std::string>(), check);
  if (!changed) {
    // A file of the patch lies where written files run: the same answer as a
    // write_file to it.
    if (const auto* shield = std::get_if<files::writeShieldError>(&changed.error())) {
      return writeShieldRefusal(app, shield->reason);
    }
    nlohmann::json refusal = policyRefusal(app, changed.error(), path, cmd);
    if (!refusal.is_null()) return refusal;
    // The agent knows the folder by the path it sent; where the program keeps its
    // own state is none of its business.
    std::string text = files::policyErrorText(changed.error());
    replaceAll(text, path, kSharedFolderMark);
    replaceAll(text, appDataDir(), kPrivateStateMark);
    return errorReply(std::move(text));
  }
  return {{"ok", true}, {"changed", *changed}};
}

// --- search ---

struct searchState {
  App& app;
  const base::Context& ctx;
  const std::function<bool(std::string_view)>& matches;
  const permissions::overrideState* overrides;
  permissions::GrantTest granted;
  // What every entry is tested against, made canonical once at the start.
  canonicalBounds bounds;
  base::TimePoint deadline;
  std::vector<std::string> found;
  std::string reason;
  bool stopped = false;
};

bool searchSkipped(std::string_view name) {
  return std::find(kSearchSkipDirs.begin(), kSearchSkipDirs.end(), name) != kSearchSkipDirs.end();
}

// `isAllowed` and the sensitive-path test of a path that is already canonical:
// the walk starts at a canonical folder and never passes a link, so the path of
// every entry that is not itself a link is its canonical form, and the tests
// need not resolve it again.
bool refusedCanonical(searchState& s, const std::string& path) {
  return !allowedCanonical(s.bounds, path) ||
         !sensitiveCanonicalKind(s.bounds, path, s.granted).empty();
}

bool refusedEntry(searchState& s, const std::string& path, bool isLink) {
  if (!isLink) return refusedCanonical(s, path);
  if (!isAllowed(s.app, path)) return true;
  const std::string kind = s.overrides ? permissions::sensitivePathKind(*s.overrides, path)
                                       : permissions::matchSensitivePathRules(path, {}, false);
  return !kind.empty();
}

// One entry of the walk; answers whether its folder may be entered. The name is
// tested before the policy: the allowed and sensitive tests cost many times a
// name test, and an entry that neither matches nor can be entered would be
// dropped whatever they said. So they run only on matches and on folders (to
// decide whether to enter them), which gives the answers testing every entry
// gives: a refused folder is still never entered, a refused match never kept.
bool visitEntry(searchState& s, const std::string& path, const std::string& name, bool isDir,
                bool isLink, bool isRoot) {
  if (s.stopped) return false;
  // A search whose connection ended is cut short like one whose time ran out:
  // whoever still reads the answer learns that it is incomplete.
  if (s.ctx.done() || s.app.clock->now() > s.deadline) {
    s.reason = "time_limit";
    s.stopped = true;
    return false;
  }
  if (isDir && !isRoot && searchSkipped(name)) return false;
  const bool match = s.matches(name);
  if (!match && !isDir) return false;
  if (refusedEntry(s, path, isLink)) return false;
  if (match) {
    s.found.push_back(path);
    if (s.found.size() >= kSearchMatchLimit) {
      s.reason = "match_limit";
      s.stopped = true;
      return false;
    }
  }
  return isDir;
}

// Walks the folder open as `dirFd` (already visited as `path`) in byte order of
// names, entering sub-folders through handles and never through links. The
// folder's own listing tells each entry's type; only an entry whose type the
// file system leaves unknown costs a status call.
void walkFolder(searchState& s, int dirFd, const std::string& path) {
  // Each entry's path is spelled in one buffer that keeps the folder's part.
  std::string child = joinPath(path, "");
  const size_t folderPart = child.size();
  for (const dirEntry& entry : sortedEntries(dirFd)) {
    if (s.stopped) return;
    const std::string& name = entry.name;
    bool isDir = entry.type == DT_DIR;
    bool isLink = entry.type == DT_LNK;
    if (entry.type == DT_UNKNOWN) {
      struct stat st {};
      if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      isDir = S_ISDIR(st.st_mode);
      isLink = S_ISLNK(st.st_mode);
    }
    child.resize(folderPart);
    child += name;
    if (!visitEntry(s, child, name, isDir, isLink, false)) continue;
    base::UniqueFd sub(
        openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub.valid()) continue;
    walkFolder(s, sub.get(), child);
  }
}

nlohmann::json doSearch(App& app, const base::ContextPtr& ctx, const nlohmann::json& cmd) {
  const std::string pattern = base::jsonString(cmd, "pattern");
  if (pattern.empty()) return errorReply(kMissingPatternError);
  const std::string path = base::jsonString(cmd, "path");
  std::vector<std::string> roots;
  if (!path.empty()) {
    if (!isAllowed(app, path)) return errorReply(kOutsideFoldersError);
    if (std::string kind = permissions::matchSensitivePathRules(path, grantTest(app), false);
        !kind.empty()) {
      app.countBlocked();
      return shieldedRefusal(app, kind, path, kShieldedPathReason, cmd);
    }
    roots.push_back(path);
  } else {
    roots = sharedFolders(app);
  }

  const auto matcher = searchNameMatcher(pattern);
  auto overrides = permissions::overridesOf(app);
  searchState s{app,
                *ctx,
                matcher,
                overrides.get(),
                grantTest(app),
                canonicalBoundsOf(sharedFolders(app)),
                app.clock->now() + kSearchTimeLimit,
                {},
                {},
                false};
  for (const std::string& root : roots) {
    if (s.stopped) break;
    auto canonical = permissions::canonicalPath(root);
    if (!canonical) continue;
    base::UniqueFd fd(openCanonical(*canonical, O_PATH));
    struct stat st {};
    if (!fd.valid() || fstat(fd.get(), &st) != 0) continue;
    const bool isDir = S_ISDIR(st.st_mode);
    if (!visitEntry(s, *canonical, lastElement(*canonical), isDir, false, true)) continue;
    base::UniqueFd dir(openCanonical(*canonical, O_RDONLY | O_DIRECTORY));
    if (dir.valid()) walkFolder(s, dir.get(), *canonical);
  }

  const size_t count = s.found.size();
  nlohmann::json reply = {{"matches", std::move(s.found)}, {"count", count}};
  if (!s.reason.empty()) {
    reply["truncated"] = true;
    reply["reason"] = s.reason;
  }
  return reply;
}

// --- glob ---

// One glob: the pattern's elements expanded depth first below a shared folder,
// through directory handles that never pass a link, in the byte order of names
// (the order a level-by-level expansion gives too), so the first 100 matches are
// found without the rest. Every match is judged as what it is: a path that holds
// no link is its own canonical form; a link itself is judged where it leads.
struct globState {
  App& app;
  const base::Context& ctx;
  permissions::GrantTest granted;
  canonicalBounds bounds;
  std::vector<std::string> parts;
  // The shared folder as configured and as canonical: matches below it are
  // spelled with the configured form, as the agent knows it.
  std::string folder;
  std::string canonicalRoot;
  std::vector<std::string> kept;
};

bool globDone(const globState& g) { return g.kept.size() >= kGlobMatchLimit || g.ctx.done(); }

std::string globShown(const globState& g, const std::string& path) {
  if (path == g.canonicalRoot) return g.folder;
  if (path.starts_with(g.canonicalRoot) && path[g.canonicalRoot.size()] == '/') {
    return g.folder + path.substr(g.canonicalRoot.size());
  }
  return path;
}

// The parent of a canonical path; "/" stays "/".
std::string parentOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

void globKeep(globState& g, const std::string& path, bool isLink) {
  const bool refused =
      isLink ? !isAllowed(g.app, path) ||
                   !permissions::matchSensitivePathRules(path, g.granted, false).empty()
             : !allowedCanonical(g.bounds, path) ||
                   !sensitiveCanonicalKind(g.bounds, path, g.granted).empty();
  if (!refused) g.kept.push_back(globShown(g, path));
}

void globExpand(globState& g, int dirFd, const std::string& path, size_t index);

// Goes on with the entry `name` of the folder open as `dirFd` (at `path`).
void globStep(globState& g, int dirFd, const std::string& path, const std::string& name,
              size_t index) {
  struct stat st {};
  if (fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
  const std::string child = joinPath(path, name);
  if (index + 1 == g.parts.size()) {
    globKeep(g, child, S_ISLNK(st.st_mode));
    return;
  }
  if (!S_ISDIR(st.st_mode)) return;
  base::UniqueFd sub(openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (sub.valid()) globExpand(g, sub.get(), child, index + 1);
}

void globExpand(globState& g, int dirFd, const std::string& path, size_t index) {
  if (globDone(g)) return;
  const std::string& part = g.parts[index];
  if (part == "..") {
    // The folder's real parent: no link was passed, so the path's own parent.
    const std::string parent = parentOf(path);
    if (index + 1 == g.parts.size()) {
      globKeep(g, parent, false);
      return;
    }
    base::UniqueFd up(openCanonical(parent, O_RDONLY | O_DIRECTORY));
    if (up.valid()) globExpand(g, up.get(), parent, index + 1);
    return;
  }
  if (!hasMeta(part)) {
    globStep(g, dirFd, path, part, index);
    return;
  }
  for (const std::string& name : sortedNames(dirFd)) {
    if (globDone(g)) return;
    if (matchNamePattern(part, name)) globStep(g, dirFd, path, name, index);
  }
}

nlohmann::json doGlob(App& app, const base::Context& ctx, const nlohmann::json& cmd) {
  const std::string pattern = base::jsonString(cmd, "pattern");
  if (pattern.empty()) return errorReply(kMissingPatternError);
  const std::vector<std::string> folders = sharedFolders(app);
  globState g{app, ctx, grantTest(app), canonicalBoundsOf(folders), elements(pattern), {}, {}, {}};
  const bool wellFormed = std::all_of(g.parts.begin(), g.parts.end(), [](const std::string& part) {
    return !hasMeta(part) || wellFormedPattern(part);
  });
  if (wellFormed) {
    for (const std::string& folder : folders) {
      if (globDone(g)) break;
      auto canonical = permissions::canonicalPath(folder);
      if (!canonical) continue;
      base::UniqueFd root(openCanonical(*canonical, O_RDONLY | O_DIRECTORY));
      if (!root.valid()) continue;
      g.folder = deployment::cleanPath(folder);
      g.canonicalRoot = *canonical;
      if (g.parts.empty()) {
        globKeep(g, *canonical, false);  // a pattern of "." or "/" names the folder
      } else {
        globExpand(g, root.get(), *canonical, 0);
      }
    }
  }
  if (auto err = ctx.err()) return errorReply(err->message());
  const size_t count = g.kept.size();
  return {{"matches", std::move(g.kept)}, {"count", count}};
}

}  // namespace

int openInsideFolder(int dirFd, const std::string& relative, int flags) {
  return openBeneath(dirFd, relative, flags);
}

bool isFileCommand(std::string_view action) {
  return std::find(std::begin(kFileActions), std::end(kFileActions), action) !=
         std::end(kFileActions);
}

bool matchNamePattern(std::string_view pattern, std::string_view name) {
  if (!wellFormedPattern(pattern)) return false;
  return fnmatch(std::string(pattern).c_str(), std::string(name).c_str(), 0) == 0;
}

std::function<bool(std::string_view)> searchNameMatcher(const std::string& pattern) {
  std::string lowered = lowerText(pattern);
  if (lowered.find_first_of("*?[") != std::string::npos) {
    if (!wellFormedPattern(lowered)) return [](std::string_view) { return false; };
    return [lowered](std::string_view name) {
      return fnmatch(lowered.c_str(), lowerText(name).c_str(), 0) == 0;
    };
  }
  return [lowered](std::string_view name) {
    return lowerText(name).find(lowered) != std::string::npos;
  };
}

nlohmann::json executeFileCommand(App& app, const base::ContextPtr& ctx,
                                  const nlohmann::json& cmd) {
  const std::string action = base::jsonString(cmd, "action");
  bool readOnly = false;
  {
    std::lock_guard lock(app.mu);
    readOnly = app.readOnly;
  }
  if (readOnly && isMutation(action)) return errorReply(kReadOnlyMutationsError);

  const std::string path = base::jsonString(cmd, "path");
  std::optional<guardedPath> guard;
  if (!skipsPathGuard(action)) {
    if (path.empty()) return errorReply(kMissingPathError);
    // isAllowed and the sensitive-path rules, on one resolution of the path.
    guard = guardOf(app, path);
    if (!allowedGuarded(*guard, path)) return errorReply(kOutsideFoldersError);
    if (std::string kind = sensitiveGuardedKind(*guard, grantTest(app)); !kind.empty()) {
      app.countBlocked();
      return shieldedRefusal(app, kind, path, kShieldedPathReason, cmd);
    }
  }
  if (shieldedFromWrites(action)) {
    if (std::string reason = permissions::runsWhenWritten(path);
        !reason.empty() && !permissions::shellOpen(app)) {
      return writeShieldRefusal(app, reason);
    }
  }

  if (action == "stat") return doStat(*guard, path);
  if (action == "list_dir") return doListDir(app, path);
  if (action == "read_file") return doReadFile(app, *guard, *ctx, path, cmd);
  if (action == "write_file") return doWriteFile(app, *guard, *ctx, path, cmd);
  if (action == "mkdir") return doMkdir(app, path);
  if (action == "delete") return doDelete(app, *ctx, path, cmd);
  if (action == "search") return doSearch(app, ctx, cmd);
  if (action == "glob") return doGlob(app, *ctx, cmd);
  if (action == "doc_extract") return doDocExtract(app, *guard, *ctx, path, cmd);
  if (action == "open_in_browser") return browser::openInBrowserConsented(app, cmd);
  if (action == "patch_transaction") return doPatch(app, *ctx, path, cmd);
  return errorReply(kUnknownActionPrefix + action);
}

}  // namespace rizodiv
