#include "rizodiv/files/pdf/crypt.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cstring>
#include <memory>

namespace rizodiv::files::pdf {
namespace {

constexpr uint8_t kPadding[32] = {0x28, 0xBF, 0x4E, 0x5E, 0x4E, 0x75, 0x8A, 0x41, 0x64, 0x00, 0x4E,
                                  0x56, 0xFF, 0xFA, 0x01, 0x08, 0x2E, 0x2E, 0x00, 0xB6, 0xD0, 0x68,
                                  0x3E, 0x80, 0x2F, 0x0C, 0xA9, 0xFE, 0x64, 0x53, 0x69, 0x7A};

std::string_view paddingView() { return {reinterpret_cast<const char*>(kPadding), 32}; }

struct CtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CtxFree>;

// An AES-128-CBC decrypter without padding removal, or a failure text.
CipherCtx aesDecrypter(std::string_view key, const uint8_t iv[16], std::string* err) {
  if (key.size() != 16) {
    *err = fmt::format("crypto/aes: invalid key size {}", key.size());
    return nullptr;
  }
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr,
                                 reinterpret_cast<const uint8_t*>(key.data()), iv) != 1) {
    *err = "crypto/aes: cannot make cipher";
    return nullptr;
  }
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  return ctx;
}

bool aesBlocks(EVP_CIPHER_CTX* ctx, uint8_t* p, size_t n) {
  int outl = 0;
  return EVP_DecryptUpdate(ctx, p, &outl, p, static_cast<int>(n)) == 1 &&
         static_cast<size_t>(outl) == n;
}

class Rc4Source : public ByteSource {
 public:
  Rc4Source(std::string_view key, SourcePtr src) : rc4_(key), src_(std::move(src)) {}
  ReadResult read(uint8_t* p, size_t n) override {
    ReadResult rr = src_->read(p, n);
    rc4_.apply(p, rr.n);
    return rr;
  }

 private:
  Rc4 rc4_;
  SourcePtr src_;
};

class CbcSource : public ByteSource {
 public:
  CbcSource(CipherCtx ctx, SourcePtr src) : ctx_(std::move(ctx)), src_(std::move(src)) {}
  ReadResult read(uint8_t* p, size_t n) override {
    if (n == 0) return {};
    if (pendPos_ >= pendLen_) {
      ReadResult rr = readFull(*src_, buf_, 16);
      if (rr.n < 16) return {0, rr.err.ok() ? IoError::unexpectedEof() : rr.err};
      if (!aesBlocks(ctx_.get(), buf_, 16))
        return {0, IoError::other("crypto/aes: decrypt failed")};
      pendPos_ = 0;
      pendLen_ = 16;
    }
    size_t k = std::min(n, pendLen_ - pendPos_);
    std::memcpy(p, buf_ + pendPos_, k);
    pendPos_ += k;
    return {k, {}};
  }

 private:
  CipherCtx ctx_;
  SourcePtr src_;
  uint8_t buf_[16];
  size_t pendPos_ = 0, pendLen_ = 0;
};

int64_t intEntry(const Object& d, std::string_view k) {
  const Object* o = ownEntry(d, k);
  return o && o->kind == ObjKind::kInteger ? o->i : 0;
}

bool nameEntry(const Object& d, std::string_view k, std::string_view want) {
  const Object* o = ownEntry(d, k);
  return o && o->kind == ObjKind::kName && o->s == want;
}

}  // namespace

const base::Error& ErrWrongPassword() {
  static const base::Error e = base::Error::sentinel("encrypted PDF: invalid password");
  return e;
}

Rc4::Rc4(std::string_view key) {
  for (int k = 0; k < 256; ++k) s_[k] = static_cast<uint8_t>(k);
  uint8_t j = 0;
  for (int k = 0; k < 256; ++k) {
    j = static_cast<uint8_t>(j + s_[k] + static_cast<uint8_t>(key[k % key.size()]));
    std::swap(s_[k], s_[j]);
  }
}

void Rc4::apply(uint8_t* p, size_t n) {
  for (size_t k = 0; k < n; ++k) {
    i_ = static_cast<uint8_t>(i_ + 1);
    j_ = static_cast<uint8_t>(j_ + s_[i_]);
    std::swap(s_[i_], s_[j_]);
    p[k] ^= s_[static_cast<uint8_t>(s_[i_] + s_[j_])];
  }
}

std::string md5(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<const char*>(out), len);
}

bool okayV4(const Object& enc) {
  const Object* cf = ownEntry(enc, "CF");
  if (!cf || cf->kind != ObjKind::kDict) return false;
  const Object* stmf = ownEntry(enc, "StmF");
  const Object* strf = ownEntry(enc, "StrF");
  if (!stmf || !strf || stmf->kind != ObjKind::kName || strf->kind != ObjKind::kName ||
      stmf->s != strf->s) {
    return false;
  }
  const Object* f = ownEntry(*cf, stmf->s);
  if (!f || f->kind != ObjKind::kDict) return false;
  if (const Object* ae = ownEntry(*f, "AuthEvent");
      ae && !(ae->kind == ObjKind::kName && ae->s == "DocOpen")) {
    return false;
  }
  if (const Object* l = ownEntry(*f, "Length");
      l && !(l->kind == ObjKind::kInteger && l->i == 16)) {
    return false;
  }
  return nameEntry(*f, "CFM", "AESV2");
}

base::Result<FileKey> initEncrypt(const Object& encIn, const Object& trailer,
                                  std::string_view password) {
  static const Object kEmpty = [] {
    Object o;
    o.kind = ObjKind::kDict;
    o.dict = std::make_shared<Dict>();
    return o;
  }();
  const Object& enc = encIn.kind == ObjKind::kDict ? encIn : kEmpty;
  const Object* filter = ownEntry(enc, "Filter");
  if (!filter || filter->kind != ObjKind::kName || filter->s != "Standard") {
    return base::fail(fmt::format("unsupported PDF: encryption filter {}",
                                  objfmt(filter ? *filter : *Object::null())));
  }
  int64_t n = intEntry(enc, "Length");
  if (n == 0) n = 40;
  if (n % 8 != 0 || n > 128 || n < 40) {
    return base::fail(fmt::format("malformed PDF: {}-bit encryption key", n));
  }
  int64_t V = intEntry(enc, "V");
  if (V != 1 && V != 2 && !(V == 4 && okayV4(enc))) {
    return base::fail(fmt::format("unsupported PDF: encryption version V={}; {}", V, objfmt(enc)));
  }
  const Object* ids = ownEntry(trailer, "ID");
  if (!ids || ids->kind != ObjKind::kArray || ids->array.empty() ||
      ids->array[0]->kind != ObjKind::kString) {
    return base::fail("malformed PDF: missing ID in trailer");
  }
  const std::string& id = ids->array[0]->s;
  int64_t R = intEntry(enc, "R");
  if (R < 2) return base::fail(fmt::format("malformed PDF: encryption revision R={}", R));
  if (R > 4) return base::fail(fmt::format("unsupported PDF: encryption revision R={}", R));
  const Object* O = ownEntry(enc, "O");
  const Object* U = ownEntry(enc, "U");
  if (!O || !U || O->kind != ObjKind::kString || U->kind != ObjKind::kString || O->s.size() != 32 ||
      U->s.size() != 32) {
    return base::fail("malformed PDF: missing O= or U= encryption parameters");
  }
  uint32_t P = static_cast<uint32_t>(intEntry(enc, "P"));

  std::string in;
  if (password.size() >= 32) {
    in.assign(password.substr(0, 32));
  } else {
    in.assign(password);
    in.append(paddingView().substr(0, 32 - password.size()));
  }
  in += O->s;
  for (int k = 0; k < 4; ++k) in.push_back(static_cast<char>((P >> (8 * k)) & 0xFF));
  in += id;
  std::string key = md5(in);
  size_t klen = static_cast<size_t>(n / 8);
  if (R >= 3) {
    for (int k = 0; k < 50; ++k) key = md5(key.substr(0, klen));
    key.resize(klen);
  } else {
    key.resize(5);
  }

  std::string check;
  if (R == 2) {
    check.assign(paddingView());
    Rc4(key).apply(reinterpret_cast<uint8_t*>(check.data()), check.size());
  } else {
    check = md5(std::string(paddingView()) + id);
    Rc4(key).apply(reinterpret_cast<uint8_t*>(check.data()), check.size());
    for (int round = 1; round <= 19; ++round) {
      std::string k2 = key;
      for (char& c : k2) c = static_cast<char>(c ^ round);
      Rc4(k2).apply(reinterpret_cast<uint8_t*>(check.data()), check.size());
    }
  }
  if (U->s.compare(0, check.size(), check) != 0) return base::fail(ErrWrongPassword());
  return FileKey{key, V == 4};
}

std::string cryptKey(std::string_view key, bool useAES, ObjPtr p) {
  std::string in(key);
  in.push_back(static_cast<char>(p.id & 0xFF));
  in.push_back(static_cast<char>((p.id >> 8) & 0xFF));
  in.push_back(static_cast<char>((p.id >> 16) & 0xFF));
  in.push_back(static_cast<char>(p.gen & 0xFF));
  in.push_back(static_cast<char>((p.gen >> 8) & 0xFF));
  if (useAES) in += "sAlT";
  std::string d = md5(in);
  d.resize(std::min<size_t>(key.size() + 5, 16));
  return d;
}

std::string decryptString(std::string_view key, bool useAES, ObjPtr p, std::string_view s) {
  std::string k = cryptKey(key, useAES, p);
  if (!useAES) {
    std::string out(s);
    Rc4(k).apply(reinterpret_cast<uint8_t*>(out.data()), out.size());
    return out;
  }
  if (s.size() < 16) raise("Encrypted text shorter that AES block size");
  if ((s.size() - 16) % 16 != 0) raise("crypto/cipher: input not full blocks");
  std::string err;
  CipherCtx ctx = aesDecrypter(k, reinterpret_cast<const uint8_t*>(s.data()), &err);
  if (!ctx) raise("AES: " + err);
  std::string out(s.substr(16));
  if (!aesBlocks(ctx.get(), reinterpret_cast<uint8_t*>(out.data()), out.size())) {
    raise("AES: decrypt failed");
  }
  return out;
}

SourcePtr decryptStream(std::string_view key, bool useAES, ObjPtr p, SourcePtr src) {
  std::string k = cryptKey(key, useAES, p);
  if (!useAES) return std::make_unique<Rc4Source>(k, std::move(src));
  uint8_t iv[16] = {};
  std::string err;
  if (k.size() != 16) {
    aesDecrypter(k, iv, &err);
    raise("AES: " + err);
  }
  readFull(*src, iv, 16);
  CipherCtx ctx = aesDecrypter(k, iv, &err);
  if (!ctx) raise("AES: " + err);
  return std::make_unique<CbcSource>(std::move(ctx), std::move(src));
}

}  // namespace rizodiv::files::pdf
