// The runner's isolated world in a tab's main frame, the runner calls made in
// it, the JavaScript dialogs answered while a website page loads, and the
// navigation of a website open.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "rizodiv/browser/chrome_session.h"

namespace rizodiv::browser {
class browserController;
}

namespace rizodiv::browser::website {

using Json = nlohmann::json;

inline constexpr char kWorldName[] = "nimbrook.website.v1";
inline constexpr char kRunnerPath[] = "rizodiv/browser/website/runner/website_runner.js";

// The tab shows (or cannot be shown not to show) the program's own interface.
inline const base::Error& kWorldInterfaceProtected = *new base::Error(
    base::Error::sentinel("nimbrook_interface_protected", "nimbrook_interface_protected"));

struct websiteWorldHandle {
  int64_t id = 0;
  std::string targetID;
};

// Makes the runner's world in `tab` after the interface check.
base::Result<websiteWorldHandle> websiteWorld(browserController& controller, const Tab& tab,
                                              const base::Context& ctx);
// Evaluates `expression` in world `id`; the result must be a JSON object.
base::Result<Json> websiteEvaluate(const Tab& tab, const base::Context& ctx, int64_t id,
                                   const std::string& expression);
// Calls runner `operation` with `argument`. The encoded argument is zeroed
// before returning (it may carry secret values); `encodedOut`, when given, sees
// that buffer after it was zeroed (tests).
base::Result<Json> websiteCall(const Tab& tab, const base::Context& ctx, int64_t id,
                               std::string_view operation, const Json& argument,
                               std::string* encodedOut = nullptr);
// The refusal for a world failure.
Json websiteWorldFailure(const base::Error& err, const std::string& fallbackCode);

// Dialogs answered on one tab while a website open loads its page.
class websiteDialogs {
 public:
  // Starts listening at once; stops when the object goes or stop() runs.
  websiteDialogs(TabPtr tab, std::string host);
  ~websiteDialogs();
  websiteDialogs(const websiteDialogs&) = delete;
  websiteDialogs& operator=(const websiteDialogs&) = delete;

  void stop();
  // A dialog was in the way of the failed navigation and is now closed.
  bool cleared(const base::Error& navigationError);
  // Dismisses a dialog still open; true when there was one.
  bool dismissLeftover();
  int answered() const { return state_->answered.load(); }

 private:
  struct State {
    std::atomic<int32_t> answered{0};
    std::atomic<int32_t> running{0};
  };
  TabPtr tab_;
  std::shared_ptr<State> state_;
  uint64_t subscription_ = 0;
  bool stopped_ = false;
};

// Navigates `tab` to `url` and waits until the new document has loaded: the
// load event after the document's "init", or at once for a same-document move.
base::Status websiteNavigate(const Tab& tab, const base::Context& ctx, const std::string& url);

}  // namespace rizodiv::browser::website
