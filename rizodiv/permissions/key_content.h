// A file whose content is a private key is sensitive wherever it lies: the
// file commands judge the bytes they are about to return, not only the path
// they came from.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "rizodiv/permissions/path_rules.h"

namespace rizodiv::permissions {

// How much a server that streams files repeats of one judged window in the
// next: more than any private key's text, so none falls between two windows.
inline constexpr size_t kPrivateKeyScanBytes = 64 * 1024;

// True when `content`, all of it, holds a private key, known by its structure
// however it is wrapped: a BEGIN line of a private-key label ("... PRIVATE KEY",
// "PGP PRIVATE KEY BLOCK", SSH2's encrypted key) followed, past any armor
// header lines, by base64 that decodes across lines, spaces, quotes and "\n"
// written out to that format's structure (a DER sequence whose elements fill
// it, OpenSSH's or SSH2's magic, a PGP secret-key packet, or the whole cipher
// blocks an encrypted PEM's headers announce), a comment's or a quotation's
// marks before each line passed over; a complete BEGIN...END block of such a
// label, each marker first on its line; a PuTTY key file; and PKCS#1, PKCS#8, SEC1
// and PKCS#12 keys in DER, raw or as base64 with no header. One pass, linear in
// the size of `content`. A header quoted without a key after it (in code, a
// note or a changelog) is not one.
bool holdsPrivateKey(std::string_view content);

// The kind that shields `content`: the kind of the SSH keys for a private key,
// unless `granted` says that kind is open now; else "".
std::string sensitiveContentKind(std::string_view content, const GrantTest& granted);

}  // namespace rizodiv::permissions
