// A file whose content is a private key is sensitive wherever it lies: the
// file commands judge the bytes they are about to return, not only the path
// they came from.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "rizodiv/permissions/path_rules.h"

namespace rizodiv::permissions {

// How much of a file's beginning is judged. A bundle that holds a server's
// certificate chain before its key (a few certificates of about 2 KiB each)
// still shows the key well within it; a key further down a large file is not
// looked for.
inline constexpr size_t kPrivateKeyScanBytes = 64 * 1024;

// True when the first kPrivateKeyScanBytes of `content` hold a private key: a
// PEM block of any private key type ("-----BEGIN ... PRIVATE KEY-----": PKCS#1,
// PKCS#8, encrypted, EC, DSA, OpenSSH), an SSH2 encrypted key, or a PGP secret
// key block, each followed by its key material; or a PuTTY key file. A header
// quoted without a key after it (in code or a note) is not one.
bool holdsPrivateKey(std::string_view content);

// The kind that shields `content`: the kind of the SSH keys for a private key,
// unless `granted` says that kind is open now; else "".
std::string sensitiveContentKind(std::string_view content, const GrantTest& granted);

}  // namespace rizodiv::permissions
