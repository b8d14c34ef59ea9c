// Handing the cloud web session to the framed portal through a document-start script.
#include <regex>

#include "base/json.h"
#include "internal/deployment/deployment.h"
#include "internal/deployment/url.h"
#include "rizodiv/account/account.h"
#include "rizodiv/account/cloud_web.h"
#include "rizodiv/account/portal_extras.h"
#include "rizodiv/account/website_policy.h"
#include "rizodiv/app.h"
#include "rizodiv/webhost/frontend.h"
#include "rizodiv/webhost/origin_gate.h"
#include "rizodiv/webhost/page_assets.h"

namespace rizodiv::account {
namespace {

// The portal preferences a session may carry back into the frame, each with the
// form its value must have in full.
const std::vector<std::pair<std::string, std::regex>>& portalPrefPatterns() {
  static const auto* patterns = new std::vector<std::pair<std::string, std::regex>>{
      {"disclaimer_accepted", std::regex("1")},
      {"cookie_consent", std::regex("(accepted|declined)")},
      {"cookie_consent_date", std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]{1,15}Z")},
      {"nimbrook.ui.mode", std::regex("(simple|expert)")},
      {"nimbrook.ui.mode.pending",
       std::regex("(none|[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-"
                  "[0-9a-fA-F]{12}:(simple|expert))")},
      {"tutorial_v1_done", std::regex("1")},
  };
  return *patterns;
}

// The script's body; `data` is the JSON object it acts on. Any failure (storage
// refused, a cross-origin parent) is silent.
constexpr char kScriptHead[] = "(function(){try{var d=";
constexpr char kScriptBody[] = R"JS(;var app=%APP%;
if(window.top===window||window.parent!==window.top)return;
var anc=location.ancestorOrigins;
if(!anc||anc.length!==1||anc[0]!==app)return;
if(location.origin!==d.origin)return;
if(location.pathname==="/api/auth/app-signin")return;
if(d.exp&&Date.now()>=d.exp)return;
var ls=window.localStorage;
if(ls.getItem("nimbrook_token")!==null)return;
ls.setItem("nimbrook_token",d.token);
ls.setItem("nimbrook_user",d.user);
Object.keys(d.prefs).forEach(function(k){if(ls.getItem(k)===null)ls.setItem(k,d.prefs[k]);});
window.parent.postMessage({type:"nimbrook-app",op:"session-restored"},app);
}catch(e){}})();)JS";

}  // namespace

const std::vector<std::string>& portalPrefKeys() {
  static const auto* keys = [] {
    auto* out = new std::vector<std::string>;
    for (const auto& [name, pattern] : portalPrefPatterns()) out->push_back(name);
    return out;
  }();
  return *keys;
}

bool portalPrefAllowed(const std::string& key, const std::string& value) {
  for (const auto& [name, pattern] : portalPrefPatterns()) {
    if (name == key) return std::regex_match(value, pattern);
  }
  return false;
}

std::string portalSessionScript(const std::string& server, const cloudWebSession* session) {
  if (!session || session->token.empty()) return "";
  const std::string portal = deployment::Current().NormalizeServer(server);
  auto url = deployment::parseURL(portal);
  if (!url || (url->scheme != "http" && url->scheme != "https") || url->hostname.empty()) {
    return "";
  }
  if (!session->user.is_object()) return "";
  // Kept as the service wrote it; the embedding below escapes what a page must not see.
  auto user = base::dumpJson(session->user, base::JsonEscape::kNone);
  if (!user) return "";
  nlohmann::ordered_json prefs = nlohmann::ordered_json::object();
  for (const auto& [key, value] : session->prefs) {
    if (portalPrefAllowed(key, value)) prefs[key] = value;
  }
  // The frame's origin keeps the port: the portal may be served from one.
  nlohmann::ordered_json data = {{"origin", webhost::originOf(portal)},
                                 {"token", session->token},
                                 {"user", *user},
                                 {"prefs", std::move(prefs)},
                                 {"exp", jwtExpiryMillis(session->token)}};
  auto embedded = base::dumpJson(data);
  auto origin = base::dumpJson(nlohmann::json(webhost::kStartOrigin));
  if (!embedded || !origin) return "";
  std::string body = kScriptBody;
  body.replace(body.find("%APP%"), 5, *origin);
  return kScriptHead + *embedded + body;
}

void syncPortalSessionLocked(App& app) {
  std::string script, sidebar;
  if (websiteAllowedLocked(app)) {
    script = portalSessionScript(app.server, app.cloudWeb.get());
    sidebar = portalSidebarScript(app.server, app.cloudWeb.get(), app.cloudWebLoginGeneration);
  }
  if (app.ctx && app.ctx->frontend) {
    app.ctx->frontend->installPortalSessionScript(script);
    app.ctx->frontend->installPortalSidebarScript(sidebar);
  }
}

}  // namespace rizodiv::account
