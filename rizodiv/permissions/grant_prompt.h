// The single pending permission prompt and the state of the prompt machinery.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "base/clock.h"

namespace rizodiv::permissions {

struct grantPrompt {
  // The zero time means a persistent prompt that waits until answered.
  base::TimePoint expiresAt{};
  // Set once the prompt has been sent to the cloud.
  std::atomic<bool> remoteSent{false};
};

class grantPromptState {
 public:
  // Guards pending, cooldownUntil and storePath.
  std::mutex mu;
  std::shared_ptr<grantPrompt> pending;
  // Where a persistent prompt is saved across restarts.
  std::string storePath;
  std::map<std::string, base::TimePoint> cooldownUntil;
  // Emits a prompt event to the page (only once the window exists).
  std::function<void(const std::string&, const nlohmann::ordered_json&)> uiEvent;
  // Draws attention to a prompt with an OS notification.
  std::function<void(const std::string& title, const std::string& body)> notify;
};

// Throttle state of browser-control prompts.
class browserPromptState {
 public:
  // Guards lastPrompt.
  std::mutex mu;
  std::map<std::string, base::TimePoint> lastPrompt;
};

// The ledger of recent access requests.
struct accessLedger {};
// Pending contact-share consents.
struct contactShareState {};

}  // namespace rizodiv::permissions
