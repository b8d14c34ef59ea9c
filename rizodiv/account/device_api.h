// The service's device registration API: which agents of the account may use this
// computer, sharing it with them, their screen control, and the computer's name.
// Every answer is the whole device view; the latest good one is cached in `App`
// and also feeds the agents the gates and home know as bound to this computer.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "rizodiv/localrt/local_runtime.h"

namespace rizodiv {
class App;
}

namespace rizodiv::account {

// Display names from the service are flattened and cut to this many characters.
inline constexpr size_t kDeviceNameRunes = 80;

struct DeviceComputer {
  std::string deviceID, description, platform, fingerprint, name, hostname;
  bool online = false;
};
struct ElsewhereComputer {
  std::string name;
  bool online = false;
};
struct DeviceAgent {
  std::string slug, name, status, avatar;
  // "active": may use this computer; "pending": waits for the person's approval;
  // "none": not known to the cached bindings.
  std::string here;
  bool cliAllowed = false;
  bool preferredHere = false;
  std::vector<ElsewhereComputer> elsewhere;
  bool screenControl = true;
};
struct ControlledElsewhereAgent {
  std::string slug, name, controllerName;
};
struct DeviceAgentsView {
  DeviceComputer device;
  std::string email;
  std::vector<DeviceAgent> agents;
  std::vector<ControlledElsewhereAgent> controlledElsewhere;
  std::string error, errorCode;
  // The local services the service declared; none when the answer did not say.
  // Not shown to the page.
  std::optional<std::vector<localrt::localServiceDecl>> localServices;
};

// The page's form (camelCase keys, every list a list).
nlohmann::ordered_json toJson(const DeviceAgentsView& view);
// The service's form (an answer of the API or a "device.bindings" push) as a
// view: absent "screen_control" is true, absent "elsewhere" empty, entries of
// "controlled_elsewhere" without a slug dropped, names flattened and cut. A
// field of the wrong type refuses the whole document.
base::Result<DeviceAgentsView> deviceViewFromWire(const nlohmann::json& wire);

// The failure view of a non-200 answer.
DeviceAgentsView deviceHTTPError(int status, std::string_view body);

// Bound methods; every failure is a view with `error` and `errorCode`.
DeviceAgentsView ListDeviceAgents(App& app);
DeviceAgentsView SetSharedAgents(App& app, const std::vector<std::string>& slugs);
DeviceAgentsView ShareAgent(App& app, const std::string& slug, bool on);
DeviceAgentsView SetAgentScreenControl(App& app, const std::string& slug, bool allowed);
DeviceAgentsView SetComputerIdentity(App& app, const std::string& name,
                                     const std::string& description);

// Remembers a view being cached: the agents active here and their names, the
// agents refused screen control, the declared local services. Answers (any
// changed, the services changed). The caller holds the App mutex.
std::pair<bool, bool> rememberDeviceViewLocked(App& app, const DeviceAgentsView& view);

// Applies the agent a device token suggests, once, on a task of its own.
void maybeApplyAgentHint(App& app);
// The hint's work; runs on the caller's task.
void applyAgentHint(App& app, const std::string& hint);
// When `changed`, emits "local_http:changed" with the local-services view of the
// current account scope.
void announceLocalServices(App& app, bool changed);

}  // namespace rizodiv::account
