// Where a key may travel: https on the standard port, to one of the hosts its
// owner allowed (exact names, or a wildcard over one further label), never to an
// address given as a number, never to a denied path.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "rizodiv/vault/vault_index.h"
#include "rizodiv/vault/vault_request.h"

namespace rizodiv::vault {

// The normalised entry and whether it is valid.
std::pair<std::string, bool> vaultAllowedEntry(std::string_view entry);
bool vaultIsDNSName(std::string_view text);
bool vaultRegistrySuffix(std::string_view name);
bool vaultHostAllowed(std::string_view host, const std::vector<std::string>& entries);
// The lower-case ASCII form of a host (international names through UTS #46).
std::optional<std::string> vaultASCIIHost(std::string_view host);
bool vaultPathDenied(std::string_view path, const std::vector<std::string>& denylist);

// The URL rules of one call; a refusal has the code "host_not_allowed".
std::optional<vaultRefusal> checkHost(std::string_view url, const vaultRecord& rec);

bool vaultHasPlaceholder(std::string_view text);
bool vaultQuerySets(std::string_view rawQuery, std::string_view name);
// The request neither asks for the key through a placeholder nor already sets
// the place the key goes; a refusal has the code "placement_refused".
std::optional<vaultRefusal> checkPlacement(const secretHTTPRequest& req, const vaultRecord& rec);
// The request does not already carry the key in any form.
std::optional<vaultRefusal> checkNoKeyMaterial(std::string_view key, const secretHTTPRequest& req,
                                               const vaultRecord& rec);

}  // namespace rizodiv::vault
