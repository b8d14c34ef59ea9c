// The cryptography of a website step: random ids, the one-time RSA key of a
// preparation and its public JWK, and the opening of the envelope in which the
// service's card returns a person's values (RSA-OAEP-256 wrapping an A256GCM
// content key; the prepare id is the additional data). Every buffer that held a
// content key or a plaintext is overwritten with zeros before it is dropped.
#pragma once

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/error.h"

struct evp_pkey_st;

namespace rizodiv::browser::website {

inline constexpr char kEnvelopeAlgorithm[] = "RSA-OAEP-256+A256GCM";
inline constexpr char kCodeInvalidEnvelope[] = "invalid_envelope";

struct PrivateKeyFree {
  void operator()(evp_pkey_st* key) const;
};
using PrivateKey = std::unique_ptr<evp_pkey_st, PrivateKeyFree>;

// Overwrites every byte of `bytes` with zeros (not optimised away), then empties it.
void wipe(std::string& bytes);

// 24 random bytes, base64url: 32 characters of the URL-safe alphabet.
base::Result<std::string> websiteRandomID();
// A fresh 2048-bit RSA key from the secure random source.
base::Result<PrivateKey> websiteNewKey();
// The public JWK of `key`'s public half.
nlohmann::json websitePublicJWK(const PrivateKey& key);
// One envelope member: base64url without padding, at most `maxBytes` decoded
// (a text over twice that is refused without decoding).
base::Result<std::string> websiteDecode(std::string_view text, size_t maxBytes);

// The envelope as the card sends it.
struct websiteEnvelope {
  std::string Algorithm, WrappedKey, IV, Ciphertext;
};
// Reads the four text members; another kind of member or a non-object fails.
base::Result<websiteEnvelope> websiteReadEnvelope(const nlohmann::json& value);

// The opened values record; each value is its raw JSON text, owned here.
struct websiteValues {
  std::string PrepareID, InteractionID, ActionID;
  std::map<std::string, std::string> Values;
  ~websiteValues();
};

// What an envelope is opened for.
struct sealTarget {
  const PrivateKey* key = nullptr;  // none once the preparation is claimed
  std::string prepareID, interactionID, actionID;
  const std::map<std::string, bool>* fieldIDs = nullptr;
};

// Opens `env` for `target`. Every failure is the one error "invalid_envelope".
base::Result<std::unique_ptr<websiteValues>> websiteDecrypt(const sealTarget& target,
                                                            const websiteEnvelope& env);
// Overwrites and removes every raw value; nothing when `values` is empty.
void websiteClearValues(websiteValues* values);

}  // namespace rizodiv::browser::website
