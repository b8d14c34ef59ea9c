#include "rizodiv/browser/website/website_viewer.h"

namespace rizodiv::browser::website {

nlohmann::json LocalWebsiteView(App& app, const std::string& origin, const std::string& sessionID,
                                const std::string& operation, const std::string& lease,
                                const nlohmann::json& input, double scale) {
  // Website sessions do not run in this build, so there is never a session to
  // show and the service is not asked.
  (void)app;
  (void)origin;
  (void)sessionID;
  (void)operation;
  (void)lease;
  (void)input;
  (void)scale;
  return {{"ok", false}, {"code", kCodeLocalViewUnavailable}, {"error", kCodeLocalViewUnavailable}};
}

}  // namespace rizodiv::browser::website
