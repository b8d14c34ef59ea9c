// Digests the program computes over its own data (not for passwords).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

std::array<uint8_t, 32> sha256(std::string_view data);
// Lower-case hexadecimal of `bytes`.
std::string hexLower(std::string_view bytes);
std::string hexLower(const std::array<uint8_t, 32>& bytes);
// FNV-1a over `data`, 32 and 64 bits.
uint32_t fnv1a32(std::string_view data);
uint64_t fnv1a64(std::string_view data);

}  // namespace base
