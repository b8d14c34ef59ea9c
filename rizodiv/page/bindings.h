// The methods the page calls as window.go.main.App.<Method>(...): one table built
// from the areas below, each binding its own methods to the program's functions.
// Arguments arrive as the JSON array the page passed; the helpers turn a missing or
// mistyped argument into an error the page's promise rejects with.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "rizodiv/webhost/bridge.h"

namespace rizodiv {

class App;

// Every method the page may call.
std::shared_ptr<webhost::Bindings> appBindings(const std::shared_ptr<App>& app);

namespace page {

// Argument `i` of `args` as the wanted type; "<method>: argument <i+1> must be …"
// when it is missing or of another type.
base::Result<std::string> stringArg(const nlohmann::json& args, size_t i, std::string_view method);
base::Result<bool> boolArg(const nlohmann::json& args, size_t i, std::string_view method);
base::Result<int64_t> intArg(const nlohmann::json& args, size_t i, std::string_view method);
base::Result<std::vector<std::string>> stringListArg(const nlohmann::json& args, size_t i,
                                                     std::string_view method);

// Binds `name` as a switch: one boolean in, nothing out.
void bindSwitch(webhost::Bindings& b, const std::shared_ptr<App>& app, std::string_view name,
                void (*set)(App&, bool));

// The areas, one file each.
void bindWindowMethods(webhost::Bindings& b, const std::shared_ptr<App>& app);      // window.cpp
void bindHomeMethods(webhost::Bindings& b, const std::shared_ptr<App>& app);        // home.cpp
void bindSettingsMethods(webhost::Bindings& b, const std::shared_ptr<App>& app);    // settings.cpp
void bindAccountMethods(webhost::Bindings& b, const std::shared_ptr<App>& app);     // account.cpp
void bindPermissionMethods(webhost::Bindings& b, const std::shared_ptr<App>& app);  // permissions.cpp
void bindAppsMethods(webhost::Bindings& b, const std::shared_ptr<App>& app);        // apps.cpp
void bindScreenMethods(webhost::Bindings& b, const std::shared_ptr<App>& app);      // screen.cpp
void bindVaultMethods(webhost::Bindings& b, const std::shared_ptr<App>& app);       // vault.cpp
void bindWebsiteMethods(webhost::Bindings& b, const std::shared_ptr<App>& app);     // website.cpp
void bindLocalMethods(webhost::Bindings& b, const std::shared_ptr<App>& app);       // local.cpp

void bindLocalModelMethods(webhost::Bindings& b, const std::shared_ptr<App>& app);    // models.cpp
void bindCLIMethods(webhost::Bindings& b, const std::shared_ptr<App>& app);           // cli.cpp

}  // namespace page
}  // namespace rizodiv
