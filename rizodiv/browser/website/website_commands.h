// The "website_*" commands: the session rules, open and navigate in the
// headless website browser, observe (plain or settled), prepare and execute
// with sealed values, cancel and close.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "rizodiv/browser/chrome_session.h"

namespace rizodiv {
class App;
}

namespace rizodiv::browser {
class browserController;
}

namespace rizodiv::browser::website {

// A refused website command: "ok" false, "code" and "error" both `code`.
inline Json websiteRefusal(const std::string& code) {
  return {{"ok", false}, {"code", code}, {"error", code}};
}

using Json = nlohmann::json;
struct websiteState;

// The current session's agent tab, never launching a browser. Without one (or
// when its target is gone) the live preparations fail with
// "browser_unavailable", and so does the call.
base::Result<TabPtr> websiteExistingTab(browserController& c, websiteState& st);

// The host name of an open's "url": a URL with scheme http or https, a host and
// no user information; none for anything else.
std::optional<std::string> websiteOpenHost(const Json& url);

// Runs one website command; the caller holds the controller's website lock.
Json executeWebsite(App& app, const std::string& action, const Json& cmd);

// The grant stamp: the expiries of "browser_control" and "all", in nanoseconds.
std::string websiteGrant(App& app);
// Who asked: the local lane, or the signed-in account of the cloud lane.
std::string websiteRequesterOrigin(App& app, const Json& cmd);

// Settling after a page change.
struct settleSettings {
  base::Duration interval = std::chrono::milliseconds(200);
  base::Duration quiet = std::chrono::milliseconds(750);
  base::Duration overall = std::chrono::seconds(5);
  base::Duration margin = std::chrono::seconds(2);
};
struct settleSample {
  std::optional<Json> observation;
  bool ready = false;
  std::optional<base::Error> error;
};
using sampleFn = std::function<settleSample(const base::Context&)>;
// Samples until the page has rested for the quiet period, or gives up at the
// limit with the latest observation marked "page_still_changing".
base::Result<Json> websiteSettle(const base::Context& ctx, base::Clock& clock,
                                 const settleSettings& settings, const sampleFn& sample);

}  // namespace rizodiv::browser::website
