// The person's say over a CLI session: native approvals of single Codex
// requests, and consent to the Claude channel per reviewed package. Both ask in
// a native question dialog of the window; with no way to ask, the answer is no.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "rizodiv/cli/cli_manager.h"
#include "rizodiv/webhost/frontend.h"

namespace rizodiv::cli {

// Shows a question in the window and answers whether the first button was
// pressed.
using cliPrompt =
    std::function<base::Result<bool>(const webhost::RuntimeContextPtr& window, const std::string&)>;
base::Result<bool> cliPermissionPrompt(const webhost::RuntimeContextPtr& window,
                                       const std::string& message);
base::Result<bool> claudeChannelPrompt(const webhost::RuntimeContextPtr& window,
                                       const std::string& message);

class cliPermissionState {
 public:
  // Never an error: every refusal is kDecline.
  std::string approve(const base::ContextPtr& ctx, const Binding& b, const ApprovalRequest& req);

  // The window to ask in (the App's context); none or ended declines.
  std::function<webhost::RuntimeContextPtr()> window;
  std::function<base::Status(const base::ContextPtr&, const Binding&)> authorize;
  cliPrompt prompt = cliPermissionPrompt;
  base::Clock* clock = &base::Clock::real();

 private:
  void finishAsking(const std::string& key);

  // Guards active and pending.
  std::mutex mu_;
  bool active_ = false;
  std::map<std::string, base::TimePoint> pending_;
};

class cliConsentState {
 public:
  // An earlier answer, without asking.
  bool remembered(const std::string& digest);
  // An earlier answer, or the person's answer now.
  bool approve(const std::string& digest);

  // Whether this connection may still ask (its sign-in and lane are current).
  std::function<bool()> current;
  std::function<webhost::RuntimeContextPtr()> window;
  // The connection's context: a caller waiting for another's dialog gives up
  // when it ends.
  base::ContextPtr scope = base::background();
  cliPrompt prompt = claudeChannelPrompt;
  base::Clock* clock = &base::Clock::real();

 private:
  struct decision {
    bool done = false;
    bool approved = false;
    base::TimePoint retryAfter{};
  };
  // Guards decisions.
  std::mutex mu_;
  std::condition_variable answered_;
  std::map<std::string, decision> decisions_;
};

}  // namespace rizodiv::cli
