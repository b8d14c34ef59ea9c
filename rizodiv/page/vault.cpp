// The methods of the Keys view and its key dialog and PIN prompt. Key and PIN
// texts pass straight from the arguments into the vault, which wipes them.
#include "rizodiv/app.h"
#include "rizodiv/page/bindings.h"
#include "rizodiv/vault/vault_keys.h"

namespace rizodiv::page {

void bindVaultMethods(webhost::Bindings& b, const std::shared_ptr<App>& app) {
  using Json = nlohmann::json;
  auto status = [](const base::Status& s) -> base::Result<Json> {
    if (!s) return base::fail(s.error());
    return nullptr;
  };

  b.bind("VaultBeginEnroll", [app](const Json& args) -> base::Result<Json> {
    auto ref = stringArg(args, 0, "VaultBeginEnroll");
    if (!ref) return base::fail(ref.error());
    auto ticket = vault::VaultBeginEnroll(*app, *ref);
    if (!ticket) return base::fail(ticket.error());
    return Json(vault::toJson(*ticket));
  });
  b.bind("VaultCancelEnroll", [app](const Json& args) -> base::Result<Json> {
    auto ref = stringArg(args, 0, "VaultCancelEnroll");
    if (!ref) return base::fail(ref.error());
    vault::VaultCancelEnroll(*app, *ref);
    return nullptr;
  });
  b.bind("VaultSubmitEnroll", [app](const Json& args) -> base::Result<Json> {
    auto ref = stringArg(args, 0, "VaultSubmitEnroll");
    if (!ref) return base::fail(ref.error());
    auto key = stringArg(args, 1, "VaultSubmitEnroll");
    if (!key) return base::fail(key.error());
    auto options = vault::enrollOptionsFromJson(args.size() > 2 ? args[2] : Json());
    if (!options) {
      vault::zero(*key);
      return base::fail(options.error());
    }
    auto rec = vault::VaultSubmitEnroll(*app, *ref, std::move(*key), *options);
    if (!rec) return base::fail(rec.error());
    return Json(vault::vaultRecordJson(*rec));
  });
  b.bind("VaultList", [app](const Json&) -> base::Result<Json> {
    Json out = Json::array();
    for (const auto& r : vault::VaultList(*app)) out.push_back(Json(vault::vaultRecordJson(r)));
    return out;
  });
  b.bind("VaultRemove", [app, status](const Json& args) -> base::Result<Json> {
    auto id = stringArg(args, 0, "VaultRemove");
    if (!id) return base::fail(id.error());
    return status(vault::VaultRemove(*app, *id));
  });
  b.bind("VaultReplaceKey", [app, status](const Json& args) -> base::Result<Json> {
    auto id = stringArg(args, 0, "VaultReplaceKey");
    if (!id) return base::fail(id.error());
    auto key = stringArg(args, 1, "VaultReplaceKey");
    if (!key) return base::fail(key.error());
    auto protection = vault::protectionFromJson(args.size() > 2 ? args[2] : Json());
    if (!protection) {
      vault::zero(*key);
      return base::fail(protection.error());
    }
    return status(vault::VaultReplaceKey(*app, *id, std::move(*key), *protection));
  });
  b.bind("VaultSetPaused", [app, status](const Json& args) -> base::Result<Json> {
    auto id = stringArg(args, 0, "VaultSetPaused");
    if (!id) return base::fail(id.error());
    auto paused = boolArg(args, 1, "VaultSetPaused");
    if (!paused) return base::fail(paused.error());
    return status(vault::VaultSetPaused(*app, *id, *paused));
  });
  b.bind("VaultActivityLog", [app](const Json& args) -> base::Result<Json> {
    auto n = intArg(args, 0, "VaultActivityLog");
    return Json(vault::toJson(vault::VaultActivityLog(*app, n ? *n : 0)));
  });
  b.bind("VaultStatusInfo", [app](const Json&) -> base::Result<Json> {
    return Json(vault::toJson(vault::VaultStatusInfo(*app)));
  });
  b.bind("VaultSetPIN", [app, status](const Json& args) -> base::Result<Json> {
    auto current = stringArg(args, 0, "VaultSetPIN");
    if (!current) return base::fail(current.error());
    auto next = stringArg(args, 1, "VaultSetPIN");
    if (!next) {
      vault::zero(*current);
      return base::fail(next.error());
    }
    return status(vault::VaultSetPIN(*app, std::move(*current), std::move(*next)));
  });
  b.bind("VaultAnswerPIN", [app](const Json& args) -> base::Result<Json> {
    auto id = stringArg(args, 0, "VaultAnswerPIN");
    if (!id) return base::fail(id.error());
    auto pin = stringArg(args, 1, "VaultAnswerPIN");
    if (!pin) return base::fail(pin.error());
    return Json(vault::VaultAnswerPIN(*app, *id, std::move(*pin)));
  });
}

}  // namespace rizodiv::page
