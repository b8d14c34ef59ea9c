// Digests the program computes over its own data (not for passwords).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace base {

std::array<uint8_t, 32> sha256(std::string_view data);

// SHA-256 over bytes that arrive in pieces.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  // From nothing again.
  void restart();
  void add(std::string_view bytes);
  // The digest of what was added since the start; the next add starts a new one
  // only after restart().
  std::array<uint8_t, 32> finish();

 private:
  struct state;
  std::unique_ptr<state> state_;
};
// Lower-case hexadecimal of `bytes`.
std::string hexLower(std::string_view bytes);
std::string hexLower(const std::array<uint8_t, 32>& bytes);
// The bytes written as hexadecimal digits (either case) in `hex`; nullopt for
// an odd length or a character that is not a digit.
std::optional<std::string> hexDecode(std::string_view hex);
// FNV-1a over `data`, 32 and 64 bits.
uint32_t fnv1a32(std::string_view data);
uint64_t fnv1a64(std::string_view data);
// A 64-bit digest for telling large buffers apart (a frame from the previous
// one), some ten times faster than FNV-1a: 8 bytes a step in four independent
// lanes. Not for anything an adversary picks.
uint64_t quickHash64(std::string_view data);

// Plain Ed25519 (no pre-hash, no context): true when `signature` (64 bytes) is
// `publicKey`'s (32 bytes) signature of `message`. Wrong sizes verify nothing.
bool ed25519Verify(std::string_view publicKey, std::string_view message,
                   std::string_view signature);
// The public key of the 32-byte private key `seed`; empty for another size.
std::string ed25519PublicKey(std::string_view seed);
// The signature of `message` by the 32-byte private key `seed`; empty for
// another size.
std::string ed25519Sign(std::string_view seed, std::string_view message);

}  // namespace base
