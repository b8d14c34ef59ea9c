// The methods of the permission prompt and the live overrides: the catalog the
// manual grant form offers, granting and revoking by hand, the list of live
// overrides, and the page's answers to the pending prompt.
#include "rizodiv/app.h"
#include "rizodiv/page/bindings.h"
#include "rizodiv/permissions/catalog.h"
#include "rizodiv/permissions/overrides.h"
#include "rizodiv/permissions/prompt_services.h"

namespace rizodiv::page {

namespace {

using Json = nlohmann::json;

// The program's answers carry texts an agent wrote (the prompt's detail, labels);
// the bridge replaces bytes that are not UTF-8 when it writes the answer.
Json forPage(const nlohmann::ordered_json& value) { return Json(value); }

}  // namespace

void bindPermissionMethods(webhost::Bindings& b, const std::shared_ptr<App>& app) {
  namespace perm = permissions;

  b.bind("SecurityCatalog",
         [app](const Json&) -> base::Result<Json> { return forPage(perm::SecurityCatalog(*app)); });
  b.bind("ListOverrides",
         [app](const Json&) -> base::Result<Json> { return forPage(perm::ListOverrides(*app)); });
  b.bind("GrantOverride", [app](const Json& args) -> base::Result<Json> {
    auto kind = stringArg(args, 0, "GrantOverride");
    if (!kind) return base::fail(kind.error());
    auto seconds = intArg(args, 1, "GrantOverride");
    if (!seconds) return base::fail(seconds.error());
    return perm::GrantOverride(*app, *kind, *seconds);
  });
  b.bind("RevokeOverride", [app](const Json& args) -> base::Result<Json> {
    auto kind = stringArg(args, 0, "RevokeOverride");
    if (!kind) return base::fail(kind.error());
    perm::RevokeOverride(*app, *kind);
    return nullptr;
  });
  b.bind("RevokeAllOverrides", [app](const Json&) -> base::Result<Json> {
    perm::RevokeAllOverrides(*app);
    return nullptr;
  });

  b.bind("PendingGrantPrompt",
         [app](const Json&) -> base::Result<Json> { return forPage(perm::PendingGrantPrompt(*app)); });
  b.bind("RespondGrantPrompt", [app](const Json& args) -> base::Result<Json> {
    auto id = stringArg(args, 0, "RespondGrantPrompt");
    if (!id) return base::fail(id.error());
    auto seconds = intArg(args, 1, "RespondGrantPrompt");
    if (!seconds) return base::fail(seconds.error());
    perm::RespondGrantPrompt(*app, *id, *seconds);
    return nullptr;
  });
  b.bind("RespondGrantPromptVerified", [app](const Json& args) -> base::Result<Json> {
    auto id = stringArg(args, 0, "RespondGrantPromptVerified");
    if (!id) return base::fail(id.error());
    auto seconds = intArg(args, 1, "RespondGrantPromptVerified");
    if (!seconds) return base::fail(seconds.error());
    return perm::RespondGrantPromptVerified(*app, *id, *seconds);
  });
  b.bind("RespondGrantPromptRemember", [app](const Json& args) -> base::Result<Json> {
    auto id = stringArg(args, 0, "RespondGrantPromptRemember");
    if (!id) return base::fail(id.error());
    return perm::RespondGrantPromptRemember(*app, *id);
  });
}

}  // namespace rizodiv::page
