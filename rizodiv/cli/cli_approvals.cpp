#include "rizodiv/cli/cli_approvals.h"

#include "base/go_format.h"
#include "base/hash.h"
#include "internal/cliagents/contracts.h"
#include "rizodiv/cli/cli_lane.h"

namespace rizodiv::cli {
namespace {

using namespace std::chrono_literals;

constexpr size_t kMaxPendingApprovals = 512;
constexpr auto kAskingHold = 600s;
constexpr auto kAnsweredHold = 2s;
constexpr auto kDeclineStands = 30s;

base::Result<bool> ask(const webhost::RuntimeContextPtr& window, const std::string& title,
                       const std::string& message, const std::string& yes,
                       const std::string& no) {
  if (!window || !window->frontend) return base::fail("cannot ask: no window on this computer");
  auto answer = window->frontend->messageDialog({.type = "question",
                                                 .title = title,
                                                 .message = message,
                                                 .defaultButton = no,
                                                 .okLabel = yes,
                                                 .cancelLabel = no});
  if (!answer) return base::fail(answer.error());
  return *answer == yes;
}

bool windowLive(const webhost::RuntimeContextPtr& w) { return w && w->ctx && !w->ctx->done(); }

bool isHexDigest(const std::string& d) {
  if (d.size() != 64) return false;
  for (char c : d)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

base::Result<bool> cliPermissionPrompt(const webhost::RuntimeContextPtr& window,
                                       const std::string& message) {
  return ask(window, "Nimbrook Rizodiv — CLI permission", message, "Allow once", "Decline");
}

base::Result<bool> claudeChannelPrompt(const webhost::RuntimeContextPtr& window,
                                       const std::string& message) {
  return ask(window, "Nimbrook Rizodiv — Claude channel", message, "Allow channel", "Cancel");
}

std::string cliPermissionState::approve(const base::ContextPtr& ctx, const Binding& b,
                                        const ApprovalRequest& req) {
  auto allowed = [&] { return !(ctx && ctx->done()) && (!authorize || authorize(ctx, b)); };
  if (!allowed()) return kDecline;
  if (req.SessionID.empty() || req.TurnID.empty() ||
      (req.Kind != cliagents::codexrpc::kCommandApproval &&
       req.Kind != cliagents::codexrpc::kFileChangeApproval))
    return kDecline;
  const std::string key =
      cliDigest(base::goQuote(req.SessionID) + "/" + base::goQuote(req.ThreadID) + "/" +
                base::goQuote(req.TurnID) + "/" + base::goQuote(req.Kind) + "/" +
                base::goQuote(req.Description));
  {
    std::lock_guard lock(mu_);
    if (active_) return kDecline;
    const auto now = clock->now();
    std::erase_if(pending_, [&](const auto& e) { return e.second <= now; });
    if (pending_.size() >= kMaxPendingApprovals) return kDecline;
    if (auto it = pending_.find(key); it != pending_.end() && it->second > now) return kDecline;
    active_ = true;
    pending_[key] = now + kAskingHold;
  }
  auto w = window ? window() : nullptr;
  if (!windowLive(w)) {
    finishAsking(key);
    return kDecline;
  }
  const std::string message =
      "Allow this CLI action once for agent " + b.AgentSlug + "?\n\n" + req.Kind + "\n" +
      req.Description +
      "\n\nThis grants only this native CLI request; it does not change your shell, workspace or "
      "future permission settings.";
  auto yes = prompt(w, message);
  const bool ok = yes && *yes && allowed();
  finishAsking(key);
  return ok ? kAllowOnce : kDecline;
}

void cliPermissionState::finishAsking(const std::string& key) {
  std::lock_guard lock(mu_);
  active_ = false;
  const auto now = clock->now();
  pending_[key] = now + kAnsweredHold;
  if (pending_.size() > kMaxPendingApprovals)
    std::erase_if(pending_, [&](const auto& e) { return e.second <= now; });
}

bool cliConsentState::remembered(const std::string& digest) {
  if (!current || !current()) return false;
  std::lock_guard lock(mu_);
  auto it = decisions_.find(digest);
  return it != decisions_.end() && it->second.done && it->second.approved;
}

bool cliConsentState::approve(const std::string& digest) {
  while (true) {
    if (!isHexDigest(digest) || !current || !current()) return false;
    {
      std::unique_lock lock(mu_);
      auto it = decisions_.find(digest);
      if (it != decisions_.end() && !it->second.done) {
        // Another start is asking; its answer is ours too.
        while (!decisions_[digest].done && !scope->done())
          answered_.wait_for(lock, 100ms);
        if (scope->done()) return false;
        continue;
      }
      if (it != decisions_.end() &&
          (it->second.approved || clock->now() < it->second.retryAfter)) {
        bool approved = it->second.approved;
        lock.unlock();
        return approved && current();
      }
      decisions_[digest] = decision{};
    }
    auto w = window ? window() : nullptr;
    const std::string message =
        "Allow Nimbrook Roundhouse to deliver project messages to this Claude terminal and show "
        "its replies in Nimbrook chat?\n\nClaude's native tool and shell permissions still apply "
        "and are not waived. Claude may ask for its own channel consent in the terminal.\n\n"
        "Reviewed package SHA-256: " +
        digest;
    auto yes = windowLive(w) ? prompt(w, message) : base::Result<bool>(false);
    const bool result = yes && *yes && current();
    {
      std::lock_guard lock(mu_);
      decisions_[digest] = decision{true, result, clock->now() + kDeclineStands};
    }
    answered_.notify_all();
    return result;
  }
}

}  // namespace rizodiv::cli
