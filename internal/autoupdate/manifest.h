// Whether a release may be installed at all: the signed update manifest, its
// version, dates and artifact locations, and the downloaded artifact itself.
// Every refusal carries one fixed sentence; nothing is repaired or guessed.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/private_file.h"

namespace autoupdate {

// The artifact of this platform in a manifest.
inline constexpr std::string_view kArtifactKey = "linux-amd64";
// Where a release's manifest is published, below the update base URL.
inline constexpr std::string_view kManifestName = "updates/stable.json";
inline constexpr size_t kMaxEnvelopeBytes = 65536;
inline constexpr int64_t kMaxArtifactBytes = 536870912;

inline constexpr char kInvalidManifest[] = "invalid update manifest";
inline constexpr char kInvalidPayload[] = "invalid update payload";
inline constexpr char kSignatureFailed[] = "update signature verification failed";
inline constexpr char kUnsupportedManifest[] = "unsupported update manifest";
inline constexpr char kVersionForm[] = "release version must be major.minor.patch";
inline constexpr char kInvalidVersion[] = "invalid release version";
inline constexpr char kBadDates[] = "update manifest is expired or has invalid dates";
inline constexpr char kUntrustedURL[] =
    "update URL is outside the trusted release host and directory";
inline constexpr char kInvalidArtifact[] = "invalid update artifact";
inline constexpr char kSizeFailed[] = "update size verification failed";
inline constexpr char kChecksumFailed[] = "update checksum verification failed";

struct Artifact {
  std::string url;
  std::string sha256;
  int64_t size = 0;
};

struct Manifest {
  int64_t schema = 0;
  std::string version;
  std::chrono::system_clock::time_point published{};
  std::chrono::system_clock::time_point expires{};
  std::map<std::string, Artifact> artifacts;
};

struct ReleaseVersion {
  int64_t major = 0;
  int64_t minor = 0;
  int64_t patch = 0;
};

// Verifies the signed envelope with the 32-byte Ed25519 `publicKey` at `now`
// against the trusted update base URL; the manifest may be used only on success.
base::Result<Manifest> VerifyForBase(std::string_view envelope, std::string_view publicKey,
                                     std::chrono::system_clock::time_point now,
                                     std::string_view trustedBase);

// "major.minor.patch", each 0 to 1000000 without leading zeros.
base::Result<ReleaseVersion> Version(std::string_view text);
// True only when both versions are valid and `candidate` is the greater.
bool Newer(std::string_view candidate, std::string_view current);
// Fails unless `artifactURL` lies in the directory of `trustedBase` on its host.
base::Status trustedURL(std::string_view artifactURL, std::string_view trustedBase);
// Fails unless the file at `path` is exactly `artifact`.
base::Status CheckFile(const std::string& path, const Artifact& artifact);
// Opens for reading only; a link in the last place is refused.
base::Result<base::UniqueFd> openArtifact(const std::string& path);

}  // namespace autoupdate
