#include "rizodiv/apps/registry.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "base/clock.h"
#include "base/file_status.h"
#include "base/log.h"
#include "base/private_file.h"
#include "internal/deployment/url.h"
#include "platform/paths.h"
#include "rizodiv/app_data.h"
#include "rizodiv/apps/manifest.h"
#include "rizodiv/localrt/local_services.h"
#include "rizodiv/permissions/private_json.h"

namespace rizodiv::apps {
namespace {

using nlohmann::json;

constexpr size_t kMaxRegistryBytes = 64 << 20;
constexpr int kSetAsideTries = 100;
constexpr size_t kMaxVersionRunes = 64;
constexpr size_t kMaxPlatformRunes = 32;
constexpr size_t kMaxErrorRunes = 300;
constexpr char kUnknownState[] = "this app was left in a state this version does not know";


// Strict readers: a value of the wrong type makes the record unreadable; null
// and a missing key leave the field as it was.
struct reader {
  const json& obj;
  std::string error;

  const json* find(const char* key) {
    auto it = obj.find(key);
    return it == obj.end() || it->is_null() ? nullptr : &*it;
  }
  void text(const char* key, std::string& out) {
    if (const json* v = find(key)) {
      if (v->is_string()) {
        out = v->get<std::string>();
      } else {
        fail(key);
      }
    }
  }
  void integer(const char* key, int64_t& out) {
    if (const json* v = find(key)) {
      if (v->is_number_integer()) {
        out = v->get<int64_t>();
      } else {
        fail(key);
      }
    }
  }
  void flag(const char* key, bool& out) {
    if (const json* v = find(key)) {
      if (v->is_boolean()) {
        out = v->get<bool>();
      } else {
        fail(key);
      }
    }
  }
  const json* object(const char* key) {
    const json* v = find(key);
    if (v != nullptr && !v->is_object()) {
      fail(key);
      return nullptr;
    }
    return v;
  }
  void fail(const char* key) {
    if (error.empty()) error = std::string("\"") + key + "\" has the wrong type";
  }
};

bool isPlainFile(mode_t mode) { return S_ISREG(mode); }

}  // namespace

bool isAppState(std::string_view state) {
  return std::find(std::begin(kAppStates), std::end(kAppStates), state) != std::end(kAppStates);
}

nlohmann::ordered_json toJson(const appRecord& r) {
  nlohmann::ordered_json j;
  j["id"] = r.ID;
  j["server"] = r.Server;
  j["company"] = r.Company;
  j["slug"] = r.Slug;
  j["name"] = r.Name;
  j["version_id"] = r.VersionID;
  j["version"] = r.Version;
  j["port"] = r.Port;
  j["permissions"] = toJson(r.Permissions);
  j["enabled"] = r.Enabled;
  j["state"] = r.State;
  if (!r.LastError.empty()) j["last_error"] = r.LastError;
  if (!r.RolledBackTo.empty()) j["rolled_back_to"] = r.RolledBackTo;
  j["consent"] = {{"at", r.Consent.At}, {"by", r.Consent.By}};
  if (r.InstalledAt != 0) j["installed_at"] = r.InstalledAt;
  if (!r.Platform.empty()) j["platform"] = r.Platform;
  j["artifact"] = {{"sha256", r.Artifact.SHA256}, {"size", r.Artifact.Size}};
  j["sandboxed"] = r.Sandboxed;
  return j;
}

base::Result<appRecord> appRecordFromJson(const json& j) {
  if (!j.is_object()) return base::fail("a record is not an object");
  appRecord r;
  reader in{j, {}};
  in.text("id", r.ID);
  in.text("server", r.Server);
  in.text("company", r.Company);
  in.text("slug", r.Slug);
  in.text("name", r.Name);
  in.text("version_id", r.VersionID);
  in.text("version", r.Version);
  in.integer("port", r.Port);
  if (const json* perms = in.find("permissions")) {
    // The stored form is the canonical grammar's own output.
    auto parsed = parseAppPermissions(perms->dump());
    if (!parsed) return base::fail("\"permissions\": " + parsed.error().message());
    r.Permissions = std::move(*parsed);
  }
  in.flag("enabled", r.Enabled);
  in.text("state", r.State);
  in.text("last_error", r.LastError);
  in.text("rolled_back_to", r.RolledBackTo);
  if (const json* consent = in.object("consent")) {
    reader c{*consent, {}};
    c.integer("at", r.Consent.At);
    c.text("by", r.Consent.By);
    if (!c.error.empty()) in.fail("consent");
  }
  in.integer("installed_at", r.InstalledAt);
  in.text("platform", r.Platform);
  if (const json* artifact = in.object("artifact")) {
    reader a{*artifact, {}};
    a.text("sha256", r.Artifact.SHA256);
    a.integer("size", r.Artifact.Size);
    if (!a.error.empty()) in.fail("artifact");
  }
  in.flag("sandboxed", r.Sandboxed);
  if (!in.error.empty()) return base::fail(in.error);
  return r;
}

std::string appsPath() {
  const std::string dir = appDataDir();
  return dir.empty() ? std::string() : dir + "/apps.json";
}

std::string appsRootDirFor(std::string_view platform, std::string_view home,
                           std::string_view localAppData, std::string_view xdgDataHome) {
  auto trimSeparators = [](std::string_view s) {
    while (!s.empty() && (s.back() == '/' || s.back() == '\\')) s.remove_suffix(1);
    return std::string(s);
  };
  if (platform == "windows") {
    if (!localAppData.empty()) return trimSeparators(localAppData) + "\\Nimbrook\\Apps";
    return trimSeparators(home) + "\\AppData\\Local\\Nimbrook\\Apps";
  }
  if (platform == "darwin") {
    return deployment::cleanPath(std::string(home) + "/Library/Application Support/Nimbrook/Apps");
  }
  if (!xdgDataHome.empty()) return deployment::cleanPath(std::string(xdgDataHome) + "/nimbrook/apps");
  return deployment::cleanPath(std::string(home) + "/.local/share/nimbrook/apps");
}

std::string appsRootDir() {
  auto home = platform::homeDir();
  const char* xdg = ::getenv("XDG_DATA_HOME");
  std::string_view xdgDataHome = xdg != nullptr && xdg[0] == '/' ? xdg : "";
  return appsRootDirFor("linux", home ? *home : std::string(), "", xdgDataHome);
}

std::vector<appRecord> load(const appStore& store) {
  auto text = base::readFileCapped(store.path, kMaxRegistryBytes);
  if (!text) {
    if (!text.error().isNotExist()) {
      base::logf("apps: could not read %s: %v", store.path, text.error().message());
    }
    return {};
  }
  auto parsed = json::parse(*text, nullptr, false);
  std::vector<json> entries;
  bool usable = parsed.is_object();
  if (usable) {
    auto version = parsed.find("version");
    usable = version != parsed.end() && version->is_number_integer() && version->get<int64_t>() == 1;
    auto apps = parsed.find("apps");
    if (usable && apps != parsed.end() && !apps->is_null()) {
      usable = apps->is_array();
      if (usable) entries.assign(apps->begin(), apps->end());
    }
  }
  std::vector<appRecord> decoded;
  for (const auto& e : entries) {
    if (!usable) break;
    auto r = appRecordFromJson(e);
    if (!r) {
      usable = false;
      break;
    }
    decoded.push_back(std::move(*r));
  }
  if (!usable) {
    setAside(store);
    return {};
  }
  std::vector<appRecord> out;
  std::set<std::string> ids, slugs;
  for (auto& r : decoded) {
    if (!sanitizeAppRecord(r)) {
      base::logf("apps: skipping a record in %s that this version could not have written",
                 store.path);
      continue;
    }
    if (ids.contains(r.ID) || slugs.contains(r.Slug)) {
      base::logf("apps: skipping a second record for app %s", r.Slug);
      continue;
    }
    ids.insert(r.ID);
    slugs.insert(r.Slug);
    out.push_back(std::move(r));
  }
  return out;
}

void setAside(const appStore& store) {
  for (int n = 0; n < kSetAsideTries; ++n) {
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            base::Clock::real().now().time_since_epoch())
                            .count();
    std::string name = base::sprintf("%s.unreadable-%d", store.path, now);
    if (n > 0) name += "-" + std::to_string(n);
    if (base::lstatPath(name)) continue;
    if (auto moved = base::renamePath(store.path, name); moved) {
      base::logf("apps: %s could not be read; kept as %s", store.path, name);
    } else {
      base::logf("apps: could not set aside the unreadable %s: %v", store.path,
                 moved.error().message());
    }
    return;
  }
}

base::Status save(const appStore& store, const std::vector<appRecord>& records) {
  if (records.empty()) {
    auto st = base::lstatPath(store.path);
    if (!st && st.error().isNotExist()) return {};
  }
  nlohmann::ordered_json apps = nlohmann::ordered_json::array();
  for (const auto& r : records) apps.push_back(toJson(r));
  return permissions::writePrivateJSON(store.path, {{"version", 1}, {"apps", std::move(apps)}});
}

bool sanitizeAppRecord(appRecord& r) {
  if (!isAppID(r.ID) || !isAppSlug(r.Slug) || !isAppID(r.Company) || !isAppID(r.VersionID) ||
      r.Server.empty() || r.Port < kMinAppPort || r.Port > kMaxAppPort) {
    return false;
  }
  r.Name = cleanAppName(r.Name);
  r.Version = localrt::serviceText(r.Version, kMaxVersionRunes);
  r.Platform = localrt::serviceText(r.Platform, kMaxPlatformRunes);
  r.LastError = localrt::serviceText(r.LastError, kMaxErrorRunes);
  if (!isAppState(r.State)) {
    r.State = "failed";
    r.Enabled = false;
    r.LastError = kUnknownState;
  }
  return true;
}

const base::Error& errAppFolderChanged() {
  static const base::Error e =
      base::Error::sentinel("The app's folder was changed; reinstall it.");
  return e;
}

base::Status requireRealDir(const std::string& path) {
  auto st = base::lstatPath(path);
  if (!st) return std::unexpected(st.error());
  if (!st->isDir) return std::unexpected(errAppFolderChanged());
  return {};
}

base::Status ensureAppDir(const std::string& path) {
  auto st = base::lstatPath(path);
  if (!st) {
    if (!st.error().isNotExist()) return std::unexpected(st.error());
    if (::mkdir(path.c_str(), 0700) == 0) return {};
    if (errno != EEXIST) return base::fail(base::Error::fromErrno("mkdir " + path, errno));
    st = base::lstatPath(path);
    if (!st) return std::unexpected(st.error());
  }
  if (!st->isDir) return std::unexpected(errAppFolderChanged());
  return {};
}

base::Result<filePtr> openAppLogFile(const std::string& path) {
  if (auto st = requireRealDir(base::dirName(path)); !st) return std::unexpected(st.error());
  if (auto st = base::lstatPath(path); st && !isPlainFile(st->mode)) {
    return base::fail("the log file is not a plain file");
  }
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    if (errno == ELOOP) return base::fail("the log file is not a plain file");
    return base::fail(base::Error::fromErrno("open " + path, errno));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !isPlainFile(st.st_mode)) {
    ::close(fd);
    return base::fail("the log file is not a plain file");
  }
  return filePtr(::fdopen(fd, "a"));
}

base::Result<filePtr> openAppFileForReading(const std::string& path) {
  if (auto st = requireRealDir(base::dirName(path)); !st) return std::unexpected(st.error());
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::fail(base::Error::fromErrno("open " + path, errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !isPlainFile(st.st_mode)) {
    ::close(fd);
    return base::fail("not a plain file");
  }
  return filePtr(::fdopen(fd, "r"));
}

}  // namespace rizodiv::apps
