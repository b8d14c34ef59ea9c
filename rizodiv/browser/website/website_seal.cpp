#include "rizodiv/browser/website/website_seal.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "base/base64.h"
#include "base/random.h"

namespace rizodiv::browser::website {
namespace {

constexpr size_t kWrappedKeyBytes = 256;
constexpr size_t kIVBytes = 12;
constexpr size_t kCiphertextMax = 262144;
constexpr size_t kTagBytes = 16;
constexpr size_t kMaxListItems = 200;

base::Error invalidEnvelope() { return base::Error(kCodeInvalidEnvelope, kCodeInvalidEnvelope); }

struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
  void operator()(BIGNUM* b) const { BN_free(b); }
};

// A buffer that is zeroed when it goes.
struct Secret {
  std::string bytes;
  ~Secret() { wipe(bytes); }
};

std::string bigEndian(const BIGNUM* n) {
  std::string out(static_cast<size_t>(BN_num_bytes(n)), '\0');
  BN_bn2bin(n, reinterpret_cast<unsigned char*>(out.data()));
  return out;
}

// Overwrites every text inside `value`, so the parsed copy of a plaintext goes too.
void wipeJson(nlohmann::json& value) {
  if (value.is_string()) {
    wipe(value.get_ref<std::string&>());
  } else if (value.is_structured()) {
    for (auto& item : value) wipeJson(item);
  }
}

bool admissibleValue(const nlohmann::json& v) {
  if (v.is_boolean() || v.is_number() || v.is_string()) return true;
  if (!v.is_array() || v.size() > kMaxListItems) return false;
  for (const auto& item : v) {
    if (!item.is_string()) return false;
  }
  return true;
}

}  // namespace

void PrivateKeyFree::operator()(evp_pkey_st* key) const { EVP_PKEY_free(key); }

void wipe(std::string& bytes) {
  if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  bytes.clear();
}

websiteValues::~websiteValues() { websiteClearValues(this); }

base::Result<std::string> websiteRandomID() {
  auto bytes = base::secureRandomBytes(24);
  if (!bytes) return base::fail(bytes.error());
  return base::base64RawUrlEncode(*bytes);
}

base::Result<PrivateKey> websiteNewKey() {
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_RSA, nullptr));
  EVP_PKEY* key = nullptr;
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) <= 0 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), 2048) <= 0 ||
      EVP_PKEY_keygen(ctx.get(), &key) <= 0) {
    return base::fail("rsa key generation failed");
  }
  return PrivateKey(key);
}

nlohmann::json websitePublicJWK(const PrivateKey& key) {
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_N, &n);
  EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &e);
  std::unique_ptr<BIGNUM, CtxFree> nHold(n), eHold(e);
  return {{"kty", "RSA"},
          {"alg", "RSA-OAEP-256"},
          {"use", "enc"},
          {"key_ops", {"encrypt"}},
          {"ext", true},
          {"n", n ? base::base64RawUrlEncode(bigEndian(n)) : ""},
          {"e", e ? base::base64RawUrlEncode(bigEndian(e)) : ""}};
}

base::Result<std::string> websiteDecode(std::string_view text, size_t maxBytes) {
  if (text.size() > 2 * maxBytes) return base::fail(invalidEnvelope());
  // The decoder forgives line breaks; an envelope member has none.
  if (text.find_first_of("\r\n") != std::string_view::npos) return base::fail(invalidEnvelope());
  auto bytes = base::base64RawUrlDecode(text);
  if (!bytes || bytes->size() > maxBytes) return base::fail(invalidEnvelope());
  return bytes;
}

base::Result<websiteEnvelope> websiteReadEnvelope(const nlohmann::json& value) {
  if (!value.is_object()) return base::fail(invalidEnvelope());
  websiteEnvelope env;
  for (auto [key, out] :
       {std::pair{"algorithm", &env.Algorithm}, std::pair{"wrapped_key", &env.WrappedKey},
        std::pair{"iv", &env.IV}, std::pair{"ciphertext", &env.Ciphertext}}) {
    auto it = value.find(key);
    if (it == value.end()) continue;
    if (!it->is_string()) return base::fail(invalidEnvelope());
    *out = it->get<std::string>();
  }
  return env;
}

base::Result<std::unique_ptr<websiteValues>> websiteDecrypt(const sealTarget& target,
                                                            const websiteEnvelope& env) {
  if (!target.key || !*target.key || env.Algorithm != kEnvelopeAlgorithm) {
    return base::fail(invalidEnvelope());
  }
  auto wrapped = websiteDecode(env.WrappedKey, kWrappedKeyBytes);
  auto iv = websiteDecode(env.IV, kIVBytes);
  auto sealed = websiteDecode(env.Ciphertext, kCiphertextMax);
  if (!wrapped || wrapped->size() != kWrappedKeyBytes || !iv || iv->size() != kIVBytes || !sealed ||
      sealed->size() < kTagBytes) {
    return base::fail(invalidEnvelope());
  }

  Secret contentKey;
  {
    std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(target.key->get(), nullptr));
    size_t len = 0;
    if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) <= 0 ||
        EVP_PKEY_CTX_set_rsa_oaep_md(ctx.get(), EVP_sha256()) <= 0 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), EVP_sha256()) <= 0) {
      return base::fail(invalidEnvelope());
    }
    const auto* in = reinterpret_cast<const unsigned char*>(wrapped->data());
    if (EVP_PKEY_decrypt(ctx.get(), nullptr, &len, in, wrapped->size()) <= 0) {
      return base::fail(invalidEnvelope());
    }
    contentKey.bytes.assign(len, '\0');
    if (EVP_PKEY_decrypt(ctx.get(), reinterpret_cast<unsigned char*>(contentKey.bytes.data()), &len,
                         in, wrapped->size()) <= 0) {
      return base::fail(invalidEnvelope());
    }
    contentKey.bytes.resize(len);
  }
  if (contentKey.bytes.size() != 32) return base::fail(invalidEnvelope());

  Secret plain;
  {
    const size_t bodyLen = sealed->size() - kTagBytes;
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    plain.bytes.assign(bodyLen, '\0');
    int len = 0;
    int tail = 0;
    auto* out = reinterpret_cast<unsigned char*>(plain.bytes.data());
    const auto* body = reinterpret_cast<const unsigned char*>(sealed->data());
    if (!ctx ||
        EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr,
                           reinterpret_cast<const unsigned char*>(contentKey.bytes.data()),
                           reinterpret_cast<const unsigned char*>(iv->data())) != 1 ||
        EVP_DecryptUpdate(ctx.get(), nullptr, &len,
                          reinterpret_cast<const unsigned char*>(target.prepareID.data()),
                          static_cast<int>(target.prepareID.size())) != 1 ||
        EVP_DecryptUpdate(ctx.get(), out, &len, body, static_cast<int>(bodyLen)) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes,
                            const_cast<char*>(sealed->data() + bodyLen)) != 1 ||
        EVP_DecryptFinal_ex(ctx.get(), out + len, &tail) != 1) {
      return base::fail(invalidEnvelope());
    }
  }

  nlohmann::json record = nlohmann::json::parse(plain.bytes, nullptr, false);
  struct Wiper {
    nlohmann::json& j;
    ~Wiper() { wipeJson(j); }
  } wiper{record};
  if (!record.is_object()) return base::fail(invalidEnvelope());
  auto text = [&](const char* key, std::string& out) {
    auto it = record.find(key);
    if (it == record.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  auto values = std::make_unique<websiteValues>();
  if (!text("prepare_id", values->PrepareID) || !text("interaction_id", values->InteractionID) ||
      !text("action_id", values->ActionID) || values->PrepareID != target.prepareID ||
      values->InteractionID != target.interactionID || values->ActionID != target.actionID) {
    return base::fail(invalidEnvelope());
  }
  auto it = record.find("values");
  if (it == record.end() || !it->is_object()) return base::fail(invalidEnvelope());
  for (auto& [field, value] : it->items()) {
    if (!target.fieldIDs || !target.fieldIDs->contains(field) || !admissibleValue(value)) {
      return base::fail(invalidEnvelope());
    }
    values->Values[field] = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  }
  return values;
}

void websiteClearValues(websiteValues* values) {
  if (!values) return;
  for (auto& [field, raw] : values->Values) wipe(raw);
  values->Values.clear();
}

}  // namespace rizodiv::browser::website
