#include "rizodiv/entry.h"

#include <atomic>
#include <cstdlib>
#include <memory>

#include "base/go_format.h"
#include "base/hash.h"
#include "base/log.h"
#include "base/strings.h"
#include "platform/executable.h"
#include "rizodiv/webhost/browser_user.h"

namespace rizodiv {
namespace {

std::atomic<std::shared_ptr<const std::string>> gExecutableOverride;

bool hasWord(const std::vector<std::string>& args, std::string_view word) {
  for (const auto& a : args) {
    if (a == word) return true;
  }
  return false;
}

std::string quoted(const std::string& path) { return "\"" + path + "\""; }

}  // namespace

void setExecutableOverride(std::string path) {
  gExecutableOverride.store(std::make_shared<const std::string>(std::move(path)));
}

void clearExecutableOverrideForTest() { gExecutableOverride.store(nullptr); }

base::Result<std::string> appExecutableWith(const ExecutableQuery& query, const StatFn& stat) {
  auto exe = query();
  if (!exe) return exe;
  auto st = stat(*exe);
  if (st || !st.error().isNotExist()) return exe;
  // The file was moved away while the program runs: look where the rename of the
  // earlier name put it.
  std::string candidate;
  std::string dir = base::dirName(*exe);
  if (base::equalFold(base::baseName(*exe), kLegacyExecutableName)) {
    candidate = base::joinPath(dir, std::string(kExecutableName));
  } else {
    // <parent>/NimbrookLocal.app/Contents/MacOS/<name>
    std::string macos = dir;
    std::string contents = base::dirName(macos);
    std::string bundle = base::dirName(contents);
    if (base::baseName(macos) == "MacOS" && base::baseName(contents) == "Contents" &&
        base::baseName(bundle) == "NimbrookLocal.app") {
      candidate = base::joinPath(base::dirName(bundle),
                                 "Nimbrook Rizodiv.app/Contents/MacOS/" + base::baseName(*exe));
    }
  }
  if (!candidate.empty() && stat(candidate)) return candidate;
  return exe;
}

base::Result<std::string> appExecutable() {
  if (auto p = gExecutableOverride.load()) return *p;
  return appExecutableWith(platform::executablePath, base::statPath);
}

base::Status migrateRunKey(platform::RunKeyOps& runKey, const std::string& exePath,
                           const StatFn& lstat) {
  const std::string legacyName(kLegacyRunValue);
  const std::string currentName(kRunValue);
  auto legacy = runKey.read(legacyName);
  if (legacy) {
    if (auto w = runKey.write(currentName, quoted(exePath)); !w) {
      return base::fail(base::errorf("write new value: %w", w.error()));
    }
    if (auto d = runKey.del(legacyName); !d) {
      return base::fail(base::errorf("delete legacy value: %w", d.error()));
    }
    return {};
  }
  if (!legacy.error().isNotExist()) return base::fail(legacy.error());

  auto current = runKey.read(currentName);
  if (!current) {
    if (current.error().isNotExist()) return {};
    return base::fail(current.error());
  }
  std::string value(base::trimSpace(*current));
  if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
    value = value.substr(1, value.size() - 2);
  }
  if (base::equalFold(base::baseName(value), kLegacyExecutableName)) {
    auto st = lstat(value);
    if (!st && st.error().isNotExist()) return runKey.write(currentName, quoted(exePath));
    if (!st) return base::fail(st.error());
    return {};
  }
  return {};
}

void runWindowsMigration(const std::vector<std::string>& args, const ExecutableQuery& query,
                         const StatFn& lstat, const RenameFn& rename, platform::RunKeyOps& runKey,
                         const LogFn& log) {
  if (hasWord(args, kUpdateConfirmFlag)) return;
  auto exe = query();
  if (!exe) {
    log(base::sprintf("Windows migration: executable: %v; continuing startup", exe.error()));
    return;
  }
  std::string path = *exe;
  if (base::equalFold(base::baseName(path), kLegacyExecutableName)) {
    std::string target = base::joinPath(base::dirName(path), std::string(kExecutableName));
    auto st = lstat(target);
    if (st) {
      log(base::sprintf("Windows migration: target already exists: %s; keeping current executable",
                        target));
    } else if (st.error().isNotExist()) {
      if (auto r = rename(path, target); !r) {
        log(base::sprintf("Windows migration: rename: %v; keeping current executable", r.error()));
      } else {
        setExecutableOverride(target);
        path = target;
      }
    } else {
      log(base::sprintf("Windows migration: stat target: %v; keeping current executable",
                        st.error()));
    }
  }
  if (auto r = migrateRunKey(runKey, path, lstat); !r) {
    log(base::sprintf("Windows migration: Run key: %v; continuing startup", r.error()));
  }
}

namespace {

// Moves `from` to `to` when `from` is a folder and nothing is at `to`; true once moved.
bool moveFolderUnlessTaken(const std::string& from, const std::string& to, const StatFn& lstat,
                           const RenameFn& rename, const LogFn& log) {
  auto src = lstat(from);
  if (!src) {
    if (!src.error().isNotExist()) {
      log(base::sprintf("profile folder move: %v; keeping %s", src.error(), from));
    }
    return false;
  }
  if (!src->isDir) return false;
  auto dst = lstat(to);
  // A folder already made under the new name stays as it is.
  if (dst) return false;
  if (!dst.error().isNotExist()) {
    log(base::sprintf("profile folder move: %v; keeping %s", dst.error(), from));
    return false;
  }
  if (auto r = rename(from, to); !r) {
    log(base::sprintf("profile folder move: %v; keeping %s", r.error(), from));
    return false;
  }
  log(base::sprintf("profile folder moved from %s to %s", from, to));
  return true;
}

}  // namespace

void moveExeNamedProfile(const std::string& appData, std::string_view instanceValue,
                         const StatFn& lstat, const RenameFn& rename, const LogFn& log) {
  if (appData.empty()) return;
  const std::string from = webviewFolderForInstance(
      base::joinPath(appData, std::string(kExeNamedWebviewFolder)), instanceValue);
  const std::string to =
      webviewFolderForInstance(base::joinPath(appData, std::string(kWebviewFolder)), instanceValue);
  if (!moveFolderUnlessTaken(from, to, lstat, rename, log)) return;
  // The browser's home is made afresh at each launch; moved, the old name is not left
  // behind.
  moveFolderUnlessTaken(webhost::browserHomeFor(from), webhost::browserHomeFor(to), lstat, rename,
                        log);
}

std::string migrateWebviewData(const std::string& appData, const StatFn& stat,
                               const RenameFn& rename, const LogFn& log) {
  if (appData.empty()) return "";
  std::string legacy = base::joinPath(appData, std::string(kLegacyWebviewFolder));
  std::string current = base::joinPath(appData, std::string(kWebviewFolder));
  auto src = stat(legacy);
  if (!src) {
    if (src.error().isNotExist()) return current;
    log(base::sprintf("WebView2 profile migration: stat source: %v; using existing profile",
                      src.error()));
    return legacy;
  }
  if (!src->isDir) return current;
  auto dst = stat(current);
  if (dst) return legacy;
  if (!dst.error().isNotExist()) {
    log(base::sprintf("WebView2 profile migration: stat target: %v; using existing profile",
                      dst.error()));
    return legacy;
  }
  if (auto r = rename(legacy, current); !r) {
    log(base::sprintf("WebView2 profile migration: %v; using existing profile", r.error()));
    return legacy;
  }
  log(base::sprintf("WebView2 profile migrated to %s", current));
  return current;
}

std::string webviewFolderForInstance(const std::string& folder, std::string_view instanceValue) {
  if (folder.empty() || instanceValue.empty()) return folder;
  std::string name = base::queryEscape(instanceValue);
  // One file name, however long the value.
  if (name.size() > 64) name = base::hexLower(base::sha256(instanceValue)).substr(0, 32);
  return folder + "-" + name;
}

std::string singleInstanceIdentity(std::string_view instanceValue) {
  std::string id(kInstanceIdentifier);
  if (!instanceValue.empty()) {
    id += '.';
    id += instanceValue;
  }
  return id;
}

}  // namespace rizodiv
