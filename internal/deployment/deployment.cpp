#include "internal/deployment/deployment.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>

#include "base/strings.h"
#include "internal/deployment/inputs.h"
#include "internal/deployment/url.h"

namespace deployment {

using base::asciiLower;
using base::equalFold;
using base::trimSpace;

// The production installation. The aliases are templates: "{base_domain}" is
// replaced by whatever base domain the build ends up with.
constinit const std::string_view kEmbeddedDefaults = R"json({
  "base_domain": "nimbrook.ai",
  "site_url": "",
  "update_base_url": "",
  "server_aliases": ["app.{base_domain}", "www.{base_domain}"]
})json";

namespace {

constexpr std::string_view kBaseDomainError =
    "BASE_DOMAIN must be a DNS hostname without scheme, port or path";
constexpr std::string_view kSiteURLError = "SITE_URL must be an HTTPS origin";
constexpr std::string_view kUpdateBaseURLError =
    "RIZODIV_UPDATE_BASE_URL must be an HTTPS URL with a canonical download directory";
constexpr std::string_view kServerAliasesError =
    "RIZODIV_SERVER_ALIASES must contain DNS hostnames";

constexpr std::string_view kDownloadsPath = "/downloads/nimbrook-rizodiv/";
constexpr std::string_view kBaseDomainPlaceholder = "{base_domain}";
constexpr std::string_view kNoAliases = "-";

std::string_view trimTrailingSlashes(std::string_view s) {
  while (s.ends_with('/')) s.remove_suffix(1);
  return s;
}

// Lower-cases a text that must end up a DNS host name. Besides ASCII, only two
// characters have an ASCII lower case (KELVIN SIGN and LATIN CAPITAL LETTER I
// WITH DOT ABOVE); every other non-ASCII character is kept, and the name is
// then refused by `validDomain` whatever its lower case would have been.
std::string lowerHostText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    if (s.substr(i).starts_with("\u212A")) {
      out.push_back('k');
      i += 3;
    } else if (s.substr(i).starts_with("\u0130")) {
      out.push_back('i');
      i += 2;
    } else {
      out.push_back(asciiLower(s[i]));
      ++i;
    }
  }
  return out;
}

std::string replaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  for (size_t pos = 0;;) {
    const size_t found = s.find(from, pos);
    if (found == std::string_view::npos) {
      out.append(s.substr(pos));
      return out;
    }
    out.append(s.substr(pos, found - pos));
    out.append(to);
    pos = found + from.size();
  }
}

bool isHttpsOrigin(std::string_view text) {
  const auto url = parseURL(text);
  return url && url->scheme == "https" && !url->hostname.empty() && !url->hasUser &&
         url->path.empty() && url->rawQuery.empty() && !url->forceQuery && !url->hasFragment;
}

bool isHttpsDirectory(std::string_view text) {
  const auto url = parseURL(text);
  return url && url->scheme == "https" && !url->hostname.empty() && !url->hasUser &&
         url->rawQuery.empty() && !url->forceQuery && !url->hasFragment &&
         url->escapedPath() == url->path && url->path != "/" &&
         cleanPath(url->path) + "/" == url->path;
}

base::Error defaultsError(std::string detail) {
  return base::Error("deployment defaults: " + std::move(detail));
}

base::Result<Config> decodeDefaults(std::string_view document) {
  nlohmann::json json;
  try {
    json = nlohmann::json::parse(document);
  } catch (const nlohmann::json::parse_error& e) {
    std::string_view what = e.what();
    // Drop the library's "[json.exception.parse_error.N] " tag.
    if (const size_t tag = what.find("] ");
        what.starts_with('[') && tag != std::string_view::npos) {
      what.remove_prefix(tag + 2);
    }
    return std::unexpected(defaultsError(std::string(what)));
  }
  if (!json.is_object()) return std::unexpected(defaultsError("not a JSON object"));

  Config config;
  const std::pair<std::string_view, std::string*> texts[] = {
      {"base_domain", &config.BaseDomain},
      {"site_url", &config.SiteURL},
      {"update_base_url", &config.UpdateBaseURL},
  };
  for (const auto& [key, field] : texts) {
    const auto it = json.find(key);
    if (it == json.end())
      return std::unexpected(defaultsError("missing \"" + std::string(key) + "\""));
    if (!it->is_string()) {
      return std::unexpected(defaultsError("\"" + std::string(key) + "\" must be a string"));
    }
    *field = it->get<std::string>();
  }
  const auto aliases = json.find("server_aliases");
  if (aliases == json.end()) return std::unexpected(defaultsError("missing \"server_aliases\""));
  if (!aliases->is_array()) {
    return std::unexpected(defaultsError("\"server_aliases\" must be a list of strings"));
  }
  for (const auto& alias : *aliases) {
    if (!alias.is_string()) {
      return std::unexpected(defaultsError("\"server_aliases\" must be a list of strings"));
    }
    config.ServerAliases.push_back(alias.get<std::string>());
  }
  // The document has exactly these four keys; another one is a misspelling that
  // would otherwise leave a field silently at its default.
  for (const auto& [key, value] : json.items()) {
    if (key != "base_domain" && key != "site_url" && key != "update_base_url" &&
        key != "server_aliases") {
      return std::unexpected(defaultsError("unknown key \"" + key + "\""));
    }
  }
  return config;
}

std::vector<std::string> splitAliases(std::string_view value) {
  std::vector<std::string> out;
  for (size_t start = 0;;) {
    const size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) {
      out.emplace_back(value.substr(start));
      return out;
    }
    out.emplace_back(value.substr(start, comma - start));
    start = comma + 1;
  }
}

Config loadCurrentOrExit() {
  auto config = loadDeployment(kEmbeddedDefaults, kBuildValues.baseDomain, kBuildValues.siteURL,
                               kBuildValues.updateBaseURL, kBuildValues.serverAliases);
  if (!config) {
    const std::string line = config.error().message() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::exit(1);
  }
  return *std::move(config);
}

}  // namespace

bool validDomain(std::string_view name) {
  if (name.size() > 253 || name.find('.') == std::string_view::npos) return false;
  const std::string text(name);
  unsigned char address[16];
  if (inet_pton(AF_INET, text.c_str(), address) == 1 ||
      inet_pton(AF_INET6, text.c_str(), address) == 1) {
    return false;
  }
  for (size_t start = 0; start <= name.size();) {
    size_t end = name.find('.', start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view label = name.substr(start, end - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') {
      return false;
    }
    for (char c : label) {
      if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
    }
    start = end + 1;
  }
  return true;
}

base::Result<Config> Resolve(std::string_view baseDomain, std::string_view siteURL,
                             std::string_view updateBaseURL, std::vector<std::string>& aliases) {
  Config config;
  config.BaseDomain = lowerHostText(trimSpace(baseDomain));
  if (!validDomain(config.BaseDomain)) return base::fail(std::string(kBaseDomainError));

  const std::string site = siteURL.empty() ? "https://" + config.BaseDomain : std::string(siteURL);
  config.SiteURL = trimTrailingSlashes(trimSpace(site));
  if (!isHttpsOrigin(config.SiteURL)) return base::fail(std::string(kSiteURLError));

  const std::string update = updateBaseURL.empty() ? config.SiteURL + std::string(kDownloadsPath)
                                                   : std::string(updateBaseURL);
  config.UpdateBaseURL = std::string(trimTrailingSlashes(trimSpace(update))) + "/";
  if (!isHttpsDirectory(config.UpdateBaseURL)) return base::fail(std::string(kUpdateBaseURLError));

  for (std::string& alias : aliases) {
    alias = lowerHostText(trimSpace(replaceAll(alias, kBaseDomainPlaceholder, config.BaseDomain)));
    if (!validDomain(alias)) return base::fail(std::string(kServerAliasesError));
  }
  config.ServerAliases = aliases;
  return config;
}

std::string Config::NormalizeServer(std::string_view server) const {
  const std::string_view text = trimTrailingSlashes(trimSpace(server));
  if (text.empty() || equalFold(text, BaseDomain)) return SiteURL;
  for (const std::string& alias : ServerAliases) {
    if (equalFold(text, alias) || equalFold(text, "https://" + alias) ||
        equalFold(text, "http://" + alias)) {
      return SiteURL;
    }
  }
  return std::string(text);
}

base::Result<Config> loadDeployment(std::string_view defaultsJson, std::string_view baseDomain,
                                    std::string_view siteURL, std::string_view updateBaseURL,
                                    std::string_view aliasesValue) {
  auto defaults = decodeDefaults(defaultsJson);
  if (!defaults) return std::unexpected(std::move(defaults).error());
  Config& config = *defaults;

  if (!baseDomain.empty()) config.BaseDomain = baseDomain;
  if (!siteURL.empty()) config.SiteURL = siteURL;
  if (!updateBaseURL.empty()) config.UpdateBaseURL = updateBaseURL;
  if (aliasesValue == kNoAliases) {
    config.ServerAliases.clear();
  } else if (!aliasesValue.empty()) {
    config.ServerAliases = splitAliases(aliasesValue);
  }

  auto resolved =
      Resolve(config.BaseDomain, config.SiteURL, config.UpdateBaseURL, config.ServerAliases);
  if (!resolved) {
    base::Error cause = std::move(resolved).error();
    std::string message = "deployment configuration: " + cause.message();
    return std::unexpected(base::Error::wrap(std::move(message), std::move(cause)));
  }
  return resolved;
}

const Config& Current() {
  static const Config current = loadCurrentOrExit();
  return current;
}

void ensureDeploymentOrExit() { Current(); }

}  // namespace deployment
