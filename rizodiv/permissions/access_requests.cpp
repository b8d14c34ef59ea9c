#include "rizodiv/permissions/access_requests.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <memory>
#include <mutex>

#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "rizodiv/app.h"
#include "rizodiv/cloud_lane.h"
#include "rizodiv/permissions/catalog.h"
#include "rizodiv/permissions/gates.h"
#include "rizodiv/permissions/grant_prompt.h"
#include "rizodiv/permissions/grant_requests.h"
#include "rizodiv/permissions/override_state.h"
#include "rizodiv/permissions/overrides.h"
#include "rizodiv/permissions/prompt_services.h"
#include "rizodiv/permissions/requester.h"

namespace rizodiv::permissions {

namespace {

constexpr int64_t kMaxAskedSeconds = 86400;
constexpr size_t kMaxQuotedKind = 40;

constexpr char kCodeBadKind[] = "bad_kind";
constexpr char kCodeReasonRequired[] = "reason_required";
constexpr char kCodeBusy[] = "busy";
constexpr char kCodeCooldown[] = "cooldown";
constexpr char kCodeInternal[] = "internal";

constexpr char kBadKindLead[] = "Unknown or not requestable kind ";
constexpr char kReasonRequired[] =
    "Say in plain words what you need this for; the owner reads it before answering.";
constexpr char kNoPrompt[] =
    "This request needs the person's permission, and this request asked not to raise a prompt.";
constexpr char kBusy[] = "The owner is answering another request right now. Try again in a minute.";
constexpr char kCooldown[] =
    "The owner was asked for this a moment ago and it was not approved. Do not ask again; tell "
    "them what you needed instead.";
constexpr char kUntracked[] = "The request was raised but cannot be tracked.";

constexpr char kHintPending[] =
    "The owner has been asked. Call device_request_access_status with this request_id to wait "
    "for the answer; do not send a new request.";
constexpr char kHintForbidden[] =
    "The owner disabled further requests for this privilege. Do not ask again.";
constexpr char kHintDenied[] =
    "The owner did not approve this. Do not ask again for the same thing; tell them what you "
    "needed and why.";
constexpr char kHintUnknown[] =
    "This app has no such request (it may predate a restart). Send a new one if you still need "
    "it.";

accessLedger* ledgerOf(App& app) { return app.access.get(); }

nlohmann::json busyReply() {
  return {{"ok", false}, {"code", kCodeBusy}, {"error", kBusy}, {"status", "busy"}};
}

nlohmann::json forbiddenReply(App& app, const std::string& id) {
  nlohmann::json reply = grantExtra(app, false, id);
  reply["ok"] = false;
  reply["status"] = kAccessDenied;
  return reply;
}

nlohmann::json approvedReply(const std::string& kind) {
  return {{"ok", true}, {"status", kAccessApproved}, {"kind", kind}, {"request_id", ""}};
}

}  // namespace

std::optional<std::string> resolveAccessKind(std::string_view text) {
  std::string word(base::trimSpace(text));
  for (char& c : word) c = base::asciiLower(c);
  if (std::string alias = aliasKind(word); !alias.empty()) return alias;
  if (word == kKindAll || word.starts_with(kKindPrefixApp)) return std::nullopt;
  if (isCatalogKind(word)) return word;
  return std::nullopt;
}

std::vector<std::string> accessKindNames() {
  std::vector<std::string> names;
  for (const auto& meta : overrideCatalog()) {
    if (meta.Kind != kKindAll) names.push_back(meta.Kind);
  }
  std::sort(names.begin(), names.end());
  return names;
}

base::Duration accessWait(const nlohmann::json& cmd) {
  int64_t seconds = std::clamp<int64_t>(base::jsonTruncatedInt64(cmd, "wait_s").value_or(0), 0,
                                        kMaxAccessWaitSeconds);
  return std::chrono::seconds(seconds);
}

std::string plural(int64_t count, std::string_view unit) {
  if (count == 1) return "1 " + std::string(unit);
  return std::to_string(count) + " " + std::string(unit) + "s";
}

std::string humanSeconds(int64_t seconds) {
  if (seconds % 3600 == 0) return plural(seconds / 3600, "hour");
  if (seconds % 60 != 0) return plural(seconds, "second");
  return plural(seconds / 60, "minute");
}

std::optional<int64_t> grantExpiry(App& app, const std::string& kind) {
  if (askedEachTime(kind)) return std::nullopt;
  auto overrides = overridesOf(app);
  if (!overrides) return std::nullopt;
  return strictKind(kind) ? overrides->expiryStrict(kind) : overrides->expiry(kind);
}

nlohmann::json accessResult(App& app, const accessEntry& entry) {
  nlohmann::json out = {
      {"ok", true}, {"request_id", entry.id}, {"status", entry.status}, {"kind", entry.kind}};
  if (entry.status == kAccessPending) {
    if (entry.expiresAt != base::TimePoint{}) {
      auto left =
          std::chrono::duration_cast<std::chrono::seconds>(entry.expiresAt - app.clock->now());
      out["expires_in_s"] = std::max<int64_t>(0, left.count());
    } else {
      out["persistent"] = true;
    }
    out["hint"] = kHintPending;
  } else if (entry.status == kAccessApproved) {
    if (auto expiry = grantExpiry(app, entry.kind)) out["expires_at"] = *expiry;
  } else {
    out["final"] = true;
    if (entry.remembered) {
      out["code"] = kCodeRequestForbidden;
      out["kind"] = entry.privilegeKind;
      out["hint"] = kHintForbidden;
    } else {
      out["hint"] = kHintDenied;
    }
  }
  return out;
}

nlohmann::json handleRequestAccess(App& app, const nlohmann::json& cmd) {
  const std::string given = base::jsonString(cmd, "kind");
  std::optional<std::string> resolved = resolveAccessKind(given);
  if (!resolved) {
    return {{"ok", false},
            {"code", kCodeBadKind},
            {"error", kBadKindLead +
                          ("\"" + std::string(base::cutRunes(given, kMaxQuotedKind)) + "\"") + "."},
            {"kinds", accessKindNames()}};
  }
  const std::string kind = *resolved;

  const std::string reason(base::trimSpace(base::jsonString(cmd, "reason")));
  if (reason.empty()) {
    return {{"ok", false}, {"code", kCodeReasonRequired}, {"error", kReasonRequired}};
  }

  grantRequester who = requesterFromCmd(cmd);
  if (who.Label().empty()) {
    grantRequester named;
    named.Name = agentLabelFor(app, cmd);
    who = named;
  }

  if (grantActive(app, kind)) {
    nlohmann::json reply = approvedReply(kind);
    if (auto expiry = grantExpiry(app, kind)) reply["expires_at"] = *expiry;
    return reply;
  }

  if (!fromLocalLane(cmd) && who.blocksPrivilege(kind)) {
    return forbiddenReply(app, kPolicyMarkPrefix + kind);
  }

  if (noPromptRequested(cmd)) {
    return {{"ok", false}, {"code", kCodeNoPrompt}, {"error", kNoPrompt}, {"prompted", false}};
  }

  auto state = app.ensureGrants();
  auto throttle = browserThrottle(app);
  std::string pendingID;
  std::string pendingKind;
  bool cooling = false;
  {
    std::lock_guard lock(state->mu);
    if (state->pending) {
      pendingID = state->pending->id;
      pendingKind = state->pending->kind;
    } else {
      cooling = grantCoolingDown(app, *state, *throttle, kind);
    }
  }
  if (!pendingID.empty()) {
    accessLedger* ledger = ledgerOf(app);
    if (pendingKind == kind && ledger) {
      if (auto entry = ledger->get(pendingID)) return accessResult(app, *entry);
    }
    return busyReply();
  }
  if (cooling) {
    return {{"ok", false},
            {"code", kCodeCooldown},
            {"error", kCooldown},
            {"status", kAccessDenied},
            {"final", true}};
  }

  std::string detail = reason;
  if (auto seconds = base::jsonTruncatedInt64(cmd, "seconds"); seconds && *seconds >= 1) {
    detail += " (asks for " + humanSeconds(std::min(*seconds, kMaxAskedSeconds)) + ")";
  }
  grantOutcome outcome =
      requestGrantPrompt(app, kind, {}, detail, accessWait(cmd), who, &cmd, std::nullopt);
  if (outcome.approved && !outcome.prompted) return approvedReply(kind);
  if (!outcome.approved && !outcome.prompted && outcome.id.starts_with(kPolicyMarkPrefix)) {
    return forbiddenReply(app, outcome.id);
  }
  if (outcome.prompted) {
    accessLedger* ledger = ledgerOf(app);
    if (auto entry = ledger ? ledger->get(outcome.id) : std::nullopt) {
      return accessResult(app, *entry);
    }
    return {{"ok", false}, {"code", kCodeInternal}, {"error", kUntracked}};
  }
  return busyReply();
}

nlohmann::json handleRequestAccessStatus(App& app, const nlohmann::json& cmd) {
  const std::string id = base::jsonString(cmd, "request_id");
  accessLedger* ledger = ledgerOf(app);
  std::optional<accessEntry> entry = ledger ? ledger->get(id) : std::nullopt;
  if (entry && entry->status == kAccessPending) {
    base::Duration wait = accessWait(cmd);
    if (wait > base::Duration::zero()) {
      entry->done->waitFor(*app.clock, wait);
      entry = ledger->get(id);
    }
  }
  if (entry) return accessResult(app, *entry);
  return {{"ok", true}, {"status", "unknown"}, {"request_id", id}, {"hint", kHintUnknown}};
}

}  // namespace rizodiv::permissions
