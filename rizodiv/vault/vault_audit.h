// The vault's append-only, hash-chained audit log ("vault-audit.jsonl"): one line
// per use, refusal, unlock and lock. Each line carries the hash of the line
// before it and its own, so a changed, removed or inserted line shows as a break.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace rizodiv::vault {

struct vaultAuditEntry {
  base::TimePoint Time{};
  std::string SecretID;
  std::string Label;
  std::string CompanyID;
  std::string ProjectID;
  std::string AgentSlug;
  std::string ConversationID;
  std::string Method;
  std::string Host;
  std::string Path;
  int64_t Status = 0;
  int64_t ReqBytes = 0;
  int64_t RespBytes = 0;
  int64_t DurationMS = 0;
  std::string Outcome;
  std::string Detail;
  std::string Prev;
  std::string Hash;
};

struct vaultChainStatus {
  bool OK = true;
  int64_t Lines = 0;
  int64_t BrokenAt = 0;
  std::string Reason;
};

struct secretHTTPRequest;

// A fresh line for a "secret.http" call at `at`: the key, the requester and the
// request's method, host, path and body length.
vaultAuditEntry newAuditEntry(base::TimePoint at, const secretHTTPRequest& req);

// The host (without port) and escaped path of a call's URL; both empty when
// the URL cannot be read. Never the query or fragment.
std::pair<std::string, std::string> auditURL(std::string_view url);

class vaultAudit {
 public:
  // The one writer of `path` in this process, opened (and its chain verified)
  // the first time; a failed open is not remembered.
  static base::Result<std::shared_ptr<vaultAudit>> forPath(const std::string& path);
  // A writer of its own for `path`, as a fresh process would open it: the whole
  // chain is verified and new lines chain onto its last good line.
  static base::Result<std::shared_ptr<vaultAudit>> open(const std::string& path);

  const std::string& path() const { return path_; }
  base::Status append(vaultAuditEntry entry);
  // Appends; a failure is logged and otherwise ignored.
  void record(const vaultAuditEntry& entry);

  explicit vaultAudit(std::string path, std::string last)
      : path_(std::move(path)), last_(std::move(last)) {}

 private:
  const std::string path_;
  // Serialises appends and guards last_.
  std::mutex mu_;
  std::string last_;
};

struct vaultAuditScan {
  std::vector<vaultAuditEntry> entries;  // newest first
  vaultChainStatus chain;
  std::string last;  // the stored hash of the last parsable line
  std::optional<base::Error> readError;
};

// Verifies a whole file read from `fd`, keeping the last `keep` entries.
vaultAuditScan scanVaultAudit(int fd, size_t keep);

struct vaultAuditRead {
  std::vector<vaultAuditEntry> entries;
  vaultChainStatus chain;
};
// The last `n` entries of the file at `path`, newest first, and the state of its
// whole chain.
vaultAuditRead readVaultAudit(const std::string& path, size_t n);

}  // namespace rizodiv::vault
