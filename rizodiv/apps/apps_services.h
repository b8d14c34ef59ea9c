// What the shell, the lanes and the sign-in ask of local apps: the one apps
// runtime, the app commands of the cloud, where apps are installed, how an
// app-install grant is recognised and which account a token belongs to.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "rizodiv/permissions/requester.h"

namespace rizodiv {
class App;
}

namespace rizodiv::apps {

class appsRuntime;

// The App's one apps runtime, made on first use; never none.
std::shared_ptr<appsRuntime> appsRT(App& app);

// The folder that holds one folder per installed app: "nimbrook/apps" in the
// XDG data folder (XDG_DATA_HOME when absolute, else ~/.local/share).
std::string appsRootDir();

// The app slug of an app-install grant kind ("app:" and a slug of 1 to 64 of
// a-z, 0-9, "_", "-", beginning with a letter or digit); none for other kinds.
std::optional<std::string> appInstallSlug(std::string_view kind);

// The signed-in account as the page sees it.
struct accountIdentity {
  std::string server;
  std::string accountId;
  std::string companyId;
  bool operator==(const accountIdentity&) const = default;
};
// The normalised server and the token's "sub" and "company_id" claims; all three
// empty when the token is empty or names neither.
accountIdentity accountFrom(std::string_view server, std::string_view token);
nlohmann::ordered_json toJson(const accountIdentity& account);

// Runs one "app_" command of the connection whose context is `ctx`; every
// outcome is a reply map. Writes the activity entries of refusals.
nlohmann::json executeAppVerb(App& app, const base::ContextPtr& ctx, const nlohmann::json& cmd);

// One activity entry of the apps subsystem; the detail is cut to 200 characters.
void logLine(App& app, const std::string& action, const std::string& slug,
             const std::string& status, const std::string& detail,
             const permissions::grantRequester& who);

struct AppsView;
// The page's methods for local apps; each answers "" or a sentence for the
// person.
AppsView ListApps(App& app);
std::string SetAppEnabled(App& app, const std::string& id, bool on);
std::string UninstallApp(App& app, const std::string& id);
// `n` of 0 or less means 200; more than 500 means 500.
std::vector<std::string> AppLogs(App& app, const std::string& id, int64_t n);
std::string OfferAppConsent(App& app, const std::string& id);
std::string OpenAppFolder(App& app, const std::string& id);

}  // namespace rizodiv::apps
