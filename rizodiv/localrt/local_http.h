// The "local_http" command: one bounded HTTP/1.1 request from an agent to a
// program on this computer's loopback interface, and the port decision that
// comes before it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/http_client.h"
#include "rizodiv/permissions/requester.h"

namespace rizodiv {
class App;
}

namespace rizodiv::localrt {

inline constexpr size_t kLocalHTTPMaxBody = size_t{8} << 20;
inline constexpr size_t kLocalHTTPMaxTarget = 8192;
inline constexpr size_t kLocalHTTPMaxHeaders = 100;
inline constexpr size_t kLocalHTTPMaxHeaderBytes = 16384;
inline constexpr size_t kLocalHTTPMaxResponseHeaderBytes = 65536;
inline constexpr size_t kLocalHTTPCallsPerMinute = 120;
inline constexpr char kReasonMasterOff[] = "master_off";
inline constexpr char kReasonPortNotAllowed[] = "port_not_allowed";
// A port reserved for a builtin local service; no app may take it.
inline constexpr int kReservedBuiltinPort = 31415;

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

// The bounded request of one command.
struct localHTTPRequest {
  std::string method;
  int port = 0;
  std::string target;
  HeaderPairs headers;
  std::string body;
  base::Duration timeout = std::chrono::seconds(60);
};

// The rate window and the refusal-notice history; lives as long as App.
struct localHTTPState {
  std::mutex mu;
  std::vector<base::TimePoint> calls;
  std::map<int, base::TimePoint> noticeAt;
  std::vector<base::TimePoint> notices;
  // When set, the time the window and the notices read.
  std::function<base::TimePoint()> now;
  // Relays go through this one client, which keeps its handles between calls.
  base::HttpClient client;

  base::TimePoint clock() const;
  // Records a relayed call unless 120 happened in the last minute.
  bool allow();
  // Whether a refusal of `port` may be shown now (at most one per port and ten
  // in all per hour); records it when so.
  bool shouldNotice(int port);
};

// Non-empty with only letters, digits and "!#$%&'*+-.^_`|~".
bool isLocalHTTPToken(std::string_view text);
struct decodedBody {
  std::string bytes;
  // Empty on success, else "request_too_large" or "bad_request".
  std::string code;
};
decodedBody decodeLocalHTTPBody(std::string_view text);
// The pairs and an error text (empty on success).
std::pair<HeaderPairs, std::string> parseLocalHTTPHeaders(const nlohmann::json& value);
// The request read so far, and the failure reply when a field is bad.
std::pair<localHTTPRequest, std::optional<nlohmann::json>> parseLocalHTTP(
    const nlohmann::json& cmd);
// The request target as it goes on the wire: the path kept when it is a valid
// escaped path, escaped afresh otherwise; the query verbatim.
std::string loopbackRequestTarget(std::string_view target);
// The target without query or fragment, at most 200 characters.
std::string logPathOf(std::string_view target);

struct localHTTPDecision {
  bool allowed = false;
  std::string reason;
};
localHTTPDecision localHTTPDecisionFor(App& app, int port, const permissions::grantRequester& who);
// After a refusal: a notice, an event or a prompt; answers the prompt's fields
// when one was raised.
std::optional<nlohmann::json> noteLocalHTTPRefused(App& app, int port, const std::string& reason,
                                                   bool mayAsk,
                                                   const permissions::grantRequester& who);
// The declared label (else name) of `port`.
std::optional<std::string> localServiceLabel(App& app, int port);
bool appPortReserved(App& app, int port);
bool ownsPort(App& app, int port);
// The title and body of the OS notice of a refused port.
std::pair<std::string, std::string> localHTTPRefusedNotice(std::string who, std::string label,
                                                           int port, const std::string& reason);

// Page setters of the local services; the empty text or an error text.
void SetLocalHTTPEnabled(App& app, bool on);
std::string SetLocalHTTPAllowed(App& app, int port, bool allowed);

}  // namespace rizodiv::localrt
