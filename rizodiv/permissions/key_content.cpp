#include "rizodiv/permissions/key_content.h"

#include <algorithm>

namespace rizodiv::permissions {
namespace {

// The kind of the rules that shield ~/.ssh and the key files named id_*.
constexpr char kKeysKind[] = "ssh_keys";

constexpr std::string_view kPemBegin = "-----BEGIN ";
constexpr std::string_view kPemDashes = "-----";
constexpr std::string_view kPrivateKey = "PRIVATE KEY";
constexpr std::string_view kPgpSecretKey = "PGP PRIVATE KEY BLOCK";
constexpr std::string_view kSsh2Key = "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----";
constexpr std::string_view kPuttyKey = "PuTTY-User-Key-File-";

// How far after a header its key material is looked for: past the line end
// (or a "\n" written out, as a key inside JSON has it) and the few header lines
// an encrypted PEM or a PGP block carries.
constexpr size_t kMaterialWindow = 512;
// A run of base64 this long is key material, not a word of prose or code.
constexpr size_t kMaterialRun = 32;

bool base64Char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/' || c == '=';
}

bool materialFollows(std::string_view text, size_t from) {
  const std::string_view window = text.substr(from, kMaterialWindow);
  size_t run = 0;
  for (char c : window) {
    run = base64Char(c) ? run + 1 : 0;
    if (run >= kMaterialRun) return true;
  }
  return false;
}

// A PEM label of a private key: "PRIVATE KEY" alone or after a type ("RSA",
// "EC", "ENCRYPTED", "OPENSSH"), or a PGP secret key block; upper-case letters,
// digits and spaces only.
bool privateLabel(std::string_view label) {
  if (!std::all_of(label.begin(), label.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ' ';
      })) {
    return false;
  }
  return label == kPgpSecretKey || label == kPrivateKey ||
         (label.size() > kPrivateKey.size() && label.ends_with(kPrivateKey) &&
          label[label.size() - kPrivateKey.size() - 1] == ' ');
}

bool holdsPemKey(std::string_view text) {
  for (size_t at = text.find(kPemBegin); at != std::string_view::npos;
       at = text.find(kPemBegin, at + 1)) {
    const size_t labelStart = at + kPemBegin.size();
    const size_t labelEnd = text.find(kPemDashes, labelStart);
    // Labels are short; a header cut off by the bound is not judged.
    if (labelEnd == std::string_view::npos || labelEnd - labelStart > 64) continue;
    if (privateLabel(text.substr(labelStart, labelEnd - labelStart)) &&
        materialFollows(text, labelEnd + kPemDashes.size())) {
      return true;
    }
  }
  return false;
}

bool holdsSsh2Key(std::string_view text) {
  for (size_t at = text.find(kSsh2Key); at != std::string_view::npos;
       at = text.find(kSsh2Key, at + 1)) {
    if (materialFollows(text, at + kSsh2Key.size())) return true;
  }
  return false;
}

// "PuTTY-User-Key-File-<version>: <algorithm>", the first line of its format.
bool holdsPuttyKey(std::string_view text) {
  for (size_t at = text.find(kPuttyKey); at != std::string_view::npos;
       at = text.find(kPuttyKey, at + 1)) {
    const size_t version = at + kPuttyKey.size();
    if (version + 1 < text.size() && text[version] >= '1' && text[version] <= '9' &&
        text[version + 1] == ':') {
      return true;
    }
  }
  return false;
}

}  // namespace

bool holdsPrivateKey(std::string_view content) {
  const std::string_view head = content.substr(0, kPrivateKeyScanBytes);
  return holdsPemKey(head) || holdsSsh2Key(head) || holdsPuttyKey(head);
}

std::string sensitiveContentKind(std::string_view content, const GrantTest& granted) {
  if (!holdsPrivateKey(content)) return {};
  if (granted && granted(kKeysKind)) return {};
  return kKeysKind;
}

}  // namespace rizodiv::permissions
