// Decryption under the standard security handler (RC4 and AES-128-CBC,
// revisions 2 to 4), tried with user passwords only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "rizodiv/files/pdf/object.h"

namespace rizodiv::files::pdf {

// "encrypted PDF: invalid password", compared by identity.
const base::Error& ErrWrongPassword();

// A small RC4 of our own: the cipher is needed only for old documents.
class Rc4 {
 public:
  explicit Rc4(std::string_view key);
  void apply(uint8_t* p, size_t n);

 private:
  uint8_t s_[256];
  uint8_t i_ = 0, j_ = 0;
};

std::string md5(std::string_view data);

struct FileKey {
  std::string key;
  bool useAES = false;
};

// Checks `password` against the encryption dictionary `enc` (the resolved
// "Encrypt" entry; a non-dictionary counts as empty) and the trailer's own
// dictionary; answers the file key, ErrWrongPassword, or the set-up failure.
base::Result<FileKey> initEncrypt(const Object& enc, const Object& trailer,
                                  std::string_view password);
bool okayV4(const Object& enc);

std::string cryptKey(std::string_view key, bool useAES, ObjPtr p);
// Raises ParseError for an AES string shorter than a block or not a whole number of blocks.
std::string decryptString(std::string_view key, bool useAES, ObjPtr p, std::string_view s);
// Raises ParseError ("AES: ...") when the object key does not suit AES.
SourcePtr decryptStream(std::string_view key, bool useAES, ObjPtr p, SourcePtr src);

}  // namespace rizodiv::files::pdf
