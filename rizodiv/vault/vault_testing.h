// Test double of the vault's tests: a seal-key keeper in memory, at the edge
// where the OS key store stands in the program.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "rizodiv/credentials.h"
#include "rizodiv/vault/vault_index.h"

namespace rizodiv::vault {

// The service the vault tests answer for, with its port as a request states it.
inline const std::string kServiceOrigin = "https://service.example:443";

class memorySealKeys : public vaultSealKeyStore {
 public:
  base::Result<std::string> GetSealKey() override {
    if (readError) return base::fail(*readError);
    if (!key) return base::fail(errNoSuchSecret());
    return *key;
  }
  base::Status PutSealKey(std::string_view k) override {
    if (putError) return base::fail(*putError);
    key = std::string(k);
    ++puts;
    return {};
  }
  std::optional<std::string> key;
  std::optional<base::Error> readError;
  std::optional<base::Error> putError;
  int puts = 0;
};

}  // namespace rizodiv::vault
