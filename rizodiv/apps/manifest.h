// The signed manifest of a local app: the envelope the service hands out, the
// Ed25519 check against the compiled-in keys, the field checks, and the two text
// rules the rest of the apps code shares (display names and version order).
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace rizodiv::apps {

// The largest artifact an app may declare.
inline constexpr int64_t kMaxArtifactBytes = 128LL << 20;

inline constexpr int kMinAppPort = 30100;
inline constexpr int kMaxAppPort = 39999;
inline constexpr int kBuiltinLocalPort = 31415;
inline constexpr size_t kMaxManifestBytes = 65536;
// The operating system and processor this build runs apps for.
inline constexpr char kAppPlatform[] = "linux/amd64";

struct appArtifact {
  std::string Platform;
  std::string Path;
  std::string SHA256;
  int64_t Size = 0;
};

struct appManifest {
  int64_t Schema = 0;
  struct {
    std::string ID, CompanyID, Slug, Name;
  } App;
  struct {
    std::string ID, Semver;
  } Version;
  int64_t AssignedPort = 0;
  // Undecoded; read by the permission grammar. Empty when absent.
  std::string Permissions;
  std::vector<appArtifact> Artifacts;
  // The zero time point when absent.
  std::chrono::system_clock::time_point PublishedAt{};
  std::chrono::system_clock::time_point Expires{};
};

// A refused manifest: the error's code is the short code, its message the
// sentence for the person.
base::Error appManifestError(std::string code, std::string msg);

// The checked manifest. An empty platform means this build's own.
base::Result<appManifest> verifyAppManifest(std::string_view body,
                                            const std::vector<std::string>& keys,
                                            std::chrono::system_clock::time_point now,
                                            std::string_view companyID, std::string_view platform);
// The field checks; the display name is replaced by its cleaned form.
base::Status checkAppManifestFields(appManifest& m, std::chrono::system_clock::time_point now);
bool artifactPathUnderVersion(std::string_view platform, std::string_view path,
                              std::string_view digest, int64_t size, const appManifest& m);

// The compiled-in public keys (32 bytes each); entries that do not decode are
// skipped with a log line.
std::vector<std::string> trustedAppKeys();
// Decodes base64 key texts as `trustedAppKeys` does.
std::vector<std::string> decodeAppKeys(const std::vector<std::string_view>& texts);

// The service's ids (apps, companies, versions, runs): 1 to 64 of A-Z, a-z, 0-9,
// "_" and "-".
bool isAppID(std::string_view text);
// An app's short name: 1 to 64 of a-z, 0-9, "_" and "-", not beginning with "_"
// or "-".
bool isAppSlug(std::string_view text);

// A version text as manifests and offers carry it.
bool isAppSemver(std::string_view text);

// Control characters as blanks, format characters removed, trimmed, at most 80
// characters.
std::string cleanAppName(std::string_view text);

struct appVersion {
  std::vector<std::string> numeric;
  std::vector<std::string> pre;
};
// Reads a version text; false when it is unreadable.
bool parseAppVersion(std::string_view text, appVersion& out);
// Below 0, 0 or above 0 as a is older than, equal to or newer than b; `ok` false
// (and 0) when either cannot be read.
struct versionOrder {
  int order = 0;
  bool ok = false;
};
versionOrder compareAppVersions(std::string_view a, std::string_view b);
int compareDigits(std::string_view a, std::string_view b);

}  // namespace rizodiv::apps
