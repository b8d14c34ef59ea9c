#include "base/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <span>

#include "base/curl_dial.h"
#include "base/strings.h"

namespace base {
namespace {

constexpr std::string_view kRedacted = "REDACTED";
constexpr std::string_view kTokenKey = "token=";
// Longest single wait for socket activity; cancellation wakes it earlier.
constexpr int kPollStepMs = 1000;
// Idle transfers an HttpClient keeps for its next requests.
constexpr size_t kKeptTransfers = 4;
// Longer timeouts are held here so the deadline cannot overflow.
constexpr Duration kLongestTimeout = std::chrono::hours(24 * 365 * 100);

// Statuses after which the request is repeated at the Location.
bool isFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Headers that carry credentials for one origin, kept from any other.
constexpr std::string_view kOriginBoundHeaders[] = {"Authorization", "Proxy-Authorization",
                                                    "Cookie"};
// Headers that describe a body, dropped with it.
constexpr std::string_view kBodyHeaders[] = {"Content-Type", "Content-Length", "Content-Encoding"};

bool nameIn(std::string_view name, std::span<const std::string_view> names) {
  return std::ranges::any_of(names, [&](std::string_view n) { return equalFold(name, n); });
}

bool isTokenChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool isToken(std::string_view s) { return !s.empty() && std::ranges::all_of(s, isTokenChar); }

bool isValidHeaderValue(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// The certificate file OpenSSL programs take from SSL_CERT_FILE; empty when unset.
std::string environmentCAFile() {
  const char* file = std::getenv("SSL_CERT_FILE");
  return file ? file : "";
}

void globalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyCleanup {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct MultiCleanup {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct UrlCleanup {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlCleanup>;

// One transfer: a multi handle driving one easy handle, so a waiting transfer
// can be woken when the context ends. Members are freed in the order libcurl
// needs: the easy handle leaves the multi before either goes, the header list
// after the easy handle that points at it.
class Transfer {
 public:
  Transfer() : multi_(curl_multi_init()), easy_(curl_easy_init()) {}
  ~Transfer() {
    if (attached_) curl_multi_remove_handle(multi_.get(), easy_.get());
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  bool valid() const { return multi_ && easy_; }
  // Readies a used transfer for the next request: out of its multi, every
  // option back to its default, the header list dropped.
  void reset() {
    if (attached_) curl_multi_remove_handle(multi_.get(), easy_.get());
    attached_ = false;
    curl_easy_reset(easy_.get());
    headers_.reset();
  }
  CURL* easy() const { return easy_.get(); }
  CURLM* multi() const { return multi_.get(); }
  bool attach() {
    attached_ = curl_multi_add_handle(multi_.get(), easy_.get()) == CURLM_OK;
    return attached_;
  }
  bool appendHeader(const std::string& line) {
    curl_slist* grown = curl_slist_append(headers_.get(), line.c_str());
    if (grown == nullptr) return false;
    headers_.release();
    headers_.reset(grown);
    return true;
  }
  curl_slist* headers() const { return headers_.get(); }

 private:
  std::unique_ptr<curl_slist, SlistFree> headers_;
  std::unique_ptr<CURLM, MultiCleanup> multi_;
  std::unique_ptr<CURL, EasyCleanup> easy_;
  bool attached_ = false;
};

// What the callbacks of one hop fill in; they run on the calling thread.
struct HopState {
  size_t cap = 0;
  size_t headerCap = 0;
  size_t headerBytes = 0;
  bool headersTooLarge = false;
  // The status of the last status line read, and whether a 101 answer's
  // header block was complete (the call ends there).
  int lastStatus = 0;
  bool switched = false;
  // Ask to stop at the end of the final answer's header block, and whether it did.
  bool headersOnly = false;
  bool headersRead = false;
  const Context* cancel = nullptr;
  const std::function<void(int, std::string_view)>* sink = nullptr;
  const std::function<void(int, const HttpHeaders&)>* headerSink = nullptr;
  bool headersPassed = false;
  // Connections to this computer are made and judged before libcurl has them.
  CurlDial dial;
  std::string body;
  HttpHeaders headers;
  bool tooLarge = false;
  // Cut the body at the cap instead, and whether it was cut.
  bool truncate = false;
  bool truncated = false;
  bool canceled = false;
  // The streamed request body, the bytes of it handed to libcurl so far, why it
  // failed, and whether libcurl asked for it again where it cannot be had.
  const HttpBodySource* source = nullptr;
  int64_t sent = 0;
  std::optional<Error> sourceFailure;
  bool cannotResend = false;
};

// Hands libcurl the next piece of the streamed body, never past its declared
// length. A source that fails or ends early aborts the transfer, so the peer
// never sees the body complete.
size_t onSend(char* buffer, size_t size, size_t count, void* user) {
  auto* state = static_cast<HopState*>(user);
  const HttpBodySource& source = *state->source;
  const int64_t left = source.length - state->sent;
  if (left <= 0) return 0;
  const size_t want =
      static_cast<size_t>(std::min<uint64_t>(size * count, static_cast<uint64_t>(left)));
  auto n = source.read(buffer, want);
  if (!n) {
    state->sourceFailure = n.error();
    return CURL_READFUNC_ABORT;
  }
  if (*n == 0 || *n > want) {
    state->sourceFailure =
        Error(fmt::format("the request body {} after {} of its {} bytes",
                          *n == 0 ? "ended" : "overran", state->sent, source.length));
    return CURL_READFUNC_ABORT;
  }
  state->sent += static_cast<int64_t>(*n);
  return *n;
}

// Starts the streamed body over for a request that goes out again; false when
// it cannot (then the call fails).
bool startOver(HopState& state) {
  if (!state.source->rewind) {
    state.cannotResend = true;
    return false;
  }
  if (Status ok = state.source->rewind(); !ok) {
    state.sourceFailure = ok.error();
    return false;
  }
  state.sent = 0;
  return true;
}

// Each attempt at the request starts here. libcurl repeats a request whose kept
// connection turned out dead, perhaps after it had read some of the body (which
// it does not always ask to rewind): the body then starts over, or the call fails.
int onRequestStart(void* user, char*, char*, int) {
  auto* state = static_cast<HopState*>(user);
  if (state->sent == 0 || startOver(*state)) return CURL_PREREQFUNC_OK;
  return CURL_PREREQFUNC_ABORT;
}

// libcurl wants the streamed body from its start again to repeat the request.
int onSeek(void* user, curl_off_t offset, int origin) {
  auto* state = static_cast<HopState*>(user);
  if (offset == 0 && origin == SEEK_SET && startOver(*state)) return CURL_SEEKFUNC_OK;
  state->cannotResend = true;
  return CURL_SEEKFUNC_FAIL;
}

size_t onBody(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<HopState*>(user);
  const size_t n = size * count;
  if (state->sink != nullptr) {
    (*state->sink)(state->lastStatus, std::string_view(data, n));
    return n;
  }
  if (n > state->cap - state->body.size()) {
    if (state->truncate) {
      state->body.append(data, state->cap - state->body.size());
      state->truncated = true;
    } else {
      state->tooLarge = true;
    }
    return 0;  // makes libcurl stop with a write error
  }
  state->body.append(data, n);
  return n;
}

size_t onHeader(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<HopState*>(user);
  const size_t n = size * count;
  state->headerBytes += n;
  if (state->headerCap > 0 && state->headerBytes > state->headerCap) {
    state->headersTooLarge = true;
    return 0;  // makes libcurl stop with a write error
  }
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    // A new response (after a 1xx) replaces what came before.
    state->headers.clear();
    const size_t space = line.find(' ');
    state->lastStatus = space == std::string_view::npos
                            ? 0
                            : std::atoi(std::string(line.substr(space + 1, 3)).c_str());
  } else if (line.empty() && state->lastStatus == 101) {
    // The connection now speaks another protocol; nothing more is HTTP.
    state->switched = true;
    return 0;
  } else if (line.empty() && state->lastStatus >= 200) {
    // The final answer's headers are complete. (Trailers of a chunked body
    // may end with another empty line; they are not a new header block.)
    if (state->headerSink != nullptr && !state->headersPassed) {
      state->headersPassed = true;
      (*state->headerSink)(state->lastStatus, state->headers);
    }
    if (state->headersOnly) {
      // Its body is not wanted.
      state->headersRead = true;
      return 0;
    }
  } else if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
    if (!state->headers.empty()) {
      state->headers.back().second += ' ';
      state->headers.back().second += trimSpace(line);
    }
  } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
    state->headers.emplace_back(std::string(line.substr(0, colon)),
                                std::string(trimSpace(line.substr(colon + 1))));
  }
  return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* state = static_cast<HopState*>(user);
  if (state->cancel != nullptr && state->cancel->done()) {
    state->canceled = true;
    return 1;  // aborts the transfer
  }
  return 0;
}


// The code that tells callers what kind of transport failure `result` was.
std::string transportCode(CURLcode result, long osErrno) {
  if (result == CURLE_OPERATION_TIMEDOUT) return kHttpTimeoutCode;
  if (osErrno == ECONNREFUSED && result == CURLE_COULDNT_CONNECT) return kHttpConnectionRefusedCode;
  if (result == CURLE_COULDNT_CONNECT) return kHttpConnectFailedCode;
  if (osErrno == ECONNRESET) return kHttpConnectionResetCode;
  if (result == CURLE_GOT_NOTHING || result == CURLE_PARTIAL_FILE) return kHttpClosedEarlyCode;
  return {};
}

struct Hop {
  std::string method;
  std::string url;
  HttpHeaders headers;
  std::string body;
  // The body comes from the request's bodySource instead.
  bool streamed = false;
};

// `METHOD "url"`, the start of every error text of a hop.
std::string describe(const Hop& hop) { return fmt::format("{} \"{}\"", hop.method, hop.url); }

Error hopError(const Hop& hop, std::string_view text, std::string code = {}) {
  return Error(redactUrlSecrets(fmt::format("{}: {}", describe(hop), text)), std::move(code));
}

// The origin (scheme, host, port) of an absolute URL; nullopt when it does not parse.
std::optional<std::string> originOf(const std::string& url) {
  UrlHandle u(curl_url());
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  std::string origin;
  for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    char* value = nullptr;
    if (curl_url_get(u.get(), part, &value, CURLU_DEFAULT_PORT) != CURLUE_OK) return std::nullopt;
    origin += value;
    origin += '|';
    curl_free(value);
  }
  return asciiLower(origin);
}

bool setRequestBody(CURL* h, const Hop& hop) {
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
  return curl_easy_setopt(h, CURLOPT_POSTFIELDS, hop.body.data()) == CURLE_OK;
}

bool hasHeader(const Hop& hop, std::string_view name) {
  return std::ranges::any_of(hop.headers, [&](const auto& h) { return equalFold(h.first, name); });
}

Result<HttpResponse> performHop(const Hop& hop, const HttpRequest& request,
                                std::optional<std::chrono::steady_clock::time_point> deadline,
                                Transfer& transfer, HttpConnections connections) {
  if (!transfer.valid()) return fail(hopError(hop, "cannot start a transfer"));
  transfer.reset();
  CURL* h = transfer.easy();
  HopState state;
  state.cap = request.maxResponseBytes;
  state.truncate = request.truncateBody;
  state.headerCap = request.maxHeaderBytes;
  state.cancel = request.cancel;
  if (request.onBody) state.sink = &request.onBody;
  if (request.onHeaders) state.headerSink = &request.onHeaders;
  state.headersOnly = request.headersOnly;
  if (hop.streamed) state.source = &*request.bodySource;
  char errorText[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_URL, hop.url.c_str());
  if (!request.requestTarget.empty()) {
    curl_easy_setopt(h, CURLOPT_REQUEST_TARGET, request.requestTarget.c_str());
  }
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  // Every request has a connection, a name lookup and a TLS session of its own,
  // also when its transfer handles are kept for the next one, unless its client
  // keeps connections. A kept one sits in the transfer's multi handle, which
  // libcurl only hands to a request of the same origin, TLS trust and proxy; a
  // transfer that ends early (canceled, timed out, over a cap, upgraded, its
  // body left unread) closes its connection rather than keep it.
  if (connections == HttpConnections::kOnePerRequest) {
    curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  }
  curl_easy_setopt(h, CURLOPT_DNS_CACHE_TIMEOUT, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_SESSIONID_CACHE, 0L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!request.caFile.empty()) {
    // Exactly the given authorities: the system folder of certificates stays out.
    curl_easy_setopt(h, CURLOPT_CAINFO, request.caFile.c_str());
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
  } else if (const std::string envFile = environmentCAFile(); !envFile.empty()) {
    // libcurl has its own default bundle and ignores OpenSSL's variable; honour it
    // as the websocket client (through OpenSSL's default paths) does.
    curl_easy_setopt(h, CURLOPT_CAINFO, envFile.c_str());
  }
  if (request.proxy == ProxyMode::kNone) curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errorText);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &state);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  // A libcurl without the hooks would send every request unjudged: none goes.
  // Every connection is judged as it is made, before a TLS hello. A kept one
  // was made so by this transfer (a multi handle of its own, no share handle),
  // and an established connection's other end cannot change owner, so a reused
  // one is not judged again.
  state.dial.stop = [cancel = request.cancel] { return cancel != nullptr && cancel->done(); };
  state.dial.deadline = deadline;
  if (!installDialHooks(h, &state.dial)) {
    return fail(hopError(hop, "this libcurl cannot check a connection before sending on it"));
  }
  if (deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        *deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return fail(hopError(hop, "timed out", kHttpTimeoutCode));
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  }

  bool sendsBody = false;
  if (hop.method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    // A declared length over the cap fails before any of the body is read.
    if (request.maxResponseBytes > 0 && !request.onBody && !request.headersOnly &&
        !request.truncateBody) {
      curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE,
                       static_cast<curl_off_t>(request.maxResponseBytes));
    }
    if (hop.streamed) {
      // An upload of exactly the declared length, read as it goes out, in the
      // request's own method.
      sendsBody = true;
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE,
                       static_cast<curl_off_t>(request.bodySource->length));
      curl_easy_setopt(h, CURLOPT_READFUNCTION, onSend);
      curl_easy_setopt(h, CURLOPT_READDATA, &state);
      curl_easy_setopt(h, CURLOPT_SEEKFUNCTION, onSeek);
      curl_easy_setopt(h, CURLOPT_SEEKDATA, &state);
      curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, onRequestStart);
      curl_easy_setopt(h, CURLOPT_PREREQDATA, &state);
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    } else if (hop.method == "POST" || hop.method == "PUT" || hop.method == "PATCH" ||
               !hop.body.empty()) {
      sendsBody = true;
      if (!setRequestBody(h, hop)) return fail(hopError(hop, "cannot set the request body"));
    }
    if (hop.streamed) {
      // Its method is set above.
    } else if (hop.method != "GET" && hop.method != "POST") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, hop.method.c_str());
    } else if (hop.method == "GET" && !sendsBody) {
      curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (hop.method == "GET") {
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "GET");
    }
  }

  bool listed = true;
  for (const auto& [name, value] : hop.headers) {
    // "Name;" is libcurl's spelling of a header sent with an empty value.
    listed = listed && transfer.appendHeader(value.empty() ? name + ";" : name + ": " + value);
  }
  // libcurl would add a form content type to every body and wait for a
  // "100 Continue" before large ones; neither is ours to add.
  if (sendsBody && !hasHeader(hop, "Content-Type")) {
    listed = listed && transfer.appendHeader("Content-Type:");
  }
  if (!hasHeader(hop, "Expect")) listed = listed && transfer.appendHeader("Expect:");
  if (request.bareHeaders && !hasHeader(hop, "Accept")) {
    listed = listed && transfer.appendHeader("Accept:");
  }
  if (!listed) return fail(hopError(hop, "cannot build the request headers"));
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, transfer.headers());

  if (request.cancel != nullptr && request.cancel->done()) state.canceled = true;
  if (!state.canceled && !transfer.attach()) return fail(hopError(hop, "cannot start a transfer"));
  // Wakes the wait below at once when the context ends; released before the
  // transfer is freed, and waits for a wake already under way.
  DoneRegistration wake;
  if (request.cancel != nullptr && !state.canceled) {
    wake = request.cancel->onDone([multi = transfer.multi()] { curl_multi_wakeup(multi); });
  }

  CURLcode result = CURLE_OK;
  bool finished = state.canceled;
  while (!finished) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(transfer.multi(), &running); mc != CURLM_OK) {
      return fail(hopError(hop, curl_multi_strerror(mc)));
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(transfer.multi(), &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        result = msg->data.result;
        finished = true;
      }
    }
    if (finished) break;
    if (request.cancel != nullptr && request.cancel->done()) {
      state.canceled = true;
      break;
    }
    if (CURLMcode mc = curl_multi_poll(transfer.multi(), nullptr, 0, kPollStepMs, nullptr);
        mc != CURLM_OK) {
      return fail(hopError(hop, curl_multi_strerror(mc)));
    }
  }
  wake.release();

  if (state.dial.connectErrno == ECANCELED) state.canceled = true;
  if (state.canceled) {
    const Error cause = request.cancel->err().value_or(kCanceled);
    return fail(Error::wrap(redactUrlSecrets(fmt::format("{}: {}", describe(hop), cause.message())),
                            cause));
  }
  if (state.sourceFailure) {
    const Error& cause = *state.sourceFailure;
    return fail(Error::wrap(
        redactUrlSecrets(fmt::format("{}: request body: {}", describe(hop), cause.message())),
        cause));
  }
  if (state.cannotResend || result == CURLE_SEND_FAIL_REWIND) {
    // The connection was lost with the request: it would have to go out again.
    return fail(hopError(
        hop, "the connection closed before the answer and the request body cannot be sent again",
        kHttpClosedEarlyCode));
  }
  if (state.dial.refused) {
    const Error& cause = *state.dial.refused;
    std::string code = cause.code();
    return fail(Error::wrap(redactUrlSecrets(fmt::format("{}: {}", describe(hop), cause.message())),
                            cause)
                    .withCode(std::move(code)));
  }
  if (state.tooLarge || result == CURLE_FILESIZE_EXCEEDED) {
    return fail(hopError(
        hop, fmt::format("response body is larger than {} bytes", request.maxResponseBytes),
        kHttpBodyTooLargeCode));
  }
  if (state.switched || state.headersRead || state.truncated) result = CURLE_OK;
  if (state.headersTooLarge) {
    return fail(hopError(
        hop, fmt::format("response headers are larger than {} bytes", request.maxHeaderBytes),
        kHttpHeadersTooLargeCode));
  }
  if (result != CURLE_OK) {
    std::string text = errorText[0] != '\0' ? errorText : curl_easy_strerror(result);
    long osErrno = 0;
    curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &osErrno);
    if (result == CURLE_COULDNT_CONNECT && state.dial.connectErrno != 0) {
      // A connection to this computer failed as the client made it itself.
      osErrno = state.dial.connectErrno;
      if (osErrno == ETIMEDOUT) return fail(hopError(hop, "timed out", kHttpTimeoutCode));
      text = fmt::format("{}: {}", text, std::strerror(static_cast<int>(osErrno)));
    }
    return fail(hopError(hop, text, transportCode(result, osErrno)));
  }

  HttpResponse response;
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  response.status = state.switched ? 101 : static_cast<int>(status);
  char* effective = nullptr;
  curl_easy_getinfo(h, CURLINFO_EFFECTIVE_URL, &effective);
  response.effectiveURL = effective != nullptr ? effective : hop.url;
  char* location = nullptr;
  curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
  if (location != nullptr) response.location = location;
  response.headers = std::move(state.headers);
  response.body = std::move(state.body);
  return response;
}

Status validate(const HttpRequest& request) {
  if (!isToken(request.method))
    return fail(fmt::format("invalid HTTP method \"{}\"", request.method));
  if (const auto& source = request.bodySource) {
    if (!source->read || source->length < 0) return fail("invalid request body source");
    if (!request.body.empty()) return fail("a request has a body or a body source, not both");
    if (request.method == "HEAD") return fail("a HEAD request carries no body");
  }
  for (const auto& [name, value] : request.headers) {
    if (!isToken(name)) return fail(fmt::format("invalid header name \"{}\"", name));
    if (!isValidHeaderValue(value)) {
      // The value may be a secret: name the header only.
      return fail(fmt::format("invalid value of header {}", name));
    }
  }
  return {};
}

// Changes `hop` into the request for `to`, as browsers repeat a request after
// a redirect: 301, 302 and 303 turn into a body-less GET (HEAD stays HEAD);
// credentials go only to the origin they were meant for.
void redirectHop(Hop& hop, int status, const std::string& to) {
  if ((status == 301 || status == 302 || status == 303) && hop.method != "HEAD") {
    hop.method = "GET";
    hop.body.clear();
    hop.streamed = false;
    std::erase_if(hop.headers, [](const auto& h) { return nameIn(h.first, kBodyHeaders); });
  }
  auto from = originOf(hop.url);
  if (!from || from != originOf(to)) {
    std::erase_if(hop.headers, [](const auto& h) { return nameIn(h.first, kOriginBoundHeaders); });
  }
  hop.url = to;
}

}  // namespace

std::string_view HttpResponse::header(std::string_view name) const {
  for (const auto& [n, v] : headers) {
    if (equalFold(n, name)) return v;
  }
  return {};
}

std::string redactUrlSecrets(std::string_view text) {
  std::string out(text);
  // Values of "token=": up to the next separator of query, fragment or text.
  constexpr std::string_view kValueEnd = "&#\"' \t\r\n<>";
  for (size_t at = 0; at + kTokenKey.size() <= out.size();) {
    bool match = true;
    for (size_t i = 0; i < kTokenKey.size() && match; ++i) {
      match = asciiLower(out[at + i]) == kTokenKey[i];
    }
    if (!match) {
      ++at;
      continue;
    }
    const size_t start = at + kTokenKey.size();
    size_t end = out.find_first_of(kValueEnd, start);
    if (end == std::string::npos) end = out.size();
    out.replace(start, end - start, kRedacted);
    at = start + kRedacted.size();
  }
  // Credentials in an authority: "scheme://user:password@host".
  constexpr std::string_view kAuthorityEnd = "/?#\"' \t\r\n<>";
  for (size_t at = out.find("://"); at != std::string::npos; at = out.find("://", at)) {
    const size_t start = at + 3;
    size_t end = out.find_first_of(kAuthorityEnd, start);
    if (end == std::string::npos) end = out.size();
    const size_t sign = out.rfind('@', end == 0 ? 0 : end - 1);
    if (sign != std::string::npos && sign >= start && sign < end) {
      out.replace(start, sign - start, kRedacted);
      end = start + kRedacted.size() + (end - sign);
    }
    at = end;
  }
  return out;
}

// The request and its redirect hops, all on `transfer`.
static Result<HttpResponse> doWith(const HttpRequest& request, Transfer& transfer,
                                   HttpConnections connections) {
  if (Status ok = validate(request); !ok) return fail(ok.error());

  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (request.timeout > Duration::zero()) {
    deadline = std::chrono::steady_clock::now() + std::min(request.timeout, kLongestTimeout);
  }

  Hop hop{request.method, request.url, request.headers, request.body,
          request.bodySource.has_value()};
  for (int hops = 0;; ++hops) {
    if (hops > 0 && hop.streamed) {
      // The redirect keeps the body: it goes out again from its start.
      if (!request.bodySource->rewind) {
        return fail(hopError(
            hop, "the redirect would send the request body again, which cannot be read again"));
      }
      if (Status ok = request.bodySource->rewind(); !ok) {
        return fail(Error::wrap(redactUrlSecrets(fmt::format("{}: request body: {}", describe(hop),
                                                             ok.error().message())),
                                ok.error()));
      }
    }
    auto response = performHop(hop, request, deadline, transfer, connections);
    if (!response) return response;
    if (!request.redirects.rule || !isFollowedRedirect(response->status) ||
        response->location.empty()) {
      return response;
    }
    if (hops >= request.redirects.maxHops) {
      return fail(hopError(hop, fmt::format("stopped after {} redirects", hops),
                           kHttpTooManyRedirectsCode));
    }
    if (Status allowed = request.redirects.rule(response->effectiveURL, response->location);
        !allowed) {
      if (allowed.error().is(kRedirectNotFollowed)) return response;
      return fail(Error::wrap(
          redactUrlSecrets(fmt::format("{}: redirect to \"{}\" refused: {}", describe(hop),
                                       response->location, allowed.error().message())),
          allowed.error()));
    }
    redirectHop(hop, response->status, response->location);
  }
}

Result<HttpResponse> httpDo(const HttpRequest& request) {
  globalInit();
  Transfer transfer;
  return doWith(request, transfer, HttpConnections::kOnePerRequest);
}

struct HttpClient::Pool {
  std::mutex mu;
  std::vector<std::unique_ptr<Transfer>> idle;
};

HttpClient::HttpClient(HttpConnections connections)
    : pool_(std::make_unique<Pool>()), connections_(connections) {}
HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::Do(const HttpRequest& request) {
  globalInit();
  std::unique_ptr<Transfer> transfer;
  {
    std::lock_guard lock(pool_->mu);
    if (!pool_->idle.empty()) {
      transfer = std::move(pool_->idle.back());
      pool_->idle.pop_back();
    }
  }
  if (!transfer) transfer = std::make_unique<Transfer>();
  auto response = doWith(request, *transfer, connections_);
  if (transfer->valid()) {
    transfer->reset();
    std::lock_guard lock(pool_->mu);
    if (pool_->idle.size() < kKeptTransfers) pool_->idle.push_back(std::move(transfer));
  }
  return response;
}

}  // namespace base
