#include "rizodiv/vault/vault_audit.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "base/go_format.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/log.h"
#include "base/private_file.h"
#include "base/time_format.h"
#include "base/utf8.h"
#include "internal/deployment/url.h"
#include "rizodiv/vault/vault_request.h"

namespace rizodiv::vault {
namespace {

using ojson = nlohmann::ordered_json;

constexpr size_t kMaxLine = 1 << 20;
// Each text of a line is cut to this many bytes, so that no request, however
// long its URL or method, writes a line the verifier cannot read back.
constexpr size_t kMaxFieldBytes = 2048;
constexpr std::string_view kHashTail = "\"hash\":\"\"}";

std::string capped(const std::string& s) {
  return std::string(base::cutBytesAtBoundary(s, kMaxFieldBytes));
}

ojson entryJson(const vaultAuditEntry& e) {
  ojson o;
  o["ts"] = base::formatRfc3339Nano(e.Time, /*utc=*/true);
  o["secret_id"] = e.SecretID;
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) o[key] = v;
  };
  auto number = [&](const char* key, int64_t v) {
    if (v != 0) o[key] = v;
  };
  text("label", e.Label);
  text("company_id", e.CompanyID);
  text("project_id", e.ProjectID);
  text("agent_slug", e.AgentSlug);
  text("conversation_id", e.ConversationID);
  text("method", e.Method);
  text("host", e.Host);
  text("path", e.Path);
  number("status", e.Status);
  number("req_bytes", e.ReqBytes);
  number("resp_bytes", e.RespBytes);
  number("duration_ms", e.DurationMS);
  o["outcome"] = e.Outcome;
  text("detail", e.Detail);
  o["prev"] = e.Prev;
  o["hash"] = e.Hash;
  return o;
}

std::optional<vaultAuditEntry> entryFromJson(const nlohmann::json& o) {
  if (!o.is_object()) return std::nullopt;
  vaultAuditEntry e;
  std::string ts;
  bool ok = base::readJsonString(o, "ts", ts) && base::readJsonString(o, "secret_id", e.SecretID) &&
            base::readJsonString(o, "label", e.Label) &&
            base::readJsonString(o, "company_id", e.CompanyID) &&
            base::readJsonString(o, "project_id", e.ProjectID) &&
            base::readJsonString(o, "agent_slug", e.AgentSlug) &&
            base::readJsonString(o, "conversation_id", e.ConversationID) &&
            base::readJsonString(o, "method", e.Method) && base::readJsonString(o, "host", e.Host) &&
            base::readJsonString(o, "path", e.Path) && base::readJsonInt64(o, "status", e.Status) &&
            base::readJsonInt64(o, "req_bytes", e.ReqBytes) &&
            base::readJsonInt64(o, "resp_bytes", e.RespBytes) &&
            base::readJsonInt64(o, "duration_ms", e.DurationMS) &&
            base::readJsonString(o, "outcome", e.Outcome) &&
            base::readJsonString(o, "detail", e.Detail) && base::readJsonString(o, "prev", e.Prev) &&
            base::readJsonString(o, "hash", e.Hash);
  if (!ok) return std::nullopt;
  if (o.contains("ts")) {
    auto t = base::parseRfc3339(ts);
    if (!t) return std::nullopt;
    e.Time = *t;
  }
  return e;
}

bool isHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// The entry of a line whose hash field is well formed and whose JSON reads.
std::optional<vaultAuditEntry> parseLine(std::string_view line) {
  const size_t n = line.size();
  if (n <= 73 || !line.ends_with("\"}")) return std::nullopt;
  if (line.substr(n - 74, 7) != "\"hash\":" || line[n - 67] != '"') return std::nullopt;
  if (!isHex(line.substr(n - 66, 64))) return std::nullopt;
  auto parsed = base::parseJson(line);
  if (!parsed) return std::nullopt;
  return entryFromJson(*parsed);
}

bool hashMatches(std::string_view line) {
  std::string body(line.substr(0, line.size() - 67));
  body += "\"\"}";
  return base::hexLower(base::sha256(body)) == line.substr(line.size() - 66, 64);
}

std::mutex gWritersMu;
std::map<std::string, std::shared_ptr<vaultAudit>>& writers() {
  static auto* m = new std::map<std::string, std::shared_ptr<vaultAudit>>();
  return *m;
}

}  // namespace

base::Result<std::shared_ptr<vaultAudit>> vaultAudit::open(const std::string& path) {
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::make_shared<vaultAudit>(path, "");
    return base::fail(base::Error::fromErrno("open " + path, errno));
  }
  auto scan = scanVaultAudit(fd.get(), 0);
  if (scan.readError) return base::fail(base::errorf("vault audit %s: %w", path, *scan.readError));
  if (!scan.chain.OK) {
    base::logf("vault audit: %s does not verify (%s at line %d of %d); new lines continue after it",
               path, scan.chain.Reason, scan.chain.BrokenAt, scan.chain.Lines);
  }
  return std::make_shared<vaultAudit>(path, scan.last);
}

std::pair<std::string, std::string> auditURL(std::string_view url) {
  auto parsed = deployment::parseURL(url);
  if (!parsed) return {};
  return {parsed->hostname, parsed->escapedPath()};
}

vaultAuditEntry newAuditEntry(base::TimePoint at, const secretHTTPRequest& req) {
  vaultAuditEntry e;
  e.Time = at;
  e.SecretID = req.secretID;
  e.CompanyID = req.requester.companyID;
  e.ProjectID = req.requester.projectID;
  e.AgentSlug = req.requester.agentSlug;
  e.ConversationID = req.requester.conversationID;
  e.Method = req.method;
  std::tie(e.Host, e.Path) = auditURL(req.url);
  e.ReqBytes = static_cast<int64_t>(req.body.size());
  return e;
}

base::Result<std::shared_ptr<vaultAudit>> vaultAudit::forPath(const std::string& path) {
  std::lock_guard lock(gWritersMu);
  auto& m = writers();
  if (auto it = m.find(path); it != m.end()) return it->second;
  auto opened = open(path);
  if (!opened) return opened;
  m[path] = *opened;
  return opened;
}

base::Status vaultAudit::append(vaultAuditEntry e) {
  std::lock_guard lock(mu_);
  for (std::string* s : {&e.SecretID, &e.Label, &e.CompanyID, &e.ProjectID, &e.AgentSlug,
                         &e.ConversationID, &e.Method, &e.Host, &e.Path, &e.Outcome, &e.Detail}) {
    *s = capped(*s);
  }
  e.Prev = last_;
  e.Hash.clear();
  auto encoded = base::dumpJson(entryJson(e));
  if (!encoded || !encoded->ends_with(kHashTail)) {
    return base::fail("vault audit: hash is not the last field");
  }
  const std::string hash = base::hexLower(base::sha256(*encoded));
  std::string line = encoded->substr(0, encoded->size() - 3) + "\"" + hash + "\"}\n";

  auto failed = [&](base::Error err) {
    return base::fail(base::errorf("vault audit %s: %w", path_, err));
  };
  const std::string dir = std::filesystem::path(path_).parent_path().string();
  if (!dir.empty()) {
    if (auto made = base::ensurePrivateDir(dir); !made) return failed(made.error());
  }
  base::UniqueFd fd(::open(path_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!fd.valid()) return failed(base::Error::fromErrno("open " + path_, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return failed(base::Error::fromErrno("stat " + path_, errno));
  if (st.st_size > 0) {
    char lastByte = 0;
    if (::pread(fd.get(), &lastByte, 1, st.st_size - 1) != 1) {
      // The file is open for writing only; read its last byte through a second handle.
      base::UniqueFd rd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC));
      if (!rd.valid() || ::pread(rd.get(), &lastByte, 1, st.st_size - 1) != 1) {
        return failed(base::Error::fromErrno("read " + path_, errno));
      }
    }
    // A torn last line stays a line of its own.
    if (lastByte != '\n') line.insert(0, "\n");
  }
  if (!base::writeAll(fd.get(), line)) {
    return failed(base::Error::fromErrno("write " + path_, errno));
  }
  last_ = hash;
  if (::fsync(fd.get()) != 0) return failed(base::Error::fromErrno("sync " + path_, errno));
  if (::close(fd.release()) != 0) return failed(base::Error::fromErrno("close " + path_, errno));
  return {};
}

void vaultAudit::record(const vaultAuditEntry& entry) {
  if (auto r = append(entry); !r) {
    base::logf("vault audit: %s %s not recorded: %v", entry.SecretID, entry.Outcome, r.error());
  }
}

vaultAuditScan scanVaultAudit(int fd, size_t keep) {
  vaultAuditScan out;
  std::deque<vaultAuditEntry> ring;
  auto brk = [&](const char* reason) {
    if (!out.chain.OK) return;
    out.chain.OK = false;
    out.chain.BrokenAt = out.chain.Lines;
    out.chain.Reason = reason;
  };
  std::string prev;
  std::string buf;
  size_t pos = 0;
  bool eof = false;
  auto fill = [&] {
    char tmp[64 * 1024];
    while (true) {
      ssize_t r = ::read(fd, tmp, sizeof tmp);
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) {
        out.readError = base::Error::fromErrno("read", errno);
      } else if (r == 0) {
        eof = true;
      } else {
        buf.append(tmp, static_cast<size_t>(r));
      }
      return;
    }
  };
  while (true) {
    size_t nl;
    while ((nl = buf.find('\n', pos)) == std::string::npos && !eof && !out.readError &&
           buf.size() - pos <= kMaxLine + 1) {
      fill();
    }
    if (nl == std::string::npos && pos >= buf.size() && eof) break;
    const size_t end = nl == std::string::npos ? buf.size() : nl;
    std::string_view l(buf.data() + pos, end - pos);
    if (l.ends_with('\r')) l.remove_suffix(1);
    ++out.chain.Lines;
    // A read error or a line past the limit stops reading; it counts as a line.
    if (out.readError || l.size() > kMaxLine || (nl == std::string::npos && !eof)) {
      brk("unparsable");
      if (!out.readError) out.readError = base::Error("bufio.Scanner: token too long");
      break;
    }
    if (auto e = parseLine(l)) {
      if (!hashMatches(l) || e->Prev != prev) brk("hash_mismatch");
      prev = e->Hash;
      if (keep > 0) {
        ring.push_back(std::move(*e));
        if (ring.size() > keep) ring.pop_front();
      }
    } else {
      brk("unparsable");
    }
    pos = nl == std::string::npos ? buf.size() : nl + 1;
    if (pos >= (1u << 20)) {
      buf.erase(0, pos);
      pos = 0;
    }
  }
  out.entries.assign(ring.rbegin(), ring.rend());
  out.last = prev;
  return out;
}

vaultAuditRead readVaultAudit(const std::string& path, size_t n) {
  vaultAuditRead out;
  base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return out;
    base::logf("vault audit: cannot read %s: %v", path, base::Error::fromErrno("open " + path, errno));
    out.chain = {false, 0, 0, "unreadable"};
    return out;
  }
  auto scan = scanVaultAudit(fd.get(), n);
  if (scan.readError) {
    base::logf("vault audit: reading %s stopped at line %d: %v", path, scan.chain.Lines,
               *scan.readError);
  }
  out.entries = std::move(scan.entries);
  out.chain = scan.chain;
  return out;
}

}  // namespace rizodiv::vault
