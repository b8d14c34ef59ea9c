// The methods of the sign-in view, the pairing question and the account part of
// the settings view. Each sign-in method answers "" or the sentence to show; the
// page shows the sentence as it is.
#include "rizodiv/account/account.h"
#include "rizodiv/account/adoption.h"
#include "rizodiv/account/browser_login.h"
#include "rizodiv/account/chat_history.h"
#include "rizodiv/account/claude_oauth.h"
#include "rizodiv/account/cloud_web.h"
#include "rizodiv/account/device_api.h"
#include "rizodiv/account/device_signout.h"
#include "rizodiv/account/fingerprint.h"
#include "rizodiv/account/locked_signin.h"
#include "rizodiv/account/login.h"
#include "rizodiv/account/portal_extras.h"
#include "rizodiv/account/portal_handoff.h"
#include "rizodiv/account/tokens.h"
#include "rizodiv/account/website_events.h"
#include "rizodiv/account/website_policy.h"
#include "rizodiv/files/file_services.h"
#include "rizodiv/app.h"
#include "rizodiv/live_poke.h"
#include "rizodiv/page/bindings.h"
#include "platform/machine_id.h"

namespace rizodiv::page {

void bindAccountMethods(webhost::Bindings& b, const std::shared_ptr<App>& app) {
  using Json = nlohmann::json;

  b.bind("ClearPortalCache",
         [app](const Json&) -> base::Result<Json> { return account::ClearPortalCache(*app); });
  // What a pasted value is, without asking the service.
  b.bind("DescribeToken", [app](const Json& args) -> base::Result<Json> {
    auto text = stringArg(args, 0, "DescribeToken");
    if (!text) return base::fail(text.error());
    return Json(account::toJson(account::describeToken(*text, app->clock->now())));
  });
  b.bind("LoginWithToken", [app](const Json& args) -> base::Result<Json> {
    auto server = stringArg(args, 0, "LoginWithToken");
    if (!server) return base::fail(server.error());
    auto token = stringArg(args, 1, "LoginWithToken");
    if (!token) return base::fail(token.error());
    return account::LoginWithToken(*app, *server, *token);
  });
  b.bind("LoginWithPassword", [app](const Json& args) -> base::Result<Json> {
    auto server = stringArg(args, 0, "LoginWithPassword");
    if (!server) return base::fail(server.error());
    auto email = stringArg(args, 1, "LoginWithPassword");
    if (!email) return base::fail(email.error());
    auto password = stringArg(args, 2, "LoginWithPassword");
    if (!password) return base::fail(password.error());
    return account::LoginWithPassword(*app, *server, *email, *password);
  });
  // Waits until the browser sign-in ends: adopted, refused, cancelled or timed out.
  b.bind("LoginWithBrowser", [app](const Json& args) -> base::Result<Json> {
    auto server = stringArg(args, 0, "LoginWithBrowser");
    if (!server) return base::fail(server.error());
    return account::LoginWithBrowser(*app, *server);
  });
  // The stored sign-in waits behind a locked keyring: the keyring's own prompt.
  b.bind("UnlockKeyring",
         [app](const Json&) -> base::Result<Json> { return account::UnlockKeyring(*app); });
  b.bind("UpgradeSignIn",
         [app](const Json&) -> base::Result<Json> { return account::UpgradeSignIn(*app); });
  b.bind("CancelBrowserLogin", [app](const Json&) -> base::Result<Json> {
    account::CancelBrowserLogin(*app);
    return nullptr;
  });
  b.bind("TestConnection",
         [app](const Json&) -> base::Result<Json> { return account::TestConnection(*app); });
  b.bind("ListAgents",
         [app](const Json&) -> base::Result<Json> { return account::ListAgents(*app); });
  // The page passes back the fingerprint of the request it showed: an answer is
  // only ever taken for that request. Without one nothing is approved.
  b.bind("ResolveDevicePairing", [app](const Json& args) -> base::Result<Json> {
    auto approve = boolArg(args, 0, "ResolveDevicePairing");
    if (!approve) return base::fail(approve.error());
    std::string fingerprint;
    if (args.is_array() && args.size() > 1 && args[1].is_string())
      fingerprint = args[1].get<std::string>();
    account::ResolveDevicePairing(*app, *approve, fingerprint);
    return nullptr;
  });
  b.bind("SetServer", [app](const Json& args) -> base::Result<Json> {
    auto url = stringArg(args, 0, "SetServer");
    if (!url) return base::fail(url.error());
    return account::SetServer(*app, *url);
  });
  b.bind("ListDeviceAgents", [app](const Json&) -> base::Result<Json> {
    return account::toJson(account::ListDeviceAgents(*app));
  });
  b.bind("SetSharedAgents", [app](const Json& args) -> base::Result<Json> {
    auto slugs = stringListArg(args, 0, "SetSharedAgents");
    if (!slugs) return base::fail(slugs.error());
    return account::toJson(account::SetSharedAgents(*app, *slugs));
  });
  b.bind("ShareAgent", [app](const Json& args) -> base::Result<Json> {
    auto slug = stringArg(args, 0, "ShareAgent");
    if (!slug) return base::fail(slug.error());
    auto on = boolArg(args, 1, "ShareAgent");
    if (!on) return base::fail(on.error());
    return account::toJson(account::ShareAgent(*app, *slug, *on));
  });
  b.bind("SetAgentScreenControl", [app](const Json& args) -> base::Result<Json> {
    auto slug = stringArg(args, 0, "SetAgentScreenControl");
    if (!slug) return base::fail(slug.error());
    auto allowed = boolArg(args, 1, "SetAgentScreenControl");
    if (!allowed) return base::fail(allowed.error());
    return account::toJson(account::SetAgentScreenControl(*app, *slug, *allowed));
  });
  b.bind("SetComputerIdentity", [app](const Json& args) -> base::Result<Json> {
    auto name = stringArg(args, 0, "SetComputerIdentity");
    if (!name) return base::fail(name.error());
    auto description = stringArg(args, 1, "SetComputerIdentity");
    if (!description) return base::fail(description.error());
    return account::toJson(account::SetComputerIdentity(*app, *name, *description));
  });
  // The cloud portal and Zodadore Zavo access.
  b.bind("PortalTarget", [app](const Json&) -> base::Result<Json> {
    return account::toJson(account::PortalTarget(*app));
  });
  b.bind("RecheckPortal", [app](const Json&) -> base::Result<Json> {
    return account::toJson(account::RecheckPortal(*app));
  });
  b.bind("CloudPortalSignIn", [app](const Json&) -> base::Result<Json> {
    auto url = account::CloudPortalSignIn(*app);
    if (!url) return base::fail(url.error());
    return Json{{"url", *url}};
  });
  // Asked by the portal frames through the page, which passes the frame's checked
  // origin; the SSH gate checks it again against the service and the session.
  b.bind("AppIdentity", [](const Json&) -> base::Result<Json> {
    return Json{{"fingerprint", account::deviceFingerprint()}, {"hostname", platform::hostName()}};
  });
  b.bind("LivePokeStatus", [app](const Json&) -> base::Result<Json> {
    return toJson(LivePokeStatus(*app));
  });
  // The Claude authorization's loopback receiver; the page ties it to one frame.
  b.bind("ClaudeOAuthListen", [app](const Json& args) -> base::Result<Json> {
    auto lang = stringArg(args, 0, "ClaudeOAuthListen");
    if (!lang) return base::fail(lang.error());
    auto port = account::ClaudeOAuthListen(*app, *lang);
    if (!port) return base::fail(port.error());
    return Json(*port);
  });
  b.bind("ClaudeOAuthArm", [](const Json& args) -> base::Result<Json> {
    auto port = intArg(args, 0, "ClaudeOAuthArm");
    if (!port) return base::fail(port.error());
    auto state = stringArg(args, 1, "ClaudeOAuthArm");
    if (!state) return base::fail(state.error());
    if (auto armed = account::ClaudeOAuthArm(static_cast<int>(*port), *state); !armed) {
      return base::fail(armed.error());
    }
    return Json();
  });
  b.bind("ClaudeOAuthWait", [](const Json& args) -> base::Result<Json> {
    auto port = intArg(args, 0, "ClaudeOAuthWait");
    if (!port) return base::fail(port.error());
    auto result = account::ClaudeOAuthWait(static_cast<int>(*port));
    if (!result) return base::fail(result.error());
    return Json(*result);
  });
  b.bind("ClaudeOAuthCancel", [](const Json& args) -> base::Result<Json> {
    auto port = intArg(args, 0, "ClaudeOAuthCancel");
    if (port) account::ClaudeOAuthCancel(static_cast<int>(*port));
    return Json();
  });
  b.bind("DiscoverChatHistory", [app](const Json& args) -> base::Result<Json> {
    auto origin = stringArg(args, 0, "DiscoverChatHistory");
    if (!origin) return base::fail(origin.error());
    return account::DiscoverChatHistory(*app, *origin);
  });
  b.bind("ReadChatHistory", [app](const Json& args) -> base::Result<Json> {
    auto origin = stringArg(args, 0, "ReadChatHistory");
    if (!origin) return base::fail(origin.error());
    auto id = stringArg(args, 1, "ReadChatHistory");
    if (!id) return base::fail(id.error());
    return account::ReadChatHistory(*app, *origin, *id);
  });
  b.bind("ReadChatHistoryChunk", [app](const Json& args) -> base::Result<Json> {
    auto origin = stringArg(args, 0, "ReadChatHistoryChunk");
    if (!origin) return base::fail(origin.error());
    auto id = stringArg(args, 1, "ReadChatHistoryChunk");
    if (!id) return base::fail(id.error());
    auto offset = intArg(args, 2, "ReadChatHistoryChunk");
    if (!offset) return base::fail(offset.error());
    return account::ReadChatHistoryChunk(*app, *origin, *id, *offset);
  });
  // Anything refused answers false, never an error.
  b.bind("SavePortalSidebarState", [app](const Json& args) -> base::Result<Json> {
    auto origin = stringArg(args, 0, "SavePortalSidebarState");
    auto user = stringArg(args, 1, "SavePortalSidebarState");
    auto generation = intArg(args, 2, "SavePortalSidebarState");
    auto value = stringArg(args, 3, "SavePortalSidebarState");
    if (!origin || !user || !generation || *generation < 0 || !value) return Json(false);
    return Json(account::SavePortalSidebarState(*app, *origin, *user,
                                                static_cast<uint64_t>(*generation), *value));
  });
  b.bind("SavePortalPrefs", [app](const Json& args) -> base::Result<Json> {
    auto origin = stringArg(args, 0, "SavePortalPrefs");
    auto user = stringArg(args, 1, "SavePortalPrefs");
    auto generation = intArg(args, 2, "SavePortalPrefs");
    if (!origin || !user || !generation || *generation < 0 || args.size() < 4 || !args[3].is_object()) {
      return Json(false);
    }
    std::map<std::string, std::string> prefs;
    for (const auto& [key, value] : args[3].items()) {
      if (!value.is_string()) return Json(false);
      prefs[key] = value.get<std::string>();
    }
    return Json(account::SavePortalPrefs(*app, *origin, *user, static_cast<uint64_t>(*generation), prefs));
  });
  b.bind("SaveDownload", [app](const Json& args) -> base::Result<Json> {
    auto name = stringArg(args, 0, "SaveDownload");
    if (!name) return base::fail(name.error());
    auto data = stringArg(args, 1, "SaveDownload");
    if (!data) return base::fail(data.error());
    account::downloadResult r = account::SaveDownload(*app, *name, *data);
    if (!r.error.empty()) return base::fail(r.error);
    return Json(r.saved);
  });
  b.bind("TakeNoticeTarget", [app](const Json&) -> base::Result<Json> {
    return Json(account::TakeNoticeTarget(app->clock->now()));
  });
  b.bind("DiscoverSSHConnections", [app](const Json& args) -> base::Result<Json> {
    auto origin = stringArg(args, 0, "DiscoverSSHConnections");
    if (!origin) return base::fail(origin.error());
    return files::DiscoverSSHConnections(*app, *origin);
  });
  b.bind("ImportSSHConnections", [app](const Json& args) -> base::Result<Json> {
    auto origin = stringArg(args, 0, "ImportSSHConnections");
    if (!origin) return base::fail(origin.error());
    auto aliases = stringListArg(args, 1, "ImportSSHConnections");
    if (!aliases) return base::fail(aliases.error());
    auto locale = stringArg(args, 2, "ImportSSHConnections");
    if (!locale) return base::fail(locale.error());
    return files::ImportSSHConnections(*app, *origin, *aliases, *locale);
  });
  b.bind("WebsitePolicy", [app](const Json&) -> base::Result<Json> {
    return account::toJson(account::WebsitePolicy(*app));
  });
  b.bind("RequestWebsiteAccess", [app](const Json& args) -> base::Result<Json> {
    auto role = stringArg(args, 0, "RequestWebsiteAccess");
    if (!role) return base::fail(role.error());
    return account::toJson(account::RequestWebsiteAccess(*app, *role));
  });
  b.bind("OpenWebsiteApproval", [app](const Json& args) -> base::Result<Json> {
    auto device = stringArg(args, 0, "OpenWebsiteApproval");
    if (!device) return base::fail(device.error());
    account::OpenWebsiteApproval(*app, *device);
    return nullptr;
  });
  b.bind("WebsiteRequests",
         [app](const Json&) -> base::Result<Json> { return account::WebsiteRequests(*app); });
  b.bind("DismissWebsiteRequest", [app](const Json& args) -> base::Result<Json> {
    auto id = intArg(args, 0, "DismissWebsiteRequest");
    if (!id) return base::fail(id.error());
    account::DismissWebsiteRequest(*app, *id);
    return nullptr;
  });
  b.bind("SignOut",
         [app](const Json&) -> base::Result<Json> { return account::SignOut(*app); });
  b.bind("Logout", [app](const Json&) -> base::Result<Json> {
    account::Logout(*app);
    return nullptr;
  });
}

}  // namespace rizodiv::page
