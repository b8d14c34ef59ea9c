// The loopback redirect target of a Claude authorization that a portal frame
// runs in the person's browser: one listener on a free loopback port accepts the
// one "/callback" that carries the state the frame armed it with, and hands
// {code, state} or the refusal back. It never talks to Claude or the service.
//
// One authorization is current per process: a newer one cancels the older, and
// a finished one stays current (its result readable) until the next begins.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "base/error.h"

namespace rizodiv {
class App;
}

namespace rizodiv::account {

inline constexpr char kClaudeOAuthCancelled[] = "the Claude authorization was cancelled";
inline constexpr char kClaudeOAuthNotCurrent[] = "this Claude authorization is no longer current";
inline constexpr std::chrono::minutes kClaudeOAuthTimeLimit{10};

// {"code", "state"}, {"error": the provider's text} or {"error": "timeout"}.
using claudeOAuthResult = std::map<std::string, std::string>;

class claudeOAuthListener {
 public:
  virtual ~claudeOAuthListener() = default;
  virtual int port() const = 0;
  // Whether the IPv6 loopback listener opened as well.
  virtual bool onIPv6() const = 0;
  // Sets (or replaces) the state a callback must carry.
  virtual base::Status arm(const std::string& state) = 0;
  // Blocks until finished; the cancelled error when cancelled or replaced.
  virtual base::Result<claudeOAuthResult> wait() = 0;
  // Only the first finish counts; true for that one. Ends the listener.
  virtual bool finish(const claudeOAuthResult& result, bool cancelled) = 0;
};

// Opens the listener, makes it current (cancelling the previous one) and finishes
// it with "timeout" once `limit` passes. `lang` picks the answer page's language;
// `raise` brings the window forward when the code arrives.
base::Result<std::shared_ptr<claudeOAuthListener>> startClaudeOAuth(const std::string& lang,
                                                                    std::chrono::milliseconds limit,
                                                                    std::function<void()> raise);
// The current authorization when its port is `port`, else null.
std::shared_ptr<claudeOAuthListener> currentClaudeOAuth(int port);

// The page's methods.
base::Result<int> ClaudeOAuthListen(App& app, const std::string& lang);
base::Status ClaudeOAuthArm(int port, const std::string& state);
base::Result<claudeOAuthResult> ClaudeOAuthWait(int port);
void ClaudeOAuthCancel(int port);

}  // namespace rizodiv::account
