#include "internal/autoupdate/manifest.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "base/base64.h"
#include "base/hash.h"
#include "base/time_format.h"
#include "internal/deployment/url.h"

namespace autoupdate {
namespace {

using Clock = std::chrono::system_clock;
using Json = nlohmann::json;

constexpr int64_t kMaxVersionPart = 1000000;
constexpr auto kPublishedAhead = std::chrono::hours(24);
constexpr auto kMaxSpan = std::chrono::hours(24 * 366);
constexpr size_t kReadChunk = 64 * 1024;

// A field read into its typed form the way a strict decoder does: a missing or
// null field keeps the zero value, a field of another type fails the whole read.
bool readString(const Json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool readInt(const Json& obj, const char* key, int64_t& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (it->is_number_unsigned()) {
    if (it->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return false;
    out = static_cast<int64_t>(it->get<uint64_t>());
    return true;
  }
  if (!it->is_number_integer()) return false;
  out = it->get<int64_t>();
  return true;
}

bool readTime(const Json& obj, const char* key, Clock::time_point& out) {
  std::string text;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!readString(obj, key, text)) return false;
  auto t = base::parseRfc3339(text);
  if (!t) return false;
  out = *t;
  return true;
}

std::optional<Manifest> decodeManifest(std::string_view payload) {
  Json doc = Json::parse(payload, nullptr, /*allow_exceptions=*/false);
  if (!doc.is_object()) return std::nullopt;
  Manifest m;
  if (!readInt(doc, "schema", m.schema) || !readString(doc, "version", m.version) ||
      !readTime(doc, "published", m.published) || !readTime(doc, "expires", m.expires)) {
    return std::nullopt;
  }
  auto arts = doc.find("artifacts");
  if (arts != doc.end() && !arts->is_null()) {
    if (!arts->is_object()) return std::nullopt;
    for (const auto& [key, value] : arts->items()) {
      Artifact a;
      if (!value.is_null()) {
        if (!value.is_object() || !readString(value, "url", a.url) ||
            !readString(value, "sha256", a.sha256) || !readInt(value, "size", a.size)) {
          return std::nullopt;
        }
      }
      m.artifacts[key] = std::move(a);
    }
  }
  return m;
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// 32 bytes written as 64 hexadecimal digits, in either case.
bool isDigest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    if (!isHex(c)) return false;
  }
  return true;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equalIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

base::Result<Manifest> VerifyForBase(std::string_view envelope, std::string_view publicKey,
                                     Clock::time_point now, std::string_view trustedBase) {
  if (envelope.size() > kMaxEnvelopeBytes) return base::fail(kInvalidManifest);
  Json env = Json::parse(envelope, nullptr, /*allow_exceptions=*/false);
  std::string payloadText, signatureText;
  if (!env.is_object() || !readString(env, "payload", payloadText) ||
      !readString(env, "signature", signatureText)) {
    return base::fail(kInvalidManifest);
  }
  auto payload = base::base64Decode(payloadText);
  if (!payload) return base::fail(kInvalidPayload);
  auto signature = base::base64Decode(signatureText);
  if (!signature || publicKey.size() != 32 ||
      !base::ed25519Verify(publicKey, *payload, *signature)) {
    return base::fail(kSignatureFailed);
  }
  auto manifest = decodeManifest(*payload);
  if (!manifest || manifest->schema != 1) return base::fail(kUnsupportedManifest);
  if (auto v = Version(manifest->version); !v) return base::fail(v.error());
  if (manifest->published > now + kPublishedAhead || manifest->expires <= now ||
      manifest->expires <= manifest->published ||
      manifest->expires - manifest->published > kMaxSpan) {
    return base::fail(kBadDates);
  }
  for (const auto& [key, artifact] : manifest->artifacts) {
    if (auto trusted = trustedURL(artifact.url, trustedBase); !trusted) {
      return base::fail(trusted.error());
    }
    if (!isDigest(artifact.sha256) || artifact.size < 1 || artifact.size > kMaxArtifactBytes) {
      return base::fail(kInvalidArtifact);
    }
  }
  return std::move(*manifest);
}

base::Result<ReleaseVersion> Version(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? dot : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3) return base::fail(kVersionForm);
  int64_t values[3] = {};
  for (size_t i = 0; i < 3; ++i) {
    std::string_view p = parts[i];
    if (p.empty() || (p.size() > 1 && p[0] == '0')) return base::fail(kInvalidVersion);
    int64_t value = 0;
    for (char c : p) {
      if (c < '0' || c > '9') return base::fail(kInvalidVersion);
      value = value * 10 + (c - '0');
      if (value > kMaxVersionPart) return base::fail(kInvalidVersion);
    }
    values[i] = value;
  }
  return ReleaseVersion{values[0], values[1], values[2]};
}

bool Newer(std::string_view candidate, std::string_view current) {
  auto a = Version(candidate);
  auto b = Version(current);
  if (!a || !b) return false;
  if (a->major != b->major) return a->major > b->major;
  if (a->minor != b->minor) return a->minor > b->minor;
  return a->patch > b->patch;
}

base::Status trustedURL(std::string_view artifactURL, std::string_view trustedBase) {
  auto base = deployment::parseURL(trustedBase);
  if (!base || base->scheme != "https" || base->hostname.empty() || base->path.empty()) {
    return base::fail(kUntrustedURL);
  }
  auto u = deployment::parseURL(artifactURL);
  if (!u || u->scheme != "https" || u->hostname != base->hostname || u->port != base->port) {
    return base::fail(kUntrustedURL);
  }
  if (u->hasUser || u->hasFragment || !u->rawQuery.empty() || u->forceQuery ||
      u->escapedPath() != u->path || u->path.find('\\') != std::string::npos ||
      deployment::cleanPath(u->path) != u->path || !u->path.starts_with(base->path)) {
    return base::fail(kUntrustedURL);
  }
  return {};
}

base::Result<base::UniqueFd> openArtifact(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return base::fail(base::Error::fromErrno("open " + path, errno));
  return base::UniqueFd(fd);
}

base::Status CheckFile(const std::string& path, const Artifact& artifact) {
  struct stat before {};
  if (::lstat(path.c_str(), &before) != 0) {
    return base::fail(base::Error::fromErrno("lstat " + path, errno));
  }
  if (!S_ISREG(before.st_mode) || before.st_size != artifact.size) return base::fail(kSizeFailed);
  auto fd = openArtifact(path);
  if (!fd) return base::fail(fd.error());
  struct stat opened {};
  if (::fstat(fd->get(), &opened) != 0) {
    return base::fail(base::Error::fromErrno("stat " + path, errno));
  }
  if (!S_ISREG(opened.st_mode) || opened.st_size != artifact.size || !sameFile(before, opened)) {
    return base::fail(kSizeFailed);
  }

  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
    return base::fail("sha256: cannot start a digest");
  }
  // One byte past the size: a file that grew after the check hashes differently.
  int64_t left = artifact.size + 1;
  std::vector<char> buf(kReadChunk);
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(buf.size())));
    ssize_t n = ::read(fd->get(), buf.data(), want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::Error::fromErrno("read " + path, errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
    left -= n;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(md.get(), digest, &len) != 1) {
    return base::fail("sha256: cannot finish the digest");
  }
  std::string hex = base::hexLower(std::string_view(reinterpret_cast<char*>(digest), len));
  if (!equalIgnoringCase(hex, artifact.sha256)) return base::fail(kChecksumFailed);
  return {};
}

}  // namespace autoupdate
