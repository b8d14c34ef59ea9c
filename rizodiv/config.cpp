#include "rizodiv/config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/file_status.h"
#include "base/json.h"
#include "base/log.h"
#include "base/private_file.h"
#include "base/time_format.h"
#include "internal/deployment/deployment.h"
#include "platform/secret_store.h"
#include "rizodiv/account/token_store.h"
#include "rizodiv/account/tokens.h"
#include "rizodiv/app.h"
#include "rizodiv/app_data.h"
#include "rizodiv/apps/apps_runtime.h"
#include "rizodiv/apps/apps_services.h"
#include "rizodiv/credentials.h"
#include "rizodiv/localrt/local_services.h"
#include "rizodiv/platform_services.h"
#include "rizodiv/screen/rizodiv_controller.h"
#include "rizodiv/screen/screen_services.h"
#include "rizodiv/tray.h"

namespace rizodiv {
namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// One lock for every save; it also guards `App::tokenStored`, `App::tokenInFile`
// and the flags of where the token is kept. Taken before the App mutex.
std::mutex& saveLock() {
  static std::mutex mu;
  return mu;
}

bool validSyncLimit(int64_t v) { return v == 0 || v == 5 || v == 25 || v == 100; }

// The strict readers, also noting whether the file set the key.
bool readBool(const Json& o, const char* key, bool& out, bool* present) {
  if (!base::readJsonBool(o, key, out)) return false;
  if (auto it = o.find(key); it != o.end() && !it->is_null()) *present = true;
  return true;
}

bool readInt(const Json& o, const char* key, int64_t& out, bool* present) {
  if (!base::readJsonInt64(o, key, out)) return false;
  if (auto it = o.find(key); it != o.end() && !it->is_null()) *present = true;
  return true;
}

bool readStrings(const Json& o, const char* key, std::optional<std::vector<std::string>>& out) {
  auto it = o.find(key);
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  std::vector<std::string> list;
  for (const auto& v : *it) {
    if (!v.is_string()) return false;
    list.push_back(v.get<std::string>());
  }
  out = std::move(list);
  return true;
}

bool readServices(const Json& o, std::vector<localrt::localServiceDecl>& out) {
  auto it = o.find("localServicesSeen");
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const auto& v : *it) {
    if (!v.is_object()) return false;
    localrt::localServiceDecl d;
    int64_t port = 0;
    if (!base::readJsonInt64(v, "port", port) || !base::readJsonString(v, "name", d.name) ||
        !base::readJsonString(v, "label", d.label) || !base::readJsonString(v, "hint", d.hint) ||
        !base::readJsonString(v, "connectorSlug", d.connectorSlug) ||
        !base::readJsonString(v, "source", d.source) ||
        !base::readJsonString(v, "appId", d.appID)) {
      return false;
    }
    if (port < INT32_MIN || port > INT32_MAX) return false;
    d.port = static_cast<int>(port);
    out.push_back(std::move(d));
  }
  return true;
}

OJson toJson(const localrt::localServiceDecl& d) {
  OJson j;
  j["port"] = d.port;
  if (!d.name.empty()) j["name"] = d.name;
  if (!d.label.empty()) j["label"] = d.label;
  if (!d.hint.empty()) j["hint"] = d.hint;
  if (!d.connectorSlug.empty()) j["connectorSlug"] = d.connectorSlug;
  if (!d.source.empty()) j["source"] = d.source;
  if (!d.appID.empty()) j["appId"] = d.appID;
  return j;
}

}  // namespace

std::string configPath() {
  std::string dir = appDataDir();
  return dir.empty() ? std::string() : dir + "/config.json";
}

std::string serializeConfig(const savedConfig& c) {
  OJson j;
  j["autoUpdate"] = c.autoUpdate;
  j["server"] = c.server;
  j["token"] = c.token;
  j["agent"] = c.agent;
  j["folders"] = c.folders ? OJson(*c.folders) : OJson(nullptr);
  j["readOnly"] = c.readOnly;
  if (!c.language.empty()) j["language"] = c.language;
  j["notify"] = c.notify;
  j["rizodivLogThumbs"] = c.rizodivLogThumbs;
  if (c.agentHintApplied) j["agentHintApplied"] = true;
  j["localAutoStart"] = c.localAutoStart;
  j["syncFileLimitMB"] = c.syncFileLimitMB;
  j["syncWaitForWifi"] = c.syncWaitForWifi;
  j["syncLive"] = c.syncLive;
  if (c.forceOffline) j["forceOffline"] = true;
  if (c.computerAgents) j["computerAgents"] = *c.computerAgents;
  if (!c.screenOff.empty()) j["screenOff"] = c.screenOff;
  j["localHttpEnabled"] = c.localHttpEnabled;
  if (!c.localHttpPorts.empty()) j["localHttpPorts"] = c.localHttpPorts;
  if (!c.localServicesSeen.empty()) {
    OJson list = OJson::array();
    for (const auto& d : c.localServicesSeen) list.push_back(toJson(d));
    j["localServicesSeen"] = list;
  }
  // Every value here is a text, a whole number or a flag, so encoding cannot fail.
  return base::indentJson(base::dumpJson(j).value_or("{}"), "  ");
}

base::Result<savedConfig> parseConfig(std::string_view text, savedConfigPresence* presence) {
  auto doc = base::parseJsonObject(text);
  if (!doc) return base::fail(doc.error());
  const Json& o = *doc;
  savedConfig c;
  savedConfigPresence p;
  std::optional<std::vector<std::string>> screenOff;
  std::vector<int64_t> ports;
  // The first key whose value has the wrong type names the fault.
  const char* bad = nullptr;
  auto check = [&bad](bool ok, const char* key) {
    if (!ok && !bad) bad = key;
  };
  check(readBool(o, "autoUpdate", c.autoUpdate, &p.autoUpdate), "autoUpdate");
  check(base::readJsonString(o, "server", c.server), "server");
  check(base::readJsonString(o, "token", c.token), "token");
  check(base::readJsonString(o, "agent", c.agent), "agent");
  check(readStrings(o, "folders", c.folders), "folders");
  check(base::readJsonBool(o, "readOnly", c.readOnly), "readOnly");
  check(base::readJsonString(o, "language", c.language), "language");
  check(readBool(o, "notify", c.notify, &p.notify), "notify");
  check(readBool(o, "rizodivLogThumbs", c.rizodivLogThumbs, &p.rizodivLogThumbs),
        "rizodivLogThumbs");
  check(base::readJsonBool(o, "agentHintApplied", c.agentHintApplied), "agentHintApplied");
  check(readBool(o, "localAutoStart", c.localAutoStart, &p.localAutoStart), "localAutoStart");
  check(readInt(o, "syncFileLimitMB", c.syncFileLimitMB, &p.syncFileLimitMB), "syncFileLimitMB");
  check(readBool(o, "syncWaitForWifi", c.syncWaitForWifi, &p.syncWaitForWifi), "syncWaitForWifi");
  check(readBool(o, "syncLive", c.syncLive, &p.syncLive), "syncLive");
  check(base::readJsonBool(o, "forceOffline", c.forceOffline), "forceOffline");
  check(readStrings(o, "computerAgents", c.computerAgents), "computerAgents");
  check(readStrings(o, "screenOff", screenOff), "screenOff");
  check(readBool(o, "localHttpEnabled", c.localHttpEnabled, &p.localHttpEnabled),
        "localHttpEnabled");
  check(readServices(o, c.localServicesSeen), "localServicesSeen");
  check(base::readJsonString(o, "encrypted_token", c.encryptedToken), "encrypted_token");
  if (!bad) {
    auto it = o.find("localHttpPorts");
    if (it != o.end() && !it->is_null()) {
      if (!it->is_array()) {
        bad = "localHttpPorts";
      } else {
        for (const auto& v : *it) {
          if (!v.is_number_integer() || v.get<int64_t>() < INT32_MIN ||
              v.get<int64_t>() > INT32_MAX) {
            bad = "localHttpPorts";
            break;
          }
          c.localHttpPorts.push_back(static_cast<int>(v.get<int64_t>()));
        }
      }
    }
  }
  if (bad) return base::fail(fmt::format("the setting \"{}\" has the wrong type", bad));
  if (screenOff) c.screenOff = *screenOff;
  if (presence) *presence = p;
  return c;
}

namespace {

// A configuration file that cannot be used would be replaced by the next save, so
// it is moved aside first, private since it may hold a token, and the log names it.
void setAsideUnreadableConfig(const std::string& path, const base::Error& fault) {
  std::string stamp = base::formatRfc3339(std::chrono::system_clock::now(), /*utc=*/true);
  std::erase(stamp, ':');
  std::string kept = path + ".bad-" + stamp;
  for (int n = 1; ::access(kept.c_str(), F_OK) == 0; ++n) {
    kept = path + ".bad-" + stamp + "." + std::to_string(n);
  }
  if (::rename(path.c_str(), kept.c_str()) != 0) {
    base::logf("config: %s cannot be used (%v) and could not be set aside (%v); starting with "
               "default settings",
               path, fault, base::Error::fromErrno("rename " + kept, errno));
    return;
  }
  ::chmod(kept.c_str(), 0600);
  base::logf("config: %s cannot be used (%v); starting with default settings; the file is kept "
             "as %s",
             path, fault, kept);
}

}  // namespace

std::string loadToken(App& app, const std::string& fileToken) {
  auto store = account::openTokenStore();
  if (!store) return fileToken;
  std::string stored;
  if (auto r = store->Load(); !r) {
    if (!r.error().is(errNoSuchSecret())) {
      base::logf("token store: could not read the account token: %v", r.error());
    }
    // A locked keyring still holds the sign-in: it is waited for, never taken
    // for a sign-out. A token in the file is used instead, as always.
    if (r.error().is(platform::errSecretStoreLocked()) && fileToken.empty()) {
      std::lock_guard lock(app.mu);
      app.tokenLocked = true;
    }
  } else {
    stored = *r;
    std::lock_guard save(saveLock());
    std::lock_guard lock(app.mu);
    app.tokenStored = stored;
  }
  return fileToken.empty() ? stored : fileToken;
}

bool takeUnlockedToken(App& app, const std::string& token) {
  std::lock_guard save(saveLock());
  std::lock_guard lock(app.mu);
  if (!app.tokenLocked || !app.token.empty() || token.empty()) return false;
  app.tokenLocked = false;
  app.token = token;
  app.tokenStored = token;
  return true;
}

void loadConfig(App& app) {
  {
    std::lock_guard lock(app.mu);
    app.localAutoStart = true;
  }
  const std::string siteURL = deployment::Current().SiteURL;
  std::string path = configPath();
  std::optional<savedConfig> parsed;
  savedConfigPresence present;
  if (!path.empty()) {
    auto text = base::readFileCapped(path, 16 << 20);
    if (text) {
      if (auto c = parseConfig(*text, &present)) {
        parsed = std::move(*c);
      } else {
        setAsideUnreadableConfig(path, c.error());
      }
    } else if (!text.error().isNotExist()) {
      setAsideUnreadableConfig(path, text.error());
    }
  }
  if (!parsed) {
    std::string token = loadToken(app, "");
    std::lock_guard lock(app.mu);
    app.server = siteURL;
    app.token = token;
    return;
  }
  const savedConfig& c = *parsed;
  std::string token = loadToken(app, c.token);
  {
    std::lock_guard save(saveLock());
    std::lock_guard lock(app.mu);
    app.tokenInFile = c.token;
    app.server = c.server.empty() ? siteURL : c.server;
    app.agent = c.agent;
    app.folders = c.folders.value_or(std::vector<std::string>{});
    app.foldersSet = c.folders.has_value();
    app.token = token;
    app.readOnly = c.readOnly;
    app.autoUpdate = present.autoUpdate ? c.autoUpdate : true;
    app.notify = present.notify ? c.notify : true;
    app.rizodivLogThumbs = present.rizodivLogThumbs ? c.rizodivLogThumbs : true;
    app.agentHintApplied = c.agentHintApplied;
    if (present.localAutoStart) app.localAutoStart = c.localAutoStart;
    if (present.syncFileLimitMB && validSyncLimit(c.syncFileLimitMB)) {
      app.syncFileLimitMB = c.syncFileLimitMB;
    }
    if (present.syncWaitForWifi) app.syncWaitForWiFi = c.syncWaitForWifi;
    app.forceOffline = c.forceOffline;
    if (c.computerAgents) {
      app.computerAgents = *c.computerAgents;
      app.computerAgentsKnown = true;
    }
    app.screenOff.clear();
    for (const auto& slug : c.screenOff) {
      if (!slug.empty()) app.screenOff.insert(slug);
    }
    if (present.syncLive) app.syncLive = c.syncLive;
    app.localHTTPOff = present.localHttpEnabled && !c.localHttpEnabled;
    app.localHTTPPorts = localrt::normalizePorts(c.localHttpPorts);
    app.localServices = localrt::normalizeServiceDecls(c.localServicesSeen);
    app.language = c.language.empty() ? "en" : c.language;
  }
  if (token.empty() && !c.encryptedToken.empty()) {
    base::logf("discarding legacy encrypted_token (could not be migrated; user must re-login)");
  }
  if (!c.token.empty() && account::openTokenStore()) saveConfig(app);
}

savedConfig configSnapshot(App& app) {
  savedConfig c;
  std::lock_guard lock(app.mu);
  c.autoUpdate = app.autoUpdate;
  c.server = app.server;
  c.token = app.token.str();
  c.agent = app.agent;
  if (app.foldersSet) c.folders = app.folders;
  c.readOnly = app.readOnly;
  c.language = app.language;
  c.notify = app.notify;
  c.rizodivLogThumbs = app.rizodivLogThumbs;
  c.agentHintApplied = app.agentHintApplied;
  c.localAutoStart = app.localAutoStart;
  c.syncFileLimitMB = app.syncFileLimitMB;
  c.syncWaitForWifi = app.syncWaitForWiFi;
  c.syncLive = app.syncLive;
  c.forceOffline = app.forceOffline;
  if (app.computerAgentsKnown) c.computerAgents = app.computerAgents;
  c.screenOff = screen::sortedScreenOff(app.screenOff).value_or(std::vector<std::string>{});
  c.localHttpEnabled = !app.localHTTPOff;
  c.localHttpPorts = app.localHTTPPorts;
  c.localServicesSeen = app.localServices;
  return c;
}

namespace {

constexpr const char* kKeyringHint =
    "start a keyring (a Secret Service such as gnome-keyring-daemon) in this desktop session";

// The key store could not take `token`. The token config.json already held stays
// there, as the person had it; any other is kept for this run only, never written
// in clear. The person is told once per state, with how to mend it.
void keepTokenOutOfStore(App& app, savedConfig& snapshot, const base::Error* why) {
  bool leftInFile = false;
  bool firstTime = false;
  {
    std::lock_guard lock(app.mu);
    leftInFile = !app.tokenInFile.empty() && snapshot.token == app.tokenInFile;
    if (!leftInFile) app.tokenInFile.clear();
    firstTime = leftInFile ? !app.tokenLeftInFile : !app.tokenInMemoryOnly;
    app.tokenLeftInFile = leftInFile;
    app.tokenInMemoryOnly = !leftInFile;
  }
  if (!leftInFile) snapshot.token.clear();
  if (!firstTime) return;
  std::string reason = why ? why->message() : std::string("this build has no OS key store");
  if (leftInFile) {
    base::logf(
        "token store: could not store the account token (it stays in config.json): %s; it is "
        "kept there in clear, which is not safe: %s and start the program again to move it there",
        reason, kKeyringHint);
  } else {
    base::logf(
        "token store: could not store the account token (%s); the sign-in is kept in memory for "
        "this run only and is lost when the program ends: %s and sign in again to stay signed in",
        reason, kKeyringHint);
  }
}

// The token is safe in the store (or there is none): the file holds none.
void tokenKeptSafely(App& app) {
  std::lock_guard lock(app.mu);
  app.tokenInFile.clear();
  app.tokenInMemoryOnly = false;
  app.tokenLeftInFile = false;
}

}  // namespace

void persistToken(App& app, savedConfig& snapshot) {
  std::string stored;
  {
    std::lock_guard lock(app.mu);
    stored = app.tokenStored.str();
  }
  auto store = account::openTokenStore();
  if (!snapshot.token.empty()) {
    if (!store) {
      keepTokenOutOfStore(app, snapshot, nullptr);
      return;
    }
    if (snapshot.token != stored) {
      // Only a token read back from the store leaves the file.
      if (auto r = account::storeToken(*store, snapshot.token); !r) {
        keepTokenOutOfStore(app, snapshot, &r.error());
        return;
      }
      std::lock_guard lock(app.mu);
      app.tokenStored = snapshot.token;
    }
    snapshot.token.clear();
    tokenKeptSafely(app);
    return;
  }
  if (store && !stored.empty()) {
    if (auto r = store->Delete(); !r) {
      base::logf("token store: could not remove the account token: %v", r.error());
    } else {
      std::lock_guard lock(app.mu);
      app.tokenStored.clear();
    }
  }
  tokenKeptSafely(app);
}

void saveConfig(App& app) {
  std::lock_guard save(saveLock());
  savedConfig snapshot = configSnapshot(app);
  persistToken(app, snapshot);
  std::string text = serializeConfig(snapshot);
  std::string path = configPath();
  if (path.empty()) {
    base::logf("saveConfig mkdir error: %v", base::Error("no home folder"));
    return;
  }
  if (auto r = base::ensurePrivateDir(base::dirName(path)); !r) {
    base::logf("saveConfig mkdir error: %v", r.error());
    return;
  }
  if (auto r = base::writePrivateFile(path, text); !r) {
    // The old file stays in place either way; the log says which step failed.
    bool renaming = r.error().message().starts_with("rename ");
    base::logf(renaming ? "saveConfig rename error: %v" : "saveConfig write error: %v", r.error());
  }
}

nlohmann::ordered_json uiCapabilities(App& app) {
  bool supported = app.rizodiv && app.rizodiv->supported();
  std::string reason;
  if (app.rizodiv && !supported) reason = app.rizodiv->UnsupportedReason();
  return {{"launchAtLogin", true},       {"notifications", true},
          {"revealFolder", true},        {"hideWindow", true},
          {"rizodivControl", supported}, {"rizodivUnavailableReason", reason}};
}

nlohmann::ordered_json configForUISnapshot(App& app) {
  savedConfig c = configSnapshot(app);
  // Server and token come from the one snapshot, so they belong to one account.
  const std::string& token = c.token;
  bool unrestricted = false;
  bool memoryOnly = false;
  bool leftInFile = false;
  bool keyringLocked = false;
  {
    std::lock_guard lock(app.mu);
    unrestricted = app.allowUnrestrictedShell;
    memoryOnly = app.tokenInMemoryOnly;
    leftInFile = app.tokenLeftInFile;
    keyringLocked = app.tokenLocked;
  }
  auto info = account::describeToken(token, app.clock->now());
  auto account = apps::accountFrom(c.server, token);
  OJson j;
  j["server"] = c.server;
  j["hasToken"] = !token.empty();
  j["agent"] = c.agent;
  j["folders"] = c.folders ? OJson(*c.folders) : OJson(nullptr);
  j["launchAtLogin"] = launchAtLoginEnabled();
  j["defaultServer"] = deployment::Current().SiteURL;
  j["readOnly"] = c.readOnly;
  j["notify"] = c.notify;
  j["language"] = c.language.empty() ? "en" : c.language;
  j["rizodivLogThumbs"] = c.rizodivLogThumbs;
  j["localHttpEnabled"] = c.localHttpEnabled;
  j["boundAgent"] = info.AgentSlug;
  j["tokenKind"] = info.Kind;
  j["agentHint"] = info.AgentHint;
  j["agentHintApplied"] = c.agentHintApplied;
  j["allowUnrestrictedShell"] = unrestricted;
  j["platform"] = "linux";
  j["caps"] = uiCapabilities(app);
  j["account"] = apps::toJson(account);
  // Where the key store could not take the sign-in: kept for this run only, or
  // left in config.json in clear. The page tells the person.
  j["tokenInMemoryOnly"] = memoryOnly;
  j["tokenInFile"] = leftInFile;
  // The sign-in waits in a locked keyring; the page says so and offers to unlock it.
  j["keyringLocked"] = keyringLocked;
  return j;
}

nlohmann::ordered_json GetConfig(App& app) {
  for (;;) {
    uint64_t gen = app.apps ? app.apps->scopeGeneration() : 0;
    OJson view = configForUISnapshot(app);
    if (!app.apps || app.apps->publishView(gen, "config", nullptr)) return view;
  }
}

std::string serverURL(App& app) {
  std::lock_guard lock(app.mu);
  return app.server;
}

std::string agentSlug(App& app) {
  std::lock_guard lock(app.mu);
  return app.agent;
}

std::vector<std::string> sharedFolders(App& app) {
  std::lock_guard lock(app.mu);
  return app.folders;
}

std::string uiLang(App& app) {
  std::lock_guard lock(app.mu);
  return app.language.empty() ? "en" : app.language;
}

std::string SetLanguage(App& app, const std::string& code) {
  {
    std::lock_guard lock(app.mu);
    app.language = code.empty() ? "en" : code;
  }
  saveConfig(app);
  refreshTrayLabels(app);
  return "";
}

void SetReadOnly(App& app, bool on) {
  {
    std::lock_guard lock(app.mu);
    app.readOnly = on;
  }
  saveConfig(app);
}

void SetNotify(App& app, bool on) {
  {
    std::lock_guard lock(app.mu);
    app.notify = on;
  }
  saveConfig(app);
}

void SetRizodivLogThumbs(App& app, bool on) {
  {
    std::lock_guard lock(app.mu);
    app.rizodivLogThumbs = on;
  }
  saveConfig(app);
}

void SetAllowUnrestrictedShell(App& app, bool on) {
  std::lock_guard lock(app.mu);
  app.allowUnrestrictedShell = on;
}

std::string SetLaunchAtLogin(App& app, bool on) {
  (void)app;
  auto r = setLaunchAtLoginEnabled(on);
  return r ? std::string() : r.error().message();
}

bool IsLaunchAtLoginEnabled(App& app) {
  (void)app;
  return launchAtLoginEnabled();
}

}  // namespace rizodiv
