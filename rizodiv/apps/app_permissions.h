// What a local app may use: read from its manifest and the install offer,
// compared with what the person allowed, and worded for the page, the
// notification and the phone.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace rizodiv::apps {

struct appFolder {
  std::string Name;
  std::string Mode;  // "read" or "write"
  std::string Path;  // empty until a folder of this computer is chosen
  bool operator==(const appFolder&) const = default;
};

struct appPermissions {
  std::vector<appFolder> Folders;
  bool Network = false;
  bool LLM = false;
  std::vector<std::string> Agents;
  bool Data = false;
  bool Events = false;
  std::vector<std::string> Tools;
};

// One row of the permission list: an i18n key and its placeholders.
struct PermRow {
  std::string Key;
  std::map<std::string, std::string> Vars;
  bool operator==(const PermRow&) const = default;
};

// Reads a permission object; an empty or null value is the empty set.
base::Result<appPermissions> parseAppPermissions(std::string_view raw);
// The stored (registry) form: keys left out when empty or false.
nlohmann::ordered_json toJson(const appPermissions& p);
nlohmann::ordered_json toJson(const PermRow& row);

appPermissions canonical(const appPermissions& p);
bool equal(const appPermissions& a, const appPermissions& b);
std::vector<PermRow> rows(const appPermissions& p);
std::vector<std::string> wordParts(const appPermissions& p);
// The parts joined with "; "; never empty.
std::string words(const appPermissions& p);
std::vector<std::string> appPhoneParts(int limit, bool compact, const appPermissions& p);
std::string fitWords(const std::vector<std::string>& parts, int budget);

// What the install question shows about an app.
struct appConsentInfo {
  std::string Slug;
  std::string Name;
  std::string Version;
  appPermissions Permissions;
  bool Sandboxed = false;
};
struct installDetail {
  std::string text;
  // The phone may approve: nothing was left out and nothing would be redacted.
  bool complete = false;
};
installDetail appInstallDetail(const appConsentInfo& info);

}  // namespace rizodiv::apps
