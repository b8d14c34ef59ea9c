// The app registry "apps.json" (one record per local app of this computer), the
// apps root with one folder per app, and the file helpers that accept only real
// folders and plain files there.
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rizodiv/apps/app_permissions.h"

namespace rizodiv::apps {

// The twelve states of an app.
inline constexpr const char* kAppStates[] = {
    "consent_pending", "installed", "starting", "running",   "stopped",      "crashed",
    "waiting_cloud",   "port_in_use", "health_timeout", "failed", "uninstalling", "removed",
};
bool isAppState(std::string_view state);

struct appConsent {
  int64_t At = 0;
  std::string By;
};
struct appBinary {
  std::string SHA256;
  int64_t Size = 0;
};

struct appRecord {
  std::string ID;
  std::string Server;
  std::string Company;
  std::string Slug;
  std::string Name;
  std::string VersionID;
  std::string Version;
  int64_t Port = 0;
  appPermissions Permissions;
  bool Enabled = false;
  std::string State;
  std::string LastError;
  std::string RolledBackTo;
  appConsent Consent;
  int64_t InstalledAt = 0;
  std::string Platform;
  appBinary Artifact;
  bool Sandboxed = false;

  // A program file is in place and the first install is done.
  bool installed() const { return !Artifact.SHA256.empty() && InstalledAt > 0; }
};

nlohmann::ordered_json toJson(const appRecord& r);
// The record of one registry entry; an error for a value of the wrong type.
base::Result<appRecord> appRecordFromJson(const nlohmann::json& j);

struct appStore {
  std::string path;
};

// "apps.json" in the program's data folder.
std::string appsPath();
// The folder that holds one folder per installed app.
std::string appsRootDir();
// `xdgDataHome` is passed only when it is an absolute path.
std::string appsRootDirFor(std::string_view platform, std::string_view home,
                           std::string_view localAppData, std::string_view xdgDataHome);

// The records of the file, sanitised and without duplicates; empty when there
// are none or the file cannot be used (an unreadable file is set aside).
std::vector<appRecord> load(const appStore& store);
void setAside(const appStore& store);
base::Status save(const appStore& store, const std::vector<appRecord>& records);
// The record mended in place, and whether it may be kept.
bool sanitizeAppRecord(appRecord& r);

// The app's folder was replaced by something that is not a real folder.
const base::Error& errAppFolderChanged();
base::Status requireRealDir(const std::string& path);
base::Status ensureAppDir(const std::string& path);

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f != nullptr) std::fclose(f);
  }
};
using filePtr = std::unique_ptr<std::FILE, FileCloser>;
base::Result<filePtr> openAppLogFile(const std::string& path);
base::Result<filePtr> openAppFileForReading(const std::string& path);

}  // namespace rizodiv::apps
