// The one way the program makes an HTTP(S) request: a blocking call with a
// deadline, a cap on the body it will hold, redirects followed only when the
// caller asks (and then one hop at a time, each judged by the caller's rule),
// proxies only when asked, and cancellation through a Context. Every call
// stands alone: nothing mutable is shared between calls (an HttpClient that
// asks to keep connections shares only those), so any thread may make one.
// TLS peers are always verified.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace base {

// Error codes of httpDo failures that callers tell apart.
inline constexpr char kHttpTimeoutCode[] = "timeout";
inline constexpr char kHttpBodyTooLargeCode[] = "body_too_large";
inline constexpr char kHttpTooManyRedirectsCode[] = "too_many_redirects";
// The peer refused the connection (nothing listens there).
inline constexpr char kHttpConnectionRefusedCode[] = "connection_refused";
// No connection could be made for another reason than a refusal.
inline constexpr char kHttpConnectFailedCode[] = "connect_failed";
// The peer reset the connection.
inline constexpr char kHttpConnectionResetCode[] = "connection_reset";
// The peer closed the connection before the answer was complete.
inline constexpr char kHttpClosedEarlyCode[] = "closed_early";
// The answer's header block passed HttpRequest::maxHeaderBytes.
inline constexpr char kHttpHeadersTooLargeCode[] = "headers_too_large";

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

enum class ProxyMode {
  kNone,             // always connect directly, whatever the environment says
  kFromEnvironment,  // http_proxy, https_proxy, no_proxy as libcurl reads them
};

// Decides one redirect hop from `from` to `to` (both absolute URLs). An error
// refuses the hop and httpDo fails with it as the cause, except kRedirectNotFollowed,
// which makes the redirect response itself the answer.
inline const Error& kRedirectNotFollowed = *new Error(Error::sentinel("redirect not followed"));
using RedirectRule = std::function<Status(const std::string& from, const std::string& to)>;

struct RedirectPolicy {
  // Empty: no redirect is followed; a 3xx comes back as the response.
  RedirectRule rule;
  // Hops allowed before the call fails with kHttpTooManyRedirectsCode.
  int maxHops = 10;
};

// A request body read piece by piece as it goes out, for one too large to hold
// whole. It is sent with exactly `length` bytes declared ("Content-Length").
struct HttpBodySource {
  int64_t length = 0;
  // Fills at most `size` bytes of `buffer` with the body's next bytes and
  // answers how many; never asked past `length`. Answering 0 before `length`
  // bytes came (a short source) or an error fails the call, and the body stays
  // incomplete on the wire; the error is the failure's cause.
  std::function<Result<size_t>(char* buffer, size_t size)> read;
  // When set, starts the body over from its first byte, for a request that must
  // go out again (a kept connection found dead, a 307 or 308 redirect that is
  // followed). Without it such a request fails instead of sending the body again.
  std::function<Status()> rewind;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;  // http:// or https:// only
  HttpHeaders headers;
  std::string body;
  // When set, the body comes from here instead of `body` (which must then be
  // empty); not for HEAD.
  std::optional<HttpBodySource> bodySource;
  // For the whole call, every redirect hop included; zero or less: none (the
  // context may still end it).
  Duration timeout = std::chrono::seconds(30);
  // A longer response body fails the call with kHttpBodyTooLargeCode.
  size_t maxResponseBytes = size_t{16} << 20;
  // Instead: a longer body is cut at maxResponseBytes and the call answers with
  // that much, the rest left unread, as a reader that stops at the limit would.
  bool truncateBody = false;
  RedirectPolicy redirects;
  ProxyMode proxy = ProxyMode::kNone;
  // When set, the request line carries this target verbatim instead of the
  // URL's path and query.
  std::string requestTarget;
  // Above zero: a longer response header block fails with kHttpHeadersTooLargeCode.
  size_t maxHeaderBytes = 0;
  // Only the caller's headers (and those the body needs) go out: no default
  // "Accept" is added.
  bool bareHeaders = false;
  // PEM file of the certificate authorities to trust; empty: the file named by
  // SSL_CERT_FILE when set, else the system's.
  std::string caFile;
  // When given and it ends, the call stops and fails wrapping the context's err().
  const Context* cancel = nullptr;
  // When set, the call ends as soon as the answer's header block is read: the
  // body is left unread (HttpResponse::body stays empty) and the connection is
  // closed, for a caller that needs only the status and the headers.
  bool headersOnly = false;
  // When set, the body goes here piece by piece as it arrives, with the answer's
  // status, instead of into HttpResponse::body, and maxResponseBytes does not
  // apply: for a long stream the caller reads as it comes.
  std::function<void(int status, std::string_view piece)> onBody;
  // When set, called once the final answer's header block is read, before any
  // of its body, with its status and headers: a caller that streams the body
  // can refuse it by what the headers declare (ending `cancel` stops the call).
  std::function<void(int status, const HttpHeaders& headers)> onHeaders;
};

struct HttpResponse {
  int status = 0;
  // In the order received, names as the server spelled them.
  HttpHeaders headers;
  std::string body;
  // The URL that answered: the last hop's when redirects were followed.
  std::string effectiveURL;
  // For a redirect that was not followed: its target made absolute; else empty.
  std::string location;

  // The first header named `name` (any case); empty when absent.
  std::string_view header(std::string_view name) const;
};

// Makes the request. Every connection to an address of this computer is
// judged before anything goes out on it (see checkLocalListener): one whose
// listener is another ordinary user's fails the call with the code
// "other_user_listens" and nothing sent. A response of any status is a success; failures are
// transport errors, the limits above, refused or excess redirects, and bad
// requests. Error texts never carry "token=" values or URL credentials.
Result<HttpResponse> httpDo(const HttpRequest& request);

// What an HttpClient does with a connection once its request has ended.
enum class HttpConnections {
  // Closed: every request has a connection, a name lookup and a TLS session
  // of its own.
  kOnePerRequest,
  // Kept open for a later request to the same scheme, host and port with the
  // same TLS trust and proxy settings, which then skips the connect and the
  // handshake. A kept connection the server has dropped is replaced, and a
  // request that finds it dead before any answer came is sent once more on a
  // new one. For a client that makes many calls to one service in a row.
  kKept,
};

// Makes requests as httpDo does, but keeps its libcurl handles between calls,
// so a call sets none up. Unless made with HttpConnections::kKept, each request
// still has a connection of its own, closed when it ends. Calls may run on
// several threads at once.
class HttpClient {
 public:
  explicit HttpClient(HttpConnections connections = HttpConnections::kOnePerRequest);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  Result<HttpResponse> Do(const HttpRequest& request);

 private:
  struct Pool;
  std::unique_ptr<Pool> pool_;
  HttpConnections connections_;
};

// `text` with every "token=" value (any case, so "access_token=" too) and the
// credentials of any URL in it replaced by "REDACTED", for error texts and logs.
std::string redactUrlSecrets(std::string_view text);

}  // namespace base
