// The upstream half of "secret.http": one authorized call made over HTTPS to a
// public internet address with the key placed in it, and its answer relayed
// (whole or streamed) with every form of the key replaced.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "rizodiv/vault/vault_audit.h"
#include "rizodiv/vault/vault_dial.h"
#include "rizodiv/vault/vault_index.h"
#include "rizodiv/vault/vault_request.h"
#include "rizodiv/vault/vault_scrubber.h"

namespace rizodiv::vault {

class vault;

// Queues one answer on the lane; the caller adds the command's "id".
using vaultReply = std::function<void(nlohmann::json answer)>;
// Waits until the lane can take more; false once it is gone.
using vaultRoom = std::function<bool()>;
// One data chunk of a streamed answer: its "seq" and the bytes its "data_b64"
// carries.
struct vaultChunk {
  int64_t seq = 0;
  std::string data;
};
// Queues data chunks of a streamed answer, in order, for a caller that writes
// the chunks' texts itself (the bulk of a stream, so its encoding is worth a
// direct road). The chunks made of what the upstream had sent by then come
// together, up to kChunkBatchBytes of data, so the lane is woken once for
// them; a chunk never waits for the upstream's next bytes.
using vaultChunkReply = std::function<void(std::span<const vaultChunk> chunks)>;

// How the client reaches upstreams. The program keeps the defaults; tests that
// call a loopback upstream widen the judge, trust their own authority and map
// the key's host onto their server.
struct vaultUpstreamSeam {
  addressJudge judge = vaultPublicIP;
  std::string caFile;                   // empty: the system's roots
  std::vector<std::string> connectTo;   // "host:port:addr:port" entries
};

inline constexpr size_t kMaxWholeAnswer = size_t{8} << 20;
inline constexpr size_t kMaxStreamAnswer = size_t{32} << 20;
// A batch of chunks for the chunk reply closes once its data reaches this:
// the chunks' texts are then about what the lane's socket sends in one write.
inline constexpr size_t kChunkBatchBytes = size_t{192} << 10;

// Runs the call of an already parsed request on `v` and sends every answer
// through `reply`, a stream's data chunks through `chunk` when it is set;
// returns the closed audit entry (already recorded).
vaultAuditEntry serveSecretHTTP(vault& v, const base::Context* ctx, const vaultReply& reply,
                                const vaultRoom& room, const secretHTTPRequest& req,
                                const vaultChunkReply& chunk = nullptr);

// The key placed in the request's headers or URL by the record's scheme.
std::optional<vaultRefusal> placeKey(std::string& url, std::map<std::string, std::string>& headers,
                                     const std::string& key, const vaultRecord& rec);
vaultScrubber keyScrubber(const std::string& key, const vaultRecord& rec);
vaultRefusal upstreamRefusal(const vaultScrubber& scrubber, const std::string& errorText);
// "content-type" → "Content-Type".
std::string vaultCanonicalHeader(std::string_view name);

}  // namespace rizodiv::vault
