// What the lanes and the page ask of the credential vault: the running vault,
// the "secret.http" command, deletions ordered by the service, and the service
// origin a key is bound to.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace base {
class Context;
}

namespace rizodiv::permissions {
struct grantRequester;
}

namespace rizodiv {
class App;
class wsWriter;
}  // namespace rizodiv

namespace rizodiv::vault {

class vault;
struct vaultAuditEntry;
struct vaultRecord;
struct secretHTTPRequest;

inline constexpr char kActionSecretHTTP[] = "secret.http";
inline constexpr char kCodeLaneRefused[] = "lane_refused";
inline constexpr char kMsgLaneRefused[] =
    "keys held on this computer are used only for the Nimbrook cloud";
inline constexpr char kCodeVaultUnavailable[] = "vault_unavailable";
inline constexpr char kMsgVaultUnavailable[] = "this computer holds no keys";

// The running vault; none while the vault is off.
std::shared_ptr<vault> currentVault(App& app);

// Whether the cloud lane's hello offers the vault: only while it runs and can
// serve "secret.http".
bool vaultAnnounced(App& app);

// Queues encoded answers, in order, on the lane the command came on, without
// blocking. `last` is set on the batch that ends the command's answers (its
// "fs.result" or a stream's "secret.http.end"): the command's slot is freed as
// that batch is queued, so a stream holds its slot until its end, not only
// until its first chunk.
using laneSend = std::function<void(std::vector<std::string> messages, bool last)>;

// Runs one "secret.http" command that arrived on `writer`'s lane and answers
// through `send` (answers are dropped without one). Writes the command's
// activity entry.
void handleSecretHTTP(App& app, const std::shared_ptr<wsWriter>& writer, const nlohmann::json& cmd,
                      const laneSend& send);

// Serves `req`, already parsed and checked, of the command `id` and answers
// through `send` as the lane carries the answers: each encoded with the id, a
// stream's data chunks in the batches the vault gives them in, each chunk
// after waiting for room on `writer`'s queue when there is a writer. Returns
// the closed audit entry.
vaultAuditEntry relaySecretHTTP(vault& v, const base::Context* ctx, wsWriter* writer,
                                const laneSend& send, const secretHTTPRequest& req,
                                const std::string& id);

// The lane text of one answer of the call `id`: `answer` with its "id" added.
base::Result<std::string> encodeSecretHTTPAnswer(nlohmann::json answer, const std::string& id);
// The same text for a stream's data chunk {"type":"secret.http.chunk","seq":seq,
// "data_b64":base64 of data}, written straight into one text of its final size.
std::string encodeSecretHTTPChunk(int64_t seq, std::string_view data, const std::string& id);

// Asks the person at this computer to allow one use of `rec` at `host` through
// the "vault_use" prompt (45 s); (approved, prompted).
std::pair<bool, bool> askVaultConsent(App& app, const vaultRecord& rec,
                                      const permissions::grantRequester& who, const std::string& host);

// Handles the service's "vault.delete" message {"secret_id"}; run on a task of
// its own.
void onVaultDelete(App& app, const nlohmann::json& msg);

// The origin a service URL (http, https, ws or wss) stands for: scheme, host and
// an explicit port, with ws and wss as http and https; empty for another scheme
// or a URL without a host.
std::string vaultServerOrigin(std::string_view server);

}  // namespace rizodiv::vault
