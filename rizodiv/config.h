// The configuration file "config.json" in the program's folder: the settings made
// in the window, the chosen server, the shared folders and a few states learned
// from the service. The sign-in token is kept in the OS key store, not in the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "rizodiv/localrt/local_runtime.h"

namespace rizodiv {

class App;

// The file's record; optional fields are written only when present.
struct savedConfig {
  bool autoUpdate = true;
  std::string server;
  std::string token;
  std::string agent;
  std::optional<std::vector<std::string>> folders;
  bool readOnly = false;
  std::string language;
  bool notify = true;
  bool rizodivLogThumbs = true;
  bool agentHintApplied = false;
  bool localAutoStart = true;
  int64_t syncFileLimitMB = 25;
  bool syncWaitForWifi = true;
  bool syncLive = true;
  bool forceOffline = false;
  std::optional<std::vector<std::string>> computerAgents;
  std::vector<std::string> screenOff;
  bool localHttpEnabled = true;
  std::vector<int> localHttpPorts;
  std::vector<localrt::localServiceDecl> localServicesSeen;
  std::string encryptedToken;  // read only: a legacy field never written
};

// Presence of the keys that default to something other than their zero value.
struct savedConfigPresence {
  bool autoUpdate = false, notify = false, rizodivLogThumbs = false, localAutoStart = false,
       syncWaitForWifi = false, syncLive = false, localHttpEnabled = false,
       syncFileLimitMB = false;
};

// "~/.nimbrook/config.json"; empty without a home folder.
std::string configPath();

// The file's text for a record: two-space indentation, keys in their fixed order.
std::string serializeConfig(const savedConfig& cfg);
// Parses the file; a value of the wrong type fails the whole file.
base::Result<savedConfig> parseConfig(std::string_view text, savedConfigPresence* presence);

void loadConfig(App& app);
std::string loadToken(App& app, const std::string& fileToken);
// Takes up the stored sign-in read from a keyring that was locked at start-up;
// false, changing nothing, when the wait ended first (a sign-in or sign-out
// since, or no longer waiting). The caller holds the sign-in lock.
bool takeUnlockedToken(App& app, const std::string& token);
void persistToken(App& app, savedConfig& snapshot);
savedConfig configSnapshot(App& app);
// Writes the settings; failures are logged, never returned.
void saveConfig(App& app);

nlohmann::ordered_json uiCapabilities(App& app);
nlohmann::ordered_json configForUISnapshot(App& app);
// Bound: the page's view of the settings, never mixing two accounts.
nlohmann::ordered_json GetConfig(App& app);

std::string serverURL(App& app);
std::string agentSlug(App& app);
std::vector<std::string> sharedFolders(App& app);
std::string uiLang(App& app);

std::string SetLanguage(App& app, const std::string& code);
void SetReadOnly(App& app, bool on);
void SetNotify(App& app, bool on);
void SetRizodivLogThumbs(App& app, bool on);
void SetAllowUnrestrictedShell(App& app, bool on);
std::string SetLaunchAtLogin(App& app, bool on);
bool IsLaunchAtLoginEnabled(App& app);

}  // namespace rizodiv
