// The vocabulary of permissions: the override catalog of the kinds a person can
// grant by hand (with the label, description and risk the window shows), the kinds
// other parts of the program make up on the fly ("agent:", "app:", "local_app:",
// "vault_use"), the words an agent may use instead of a kind, and the two lookups
// every prompt, notification and list uses to name and rate a kind.
//
// The catalog is built once, on first use, and never changes afterwards, so it is
// read without a lock from every task.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace rizodiv {
class App;
}

namespace rizodiv::permissions {

// Catalog kinds that other parts of the program name in code.
inline constexpr char kKindShellAccess[] = "shell_access";
inline constexpr char kKindBrowserControl[] = "browser_control";
inline constexpr char kKindBrowserJS[] = "browser_js";
inline constexpr char kKindRizodivControl[] = "rizodiv_control";
// The master kind: in ordinary checks a grant of it opens every other kind.
inline constexpr char kKindAll[] = "all";

// Dynamic kinds.
inline constexpr char kKindPrefixAgent[] = "agent:";
inline constexpr char kKindPrefixApp[] = "app:";
inline constexpr char kKindPrefixLocalApp[] = "local_app:";
inline constexpr char kKindVaultUse[] = "vault_use";

inline constexpr char kRiskHigh[] = "high";
inline constexpr char kRiskMedium[] = "medium";

struct overrideText {
  std::string Label;
  std::string Description;
};

// One built catalog entry.
struct overrideMeta {
  std::string Kind;
  std::string Label;
  std::string Description;
  // "high" or "medium".
  std::string Risk;
};

// The catalog as the texts of `platform` ("windows", "linux", ...) give it: each
// row's text for that platform where the row has one, else its default text.
std::vector<overrideMeta> buildOverrideCatalog(std::string_view platform);

// The catalog of this build (the Linux texts), 20 entries in catalog order.
const std::vector<overrideMeta>& overrideCatalog();

// The catalog entry of exactly `kind`, or null.
const overrideMeta* catalogEntry(std::string_view kind);
inline bool isCatalogKind(std::string_view kind) { return catalogEntry(kind) != nullptr; }

// The kind an agent's word stands for ("shell", "rizodiv", "screen", "browser"),
// looked up trimmed and lower-cased; "" when the word is no alias.
std::string aliasKind(std::string_view word);

// The port of a local-app port kind: "local_app:" and 1 to 65535 in plain decimal,
// without sign or leading zeros.
std::optional<int> localAppPort(std::string_view kind);

// Kinds asked for on every use and never held as a grant: "vault_use" and the
// "app:" installs.
bool askedEachTime(std::string_view kind);
// Kinds only a grant of their own opens ("all" does not count): "shell_access"
// and the local-app port kinds.
bool strictKind(std::string_view kind);

// An agent slug as it may be read back from a file: 1 to 64 characters of
// A-Z, a-z, 0-9, ".", "_" and "-".
bool validAgentSlug(std::string_view slug);

// The display label of any kind.
std::string labelFor(std::string_view kind);
// "high" or "medium" for any kind; "high" for kinds outside the catalog.
std::string riskFor(std::string_view kind);

// Bound: the whole catalog as {"kind", "label", "description", "risk"} maps, in
// catalog order. Nothing is filtered; the page hides what the computer cannot do.
nlohmann::ordered_json SecurityCatalog(App& app);

}  // namespace rizodiv::permissions
