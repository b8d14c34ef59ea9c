#include "rizodiv/page/bindings.h"

#include <fmt/format.h>

#include "base/json.h"

namespace rizodiv {

std::shared_ptr<webhost::Bindings> appBindings(const std::shared_ptr<App>& app) {
  auto b = std::make_shared<webhost::Bindings>();
  page::bindWindowMethods(*b, app);
  page::bindHomeMethods(*b, app);
  page::bindSettingsMethods(*b, app);
  page::bindAccountMethods(*b, app);
  page::bindPermissionMethods(*b, app);
  page::bindAppsMethods(*b, app);
  page::bindScreenMethods(*b, app);
  page::bindVaultMethods(*b, app);
  page::bindWebsiteMethods(*b, app);
  page::bindLocalMethods(*b, app);

  page::bindLocalModelMethods(*b, app);
  page::bindCLIMethods(*b, app);
  return b;
}

namespace page {

namespace {

base::Error badArg(const nlohmann::json& args, size_t i, std::string_view method, std::string_view want) {
  bool missing = !args.is_array() || i >= args.size();
  return base::Error(fmt::format("{}: argument {} {}", method, i + 1,
                                 missing ? "is missing" : fmt::format("must be {}", want)));
}

}  // namespace

base::Result<std::string> stringArg(const nlohmann::json& args, size_t i, std::string_view method) {
  if (!args.is_array() || i >= args.size() || !args[i].is_string()) return base::fail(badArg(args, i, method, "a text"));
  return args[i].get<std::string>();
}

base::Result<bool> boolArg(const nlohmann::json& args, size_t i, std::string_view method) {
  if (!args.is_array() || i >= args.size() || !args[i].is_boolean()) return base::fail(badArg(args, i, method, "true or false"));
  return args[i].get<bool>();
}

base::Result<int64_t> intArg(const nlohmann::json& args, size_t i, std::string_view method) {
  if (!args.is_array() || i >= args.size()) return base::fail(badArg(args, i, method, "a whole number"));
  // The page's numbers are doubles; a whole double within range is a whole number.
  if (auto n = base::jsonWholeNumber(args[i])) return *n;
  return base::fail(badArg(args, i, method, "a whole number"));
}

base::Result<std::vector<std::string>> stringListArg(const nlohmann::json& args, size_t i,
                                                     std::string_view method) {
  bool ok = args.is_array() && i < args.size() && args[i].is_array();
  std::vector<std::string> out;
  if (ok) {
    for (const auto& item : args[i]) {
      if (!item.is_string()) {
        ok = false;
        break;
      }
      out.push_back(item.get<std::string>());
    }
  }
  if (!ok) return base::fail(badArg(args, i, method, "a list of texts"));
  return out;
}

void bindSwitch(webhost::Bindings& b, const std::shared_ptr<App>& app, std::string_view name,
                void (*set)(App&, bool)) {
  b.bind(name, [app, set, name = std::string(name)](const nlohmann::json& args)
                   -> base::Result<nlohmann::json> {
    auto on = boolArg(args, 0, name);
    if (!on) return base::fail(on.error());
    set(*app, *on);
    return nullptr;
  });
}

}  // namespace page
}  // namespace rizodiv
