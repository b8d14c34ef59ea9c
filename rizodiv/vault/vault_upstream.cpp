#include "rizodiv/vault/vault_upstream.h"

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <sys/socket.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include "base/base64.h"
#include "base/curl_dial.h"
#include "base/json.h"
#include "base/socket_owner.h"
#include "base/strings.h"
#include "rizodiv/build_info.h"
#include "rizodiv/credentials.h"
#include "rizodiv/i18n.h"
#include "rizodiv/vault/vault.h"
#include "rizodiv/vault/vault_hosts.h"
#include "rizodiv/vault/vault_index.h"
#include "rizodiv/vault/vault_store.h"

namespace rizodiv::vault {
namespace {

const std::set<std::string>& droppedRequestHeaders() {
  static const auto* names = new std::set<std::string>{
      "Connection", "Keep-Alive", "Proxy-Authorization", "Proxy-Connection", "Te", "Trailer",
      "Transfer-Encoding", "Upgrade", "Host", "Content-Length", "Accept-Encoding", "Range", "If-Range"};
  return *names;
}

const std::set<std::string>& droppedAnswerHeaders() {
  static const auto* names = new std::set<std::string>{
      "Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Connection", "Te", "Trailer",
      "Transfer-Encoding", "Upgrade", "Content-Encoding", "Content-Length", "Set-Cookie"};
  return *names;
}

std::pair<std::string, std::string> splitScheme(const std::string& scheme) {
  const size_t colon = scheme.find(':');
  if (colon == std::string::npos || colon == 0) return {scheme, ""};
  return {scheme.substr(0, colon), scheme.substr(colon + 1)};
}

std::string queryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // One allocation: a growing copy of the key would leave its old buffers behind.
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

void wipe(std::string& s) {
  zero(s);
  s.clear();
}

// The headers of a request once the key is placed in them.
struct headersWiper {
  std::map<std::string, std::string>& headers;
  ~headersWiper() {
    for (auto& [name, value] : headers) zero(value);
  }
};

// One call's transfer state, shared with libcurl's callbacks.
struct upstreamCall {
  const secretHTTPRequest* req = nullptr;
  const vaultScrubber* scrubber = nullptr;
  const vaultReply* reply = nullptr;
  const vaultChunkReply* chunkReply = nullptr;
  const vaultRoom* room = nullptr;
  const base::Context* ctx = nullptr;
  std::atomic<bool> headersWritten{false};
  // Every connection attempt: the address actually dialled is judged, and one
  // of this computer's reached only when its listener is the person's.
  base::CurlDial dial;

  long status = 0;
  std::map<std::string, std::vector<std::string>> headers;
  bool headersDone = false;
  int headerCount = 0;

  bool gzip = false;
  bool zOpen = false;
  z_stream z{};
  bool zEnded = false;

  // Set when a callback ended the transfer: the refusal to answer, or a quiet end.
  std::optional<vaultRefusal> refusal;
  bool laneGone = false;

  std::string body;                 // whole answer
  std::unique_ptr<vaultStreamScrubber> stream;
  int64_t seq = 1;
  // Chunks made for the chunk reply and not yet given to it, and their bytes.
  std::vector<vaultChunk> held;
  size_t heldBytes = 0;
  size_t upstreamBytes = 0;
  std::string window;

  ~upstreamCall() {
    if (zOpen) inflateEnd(&z);
    // The answer before scrubbing may echo the key.
    wipe(body);
    for (auto& [name, values] : headers) {
      for (auto& v : values) zero(v);
    }
  }

  // Relayed headers checked and, for a stream, its first chunk sent. False ends the call.
  bool beginAnswer() {
    headersDone = true;
    std::string encoding = base::asciiLower(base::trimSpace(firstHeader("Content-Encoding")));
    if (encoding == "gzip" || encoding == "x-gzip") {
      gzip = true;
      if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) {
        refusal = vaultRefusal{"upstream_error", "the answer could not be inflated"};
        return false;
      }
      zOpen = true;
    } else if (!encoding.empty() && encoding != "identity") {
      refusal = vaultRefusal{"response_withheld",
                             "the answer is compressed in a way that cannot be checked for the key"};
      return false;
    }
    std::map<std::string, std::vector<std::string>> relayed;
    for (const auto& [name, values] : headers) {
      if (!droppedAnswerHeaders().contains(name)) relayed[name] = values;
    }
    auto [scrubbed, count] = scrubber->Headers(relayed);
    headerCount = count;
    relayedHeaders = nlohmann::json::object();
    for (const auto& [name, value] : scrubbed) relayedHeaders[name] = value;
    auto encoded = base::dumpJson(relayedHeaders);
    if (!encoded || scrubber->Carries(*encoded)) {
      refusal = vaultRefusal{"response_withheld",
                             "the answer's headers carried the key in a form that could not be removed"};
      return false;
    }
    if (!req->stream) return true;
    if (!(*room)()) {
      laneGone = true;
      return false;
    }
    answer({{"type", "secret.http.chunk"}, {"seq", 0}, {"data_b64", ""}, {"status", status},
            {"headers", relayedHeaders}});
    return true;
  }

  // Every answer goes after the chunks made before it.
  void answer(nlohmann::json a) {
    sendHeld();
    (*reply)(std::move(a));
  }

  // Gives the chunks held back to the chunk reply. Called whenever libcurl has
  // read what the upstream sent so far, before it waits for more.
  void sendHeld() {
    if (held.empty()) return;
    (*chunkReply)(held);
    held.clear();
    heldBytes = 0;
  }

  std::string firstHeader(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() || it->second.empty() ? "" : it->second.front();
  }

  // Relays released bytes of a stream after the window check; false ends the call.
  bool release(std::string released) {
    // `window` holds the last 512 bytes relayed before; the check reads them
    // joined with the new bytes, then keeps the last 512 again.
    window.append(released);
    const bool carries = scrubber->Carries(window);
    if (window.size() > 512) window.erase(0, window.size() - 512);
    if (carries) {
      refusal = vaultRefusal{"response_withheld",
                             "the stream carried the key in a form that could not be removed"};
      return false;
    }
    if (released.empty()) return true;
    if (!(*room)()) {
      laneGone = true;
      return false;
    }
    if (chunkReply != nullptr && *chunkReply) {
      heldBytes += released.size();
      held.push_back({seq++, std::move(released)});
      if (heldBytes >= kChunkBatchBytes) sendHeld();
      return true;
    }
    // The encoded data is moved into the answer: a braced list would copy it.
    nlohmann::json chunk = {{"type", "secret.http.chunk"}, {"seq", seq++}};
    chunk["data_b64"] = base::base64Encode(released);
    answer(std::move(chunk));
    return true;
  }

  // One piece of the answer after inflation.
  bool piece(std::string_view data) {
    if (!req->stream) {
      body.append(data);
      if (body.size() > kMaxWholeAnswer) {
        refusal = vaultRefusal{"response_too_large", "the answer is over 8 MiB"};
        return false;
      }
      return true;
    }
    while (!data.empty()) {
      std::string_view part = data.substr(0, 16384);
      data.remove_prefix(part.size());
      upstreamBytes += part.size();
      if (upstreamBytes > kMaxStreamAnswer) {
        refusal = vaultRefusal{"response_too_large", "the stream is over 32 MiB"};
        return false;
      }
      if (!release(stream->Feed(part))) return false;
    }
    return true;
  }

  bool data(std::string_view raw) {
    if (!headersDone && !beginAnswer()) return false;
    if (!gzip) return piece(raw);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(raw.data()));
    z.avail_in = static_cast<uInt>(raw.size());
    char out[16384];
    while (z.avail_in > 0) {
      z.next_out = reinterpret_cast<Bytef*>(out);
      z.avail_out = sizeof out;
      int rc = inflate(&z, Z_NO_FLUSH);
      if (rc != Z_OK && rc != Z_STREAM_END && !(rc == Z_BUF_ERROR && z.avail_out > 0)) {
        refusal = upstreamRefusal(*scrubber, "the gzip answer is corrupt");
        return false;
      }
      if (!piece({out, sizeof out - z.avail_out})) return false;
      if (rc == Z_STREAM_END) {
        zEnded = true;
        break;
      }
    }
    return true;
  }

  nlohmann::json relayedHeaders = nlohmann::json::object();
};

size_t onHeader(char* buf, size_t size, size_t n, void* p) {
  auto* call = static_cast<upstreamCall*>(p);
  // Trailers of a chunked answer come after its headers were relayed.
  if (call->headersDone) return size * n;
  std::string_view line(buf, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.empty()) {
    // The end of the final answer's headers (an interim 1xx answer has its own):
    // a stream's first chunk goes out now, not with the first body byte, which
    // a slow upstream may send much later.
    if (call->status >= 200 && !call->beginAnswer()) return 0;
    return size * n;
  }
  if (line.starts_with("HTTP/")) {
    call->headers.clear();
    size_t sp = line.find(' ');
    call->status = sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    call->headers[vaultCanonicalHeader(line.substr(0, colon))].emplace_back(
        base::trimSpace(line.substr(colon + 1)));
  }
  return size * n;
}

size_t onBody(char* buf, size_t size, size_t n, void* p) {
  auto* call = static_cast<upstreamCall*>(p);
  return call->data({buf, size * n}) ? size * n : 0;
}

// libcurl calls it after each round of reads, before it waits for the socket.
int onProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* call = static_cast<upstreamCall*>(p);
  call->sendHeld();
  return call->ctx && call->ctx->done() ? 1 : 0;
}

int onDebug(CURL*, curl_infotype type, char*, size_t, void* p) {
  if (type == CURLINFO_HEADER_OUT) static_cast<upstreamCall*>(p)->headersWritten = true;
  return 0;
}

// How long a connection to the upstream may take to be made.
constexpr std::chrono::milliseconds kConnectTimeout{10000};

struct curlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
  // The header list holds the placed key.
  void operator()(curl_slist* l) const {
    for (curl_slist* i = l; i != nullptr; i = i->next) {
      if (i->data != nullptr) OPENSSL_cleanse(i->data, std::strlen(i->data));
    }
    curl_slist_free_all(l);
  }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

}  // namespace

// The connection pool, name cache and TLS sessions every call of one vault shares.
struct vaultClient {
  vaultClient() : share(curl_share_init()) {
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, lockData);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, unlockData);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~vaultClient() { curl_share_cleanup(share); }
  vaultClient(const vaultClient&) = delete;
  vaultClient& operator=(const vaultClient&) = delete;

  static void lockData(CURL*, curl_lock_data data, curl_lock_access, void* p) {
    static_cast<vaultClient*>(p)->locks[data % kLocks].lock();
  }
  static void unlockData(CURL*, curl_lock_data data, void* p) {
    static_cast<vaultClient*>(p)->locks[data % kLocks].unlock();
  }

  static constexpr int kLocks = 16;
  CURLSH* share;
  std::mutex locks[kLocks];
};

std::shared_ptr<vaultClient> vault::httpClient() {
  std::lock_guard lock(mu_);
  if (!client_) client_ = std::make_shared<vaultClient>();
  return client_;
}

std::string vaultCanonicalHeader(std::string_view name) {
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

std::optional<vaultRefusal> placeKey(std::string& url, std::map<std::string, std::string>& headers,
                                     const std::string& key, const vaultRecord& rec) {
  auto [kind, param] = splitScheme(rec.Scheme);
  if (kind == "basic") {
    std::string pair = rec.Username + ":" + key;
    std::string encoded = base::base64Encode(pair);
    headers["Authorization"] = "Basic " + encoded;
    zero(pair);
    zero(encoded);
  } else if (kind == "bearer") {
    headers["Authorization"] = "Bearer " + key;
  } else if (kind == "header") {
    headers[vaultCanonicalHeader(param)] = key;
  } else if (kind == "query") {
    std::unique_ptr<CURLU, curlFree> u(curl_url());
    if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
      return vaultRefusal{"bad_request", "the URL cannot be requested"};
    }
    char* q = nullptr;
    std::string query;
    if (curl_url_get(u.get(), CURLUPART_QUERY, &q, 0) == CURLUE_OK && q) query = q;
    curl_free(q);
    std::string escapedKey = queryEscape(key);
    zeroOnExit keyWiper{escapedKey};
    const std::string name = queryEscape(param);
    query.reserve(query.size() + 1 + name.size() + 1 + escapedKey.size());
    if (!query.empty()) query += "&";
    query += name;
    query += "=";
    query += escapedKey;
    zeroOnExit queryWiper{query};
    char* full = nullptr;
    if (curl_url_set(u.get(), CURLUPART_QUERY, query.c_str(), 0) != CURLUE_OK ||
        curl_url_get(u.get(), CURLUPART_URL, &full, 0) != CURLUE_OK) {
      return vaultRefusal{"bad_request", "the URL cannot be requested"};
    }
    url.reserve(std::strlen(full));
    url = full;
    OPENSSL_cleanse(full, std::strlen(full));
    curl_free(full);
  } else {
    return vaultRefusal{"placement_refused", "unknown scheme " + rec.Scheme};
  }
  return std::nullopt;
}

vaultScrubber keyScrubber(const std::string& key, const vaultRecord& rec) {
  auto [kind, param] = splitScheme(rec.Scheme);
  std::vector<std::string> forms = vaultKeyForms(key, rec.Username, kind == "basic");
  vaultScrubber scrubber(kind == "query" ? param : "", forms);
  for (auto& form : forms) zero(form);
  return scrubber;
}

vaultRefusal upstreamRefusal(const vaultScrubber& scrubber, const std::string& errorText) {
  auto [text, count] = scrubber.Bytes(errorText);
  (void)count;
  if (scrubber.Carries(text)) {
    return {"upstream_error", "the call failed; its error text is withheld because it carried the key"};
  }
  return {"upstream_error", text};
}

vaultAuditEntry serveSecretHTTP(vault& v, const base::Context* ctx, const vaultReply& reply,
                                const vaultRoom& room, const secretHTTPRequest& req,
                                const vaultChunkReply& chunk) {
  const base::TimePoint start = v.now();
  vaultAuditEntry entry = newAuditEntry(start, req);
  auto close = [&](const std::string& outcome, const std::string& detail) {
    entry.Outcome = outcome;
    entry.Detail = detail;
    entry.DurationMS = std::chrono::duration_cast<std::chrono::milliseconds>(v.now() - start).count();
    if (auto log = v.audit()) log->record(entry);
    return entry;
  };
  upstreamCall call;
  call.reply = &reply;
  auto refuse = [&](const vaultRefusal& r) {
    call.answer({{"type", "fs.result"}, {"ok", false}, {"code", r.Code}, {"error", r.Msg}});
    return close("refused:" + r.Code, r.Msg);
  };

  auto [rec, denied] = v.authorize(req);
  if (rec) entry.Label = rec->Label;
  if (denied) return refuse(*denied);

  // The key itself, read under its protection and with the person's consent.
  const std::string lang = v.lang ? v.lang() : std::string("en");
  const std::string reason =
      uiString(lang, "vault.reason", {{"label", rec->Label}, {"agent", req.who.LabelIn(lang)}});
  auto [keyRead, refused] = v.use(reason, req, *rec);
  if (refused) return refuse(*refused);
  std::string key = std::move(keyRead);
  struct wiper {
    std::string& s;
    ~wiper() { wipe(s); }
  } keyWiper{key};

  const vaultScrubber scrubber = keyScrubber(key, *rec);
  call.req = &req;
  call.scrubber = &scrubber;
  call.chunkReply = &chunk;
  call.room = &room;
  call.ctx = ctx;
  if (req.stream) call.stream = std::make_unique<vaultStreamScrubber>(scrubber);
  auto giveBack = [&] {
    if (!call.headersWritten) v.releaseUse(req.secretID, req.id);
  };

  std::string url = req.url;
  zeroOnExit urlWiper{url};
  std::map<std::string, std::string> headers;
  headersWiper headersWiped{headers};
  for (const auto& [name, value] : req.headers) {
    auto canonical = vaultCanonicalHeader(name);
    if (!droppedRequestHeaders().contains(canonical)) headers[canonical] = value;
  }
  if (!headers.contains("User-Agent")) headers["User-Agent"] = "NimbrookRizodiv/" + std::string(buildVersion());
  if (auto r = placeKey(url, headers, key, *rec)) {
    giveBack();
    return refuse(*r);
  }
  if (req.method != "HEAD") headers["Accept-Encoding"] = "gzip";

  std::unique_ptr<CURL, curlFree> curl(curl_easy_init());
  std::unique_ptr<curl_slist, curlFree> list;
  std::unique_ptr<curl_slist, curlFree> connectTo;
  std::vector<std::string> headerLines;
  // No reallocation: a moved short line would leave its bytes behind.
  headerLines.reserve(headers.size() + 1);
  for (const auto& [name, value] : headers) {
    headerLines.push_back(value.empty() ? name + ";" : name + ": " + value);
  }
  // curl's own "Expect: 100-continue" would hold a large body back a second.
  if (!headers.contains("Expect")) headerLines.push_back("Expect:");
  bool built = curl != nullptr;
  for (auto& line : headerLines) {
    // On failure the list is left as it was, still owned here.
    curl_slist* next = curl_slist_append(list.get(), line.c_str());
    if (next != nullptr) {
      (void)list.release();
      list.reset(next);
    }
    built = built && next;
    wipe(line);
  }
  for (const auto& entryText : v.upstream.connectTo) {
    if (curl_slist* next = curl_slist_append(connectTo.get(), entryText.c_str())) {
      (void)connectTo.release();
      connectTo.reset(next);
    }
  }
  CURL* c = curl.get();
  if (built) {
    built = curl_easy_setopt(c, CURLOPT_URL, url.c_str()) == CURLE_OK &&
            curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK;
  }
  wipe(url);
  if (!built) {
    giveBack();
    return refuse({"bad_request", "the URL cannot be requested"});
  }
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (req.method == "HEAD") curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  if (!req.body.empty() || (req.method != "GET" && req.method != "HEAD")) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(c, CURLOPT_HTTP_TRANSFER_DECODING, 1L);
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  if (!v.upstream.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, v.upstream.caFile.c_str());
  if (connectTo) curl_easy_setopt(c, CURLOPT_CONNECT_TO, connectTo.get());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(kConnectTimeout.count()));
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 16384L);
  const auto client = v.httpClient();
  curl_easy_setopt(c, CURLOPT_SHARE, client->share);
  curl_easy_setopt(c, CURLOPT_MAXCONNECTS, 16L);
  curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, 90L);
  const long timeoutMS = static_cast<long>(req.timeout.count());
  if (req.stream) {
    // Idle time-out: the call ends when no data arrives for the whole time-out.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max(1L, (timeoutMS + 999) / 1000));
  } else {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMS);
  }
  call.dial.rule = [&judge = v.upstream.judge](const sockaddr& to) -> base::Status {
    // The address actually dialled, as the dial rule reads it.
    const std::string hostPort = base::addressText(to, /*withPort=*/true);
    if (hostPort.empty()) return base::fail(errNotPublicAddress());
    return vaultDialControl(hostPort, judge);
  };
  call.dial.stop = [ctx] { return ctx && ctx->done(); };
  // A connection to this computer is made by the hook itself, out of libcurl's
  // sight: it gets the same time to connect.
  call.dial.deadline = std::chrono::steady_clock::now() + kConnectTimeout;
  if (!base::installDialHooks(c, &call.dial)) {
    giveBack();
    return refuse({"bad_request", "this libcurl cannot check a connection before sending on it"});
  }
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &call);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &call);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &call);
  curl_easy_setopt(c, CURLOPT_VERBOSE, 1L);
  curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, onDebug);
  curl_easy_setopt(c, CURLOPT_DEBUGDATA, &call);

  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(c);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  list.reset();

  if (call.headersDone) entry.Status = call.status;
  if (call.laneGone) return close("refused:connection_closed", "");
  if (call.refusal) return refuse(*call.refusal);
  if (rc != CURLE_OK) {
    std::string text = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    if (call.dial.refused && rc == CURLE_COULDNT_CONNECT) {
      giveBack();
      if (call.dial.refused->code() == base::kOtherUserListensCode) {
        return refuse({base::kOtherUserListensCode, call.dial.refused->message()});
      }
      return refuse({"host_not_allowed", "the host resolves to an address that is never called"});
    }
    if (!call.headersDone) giveBack();
    if (ctx && ctx->done()) text = "the call was cancelled";
    return refuse(upstreamRefusal(scrubber, text));
  }
  entry.Status = call.status;
  if (!call.headersDone && !call.data({})) {
    if (call.laneGone) return close("refused:connection_closed", "");
    return refuse(*call.refusal);
  }
  if (call.gzip && call.z.total_in > 0 && !call.zEnded) {
    return refuse(upstreamRefusal(scrubber, "the gzip answer ended before its end"));
  }

  int count = call.headerCount;
  if (!req.stream) {
    auto [scrubbed, bodyCount] = scrubber.Bytes(call.body);
    if (scrubber.Carries(scrubbed)) {
      return refuse({"response_withheld", "the answer carried the key in a form that could not be removed"});
    }
    entry.RespBytes = static_cast<int64_t>(scrubbed.size());
    count += bodyCount;
    call.answer({{"type", "fs.result"}, {"ok", true}, {"status", call.status},
                 {"headers", call.relayedHeaders}, {"body_b64", base::base64Encode(scrubbed)},
                 {"echo_redacted", count}});
  } else {
    if (!call.release(call.stream->Flush())) {
      if (call.laneGone) return close("refused:connection_closed", "");
      return refuse(*call.refusal);
    }
    entry.RespBytes = static_cast<int64_t>(call.upstreamBytes);
    count += call.stream->replaced();
    call.answer({{"type", "secret.http.end"}, {"status", call.status},
                 {"headers", call.relayedHeaders}, {"echo_redacted", count}});
  }
  v.noteUsed(req.secretID, start);
  return count < 1 ? close("ok", "") : close("echo_redacted", std::to_string(count));
}

}  // namespace rizodiv::vault
