// Seals values records the way the service's card does (Node's WebCrypto), for
// the website session tests. Needs RIZODIV_SOURCE_DIR.
#pragma once

#include <chrono>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

#include "base/process.h"

namespace testing_peers {

// One envelope per request ({"jwk", "aad", "plaintext"[, "iv_bytes", "key_bytes"]}).
inline nlohmann::json sealWithCard(const nlohmann::json& requests) {
  base::SpawnOptions options;
  options.argv = {"node", std::string(RIZODIV_SOURCE_DIR) + "/testing/website_card.js"};
  auto run = base::runCapture(options, requests.dump(), 16 << 20, 1 << 16,
                              std::chrono::milliseconds(120000));
  if (!run || !run->status.exited || run->status.code != 0) {
    throw std::runtime_error("the card did not seal: " + (run ? run->err : run.error().message()));
  }
  return nlohmann::json::parse(run->out);
}

}  // namespace testing_peers
