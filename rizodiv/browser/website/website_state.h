// The state of the agent's website session (bound session id, the last
// observation, prepared steps, the secret values a person typed, the pointer
// trail), the protection marker in the agent profile, receipts, and the cleaning
// of every runner reply before it reaches the agent.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "rizodiv/browser/website/website_seal.h"

namespace rizodiv::browser::website {

using Json = nlohmann::json;

inline constexpr char kMarkerFile[] = "website-protected-v1.json";
inline constexpr size_t kPointerTrail = 32;
inline constexpr size_t kPreparationCap = 256;

struct websitePreparation {
  std::string ID;
  std::string InteractionID;
  std::string SessionID;
  std::string DocumentID;
  std::string Revision;
  std::string Origin;
  std::string TargetID;
  int64_t WorldID = 0;
  base::TimePoint Expires{};
  PrivateKey Key;
  std::map<std::string, bool> FieldIDs;
  std::string ActionID;
  std::string Grant;
  std::string Account;
  bool Claimed = false;
  std::optional<Json> Receipt;
};

struct websitePointer {
  int64_t Seq = 0;
  double X = 0, Y = 0;
  std::string Kind;
};

// Every access happens under the controller's website lock.
struct websiteState {
  int64_t ViewportWidth = 0, ViewportHeight = 0;
  std::string ViewportTarget;
  std::string ViewerLease;
  base::TimePoint ViewerUntil{};
  std::string SessionID;
  std::optional<Json> Observation;
  std::map<std::string, std::shared_ptr<websitePreparation>> Preparations;
  std::vector<std::string> Secrets;
  std::vector<websitePointer> Pointer;
  int64_t PointerSeq = 0;

  ~websiteState();
  // Takes the valid "fill"/"press" points of a runner's "pointer" list.
  void recordPointer(const Json& points);
  // Claims every unclaimed preparation with the receipt ("failed", `code`).
  void failPreparations(const std::string& code);
  // Some preparation is neither claimed nor expired at `now`.
  bool hasLivePreparation(base::TimePoint now) const;
  // Overwrites every secret value with zeros and empties the list.
  void wipeSecrets();
  // The preparations of a session that has ended: claimed ones go, so the table
  // makes room for the next session's steps.
  void dropClaimedPreparations();
};

// Makes the receipt with a fresh id, stores it in `prep` and answers it.
Json websiteReceipt(websitePreparation& prep, const std::string& status, const std::string& code);

// The marker in `profileDir`.
std::string websiteMarkerPath(const std::string& profileDir);
// True when the marker exists or its presence cannot be told.
bool websiteProtected(const std::string& markerPath);
// Adds `targetID` to the marker, made when absent.
base::Status websiteMarkProtected(const std::string& markerPath, const std::string& targetID);
// The marker's target ids ("target_id" folded in); fails when it cannot be read
// or is not a marker record.
base::Result<std::vector<std::string>> websiteMarkerTargets(const std::string& markerPath);

// The secret list as redaction texts: each secret and its white-space-collapsed
// form, once each, longest first.
std::vector<std::string> websiteSecretVariants(const std::vector<std::string>& secrets);
// A deep copy of a runner reply with every secret variant replaced by "[redacted]".
Json websiteSanitize(const Json& reply, const std::vector<std::string>& secrets);
// The requested expiry: milliseconds since the epoch or an RFC 3339 text, after
// `now` and at most 300 s ahead; else "invalid_expiry".
base::Result<base::TimePoint> websiteExpiry(const Json& value, base::TimePoint now);

}  // namespace rizodiv::browser::website
