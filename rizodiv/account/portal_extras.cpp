#include "rizodiv/account/portal_extras.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <regex>
#include <utility>

#include "base/base64.h"
#include "base/json.h"
#include "base/private_file.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "platform/paths.h"
#include "platform/user_dirs.h"
#include "rizodiv/account/account.h"
#include "rizodiv/account/cloud_web.h"
#include "rizodiv/account/website_policy.h"
#include "rizodiv/app_data.h"
#include "internal/deployment/deployment.h"
#include "internal/deployment/url.h"
#include "rizodiv/app.h"
#include "rizodiv/webhost/origin_gate.h"
#include "rizodiv/webhost/page_assets.h"
#include "rizodiv/permissions/prompt_services.h"
#include "rizodiv/ui_events.h"

namespace rizodiv::account {

namespace {

constexpr size_t kMaxSeenNotices = 64;
constexpr char kDownloadTooLarge[] = "download exceeds 100 MB";

bool downloadNameChar(char32_t r) {
  return r <= 0x1f || (r >= 0x7f && r <= 0x9f) || r == '<' || r == '>' || r == ':' || r == '"' ||
         r == '|' || r == '?' || r == '*';
}

std::string trimmedSpace(std::string_view s) {
  const auto first = s.find_first_not_of(" \t\r\n\v\f");
  if (first == std::string_view::npos) return "";
  const auto last = s.find_last_not_of(" \t\r\n\v\f");
  return std::string(s.substr(first, last - first + 1));
}

}  // namespace

base::Result<std::string> decodePortalDownload(std::string_view data, size_t limit) {
  // Four characters per three bytes, rounded up: the longest text of `limit` bytes.
  const size_t longest = (limit + 2) / 3 * 4;
  if (data.size() > longest) return base::fail(kDownloadTooLarge);
  auto bytes = base::base64Decode(data);
  if (!bytes) return base::fail("invalid download data");
  if (bytes->size() > limit) return base::fail(kDownloadTooLarge);
  return bytes;
}

std::string downloadFilename(std::string_view suggested) {
  std::string name(suggested);
  std::replace(name.begin(), name.end(), '\\', '/');
  while (!name.empty() && name.back() == '/') name.pop_back();
  if (auto slash = name.rfind('/'); slash != std::string::npos) name = name.substr(slash + 1);
  // A drive name ("C:") on its own is no file name.
  if (name.size() == 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) {
    name.clear();
  }
  std::string clean;
  for (std::string_view rest = name; !rest.empty();) {
    auto rune = base::decodeRune(rest);
    const size_t width = std::max<size_t>(rune.size, 1);
    if (downloadNameChar(rune.codepoint)) {
      clean += '_';
    } else {
      clean.append(rest.substr(0, width));
    }
    rest.remove_prefix(width);
  }
  clean = trimmedSpace(clean);
  if (clean.empty() || clean == "." || clean == ".." || clean == "/") return "download";
  return clean;
}

downloadResult savePortalDownload(
    const std::string& name, std::string_view data,
    const std::function<base::Result<std::string>(const std::string&)>& askTarget) {
  auto bytes = decodePortalDownload(data, kPortalDownloadMaxBytes);
  if (!bytes) return {false, bytes.error().message()};
  auto target = askTarget(downloadFilename(name));
  if (!target) return {false, target.error().message()};
  if (target->empty()) return {false, ""};
  const std::filesystem::path path(*target);
  auto random = base::secureRandomBytes(12);
  if (!random) return {false, random.error().message()};
  const std::filesystem::path temp =
      path.parent_path() / (".nimbrook-download-" + base::base64RawUrlEncode(*random));
  base::UniqueFd fd(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
  if (!fd.valid()) return {false, base::Error::fromErrno("create " + temp.string(), errno).message()};
  auto fail = [&](const std::string& op) {
    const int err = errno;
    fd.reset();
    ::unlink(temp.c_str());
    return downloadResult{false, base::Error::fromErrno(op + " " + path.string(), err).message()};
  };
  for (size_t done = 0; done < bytes->size();) {
    const ssize_t n = ::write(fd.get(), bytes->data() + done, bytes->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write");
    done += static_cast<size_t>(n);
  }
  if (::fsync(fd.get()) != 0) return fail("sync");
  fd.reset();
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail("rename");
  return {true, ""};
}

downloadResult SaveDownload(App& app, const std::string& name, const std::string& data) {
  bool idle = false;
  if (!app.downloadSaving.compare_exchange_strong(idle, true)) {
    return {false, "another download is being saved"};
  }
  struct release {
    App& app;
    ~release() { app.downloadSaving = false; }
  } releaseOnReturn{app};
  return savePortalDownload(name, data, [&app](const std::string& file) -> base::Result<std::string> {
    auto window = app.windowContext();
    // No window, no dialog: the file is never written somewhere the person did not choose.
    if (!window || window->frontend == nullptr) return base::fail("no window to ask in");
    platform::FileDialogOptions options;
    options.defaultFilename = file;
    if (auto home = platform::homeDir(); home) {
      std::error_code ec;
      const std::string downloads = platform::downloadDir(*home);
      if (std::filesystem::is_directory(downloads, ec)) options.defaultDirectory = downloads;
    }
    return window->frontend->saveFileDialog(options);
  });
}

namespace {

constexpr size_t kSidebarMaxBytes = 65536;
constexpr size_t kSidebarMaxMembers = 2048;
constexpr size_t kSidebarMaxKey = 256;
constexpr char kSidebarKey[] = "sidebar_teams_open";

std::string sessionUserID(const cloudWebSession* session) {
  if (session == nullptr || !session->user.is_object()) return "";
  auto id = session->user.find("id");
  return id != session->user.end() && id->is_string() ? id->get<std::string>() : "";
}

// The frame asking is the service's own portal of the current web session's user;
// the caller holds the App mutex.
bool portalOwnerLocked(const App& app, const std::string& origin, const std::string& userID,
                       uint64_t generation) {
  auto server = deployment::parseURL(deployment::Current().NormalizeServer(app.server));
  if (!server) return false;
  std::string host = base::asciiLower(server->hostname);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  if (!server->port.empty()) host += ":" + server->port;
  return origin == base::asciiLower(server->scheme) + "://" + host &&
         generation == app.cloudWebLoginGeneration && websiteAllowedLocked(app) && app.cloudWeb &&
         !userID.empty() && userID == sessionUserID(app.cloudWeb.get());
}

// Replaces the session by a copy with `changes` in its preferences and keeps it.
void updatePrefsLocked(App& app, const std::map<std::string, std::string>& changes) {
  auto next = std::make_shared<cloudWebSession>(*app.cloudWeb);
  for (const auto& [key, value] : changes) next->prefs[key] = value;
  app.cloudWeb = next;
  (void)storeCloudWeb(app.server, app.cloudWeb.get());
  syncPortalSessionLocked(app);
}

}  // namespace

std::optional<std::string> normalizePortalSidebarState(std::string_view value) {
  if (value.size() > kSidebarMaxBytes) return std::nullopt;
  auto parsed = base::parseJsonObject(value);
  if (!parsed || parsed->size() > kSidebarMaxMembers) return std::nullopt;
  nlohmann::json sorted = nlohmann::json::object();
  for (const auto& [key, member] : parsed->items()) {
    if (key.empty() || key.size() > kSidebarMaxKey || !member.is_boolean()) return std::nullopt;
    sorted[key] = member;
  }
  return sorted.dump();
}

std::string portalSidebarPath() { return appDataDir() + "/portal-sidebar.json"; }

void storePortalSidebarState(const std::string& server, const std::string& userID,
                             const std::string& value) {
  const nlohmann::ordered_json record = {{"server", server}, {"userID", userID}, {"value", value}};
  if (!base::ensurePrivateDir(appDataDir())) return;
  (void)base::writePrivateFile(portalSidebarPath(), record.dump());
}

std::optional<std::string> loadPortalSidebarState(const std::string& server,
                                                  const std::string& userID) {
  auto text = base::readFileCapped(portalSidebarPath(), 4 * kSidebarMaxBytes);
  if (!text) return std::nullopt;
  auto record = base::parseJsonObject(*text);
  if (!record || record->value("server", nlohmann::json()) != server ||
      record->value("userID", nlohmann::json()) != userID) {
    return std::nullopt;
  }
  auto value = record->value("value", nlohmann::json());
  if (!value.is_string()) return std::nullopt;
  return normalizePortalSidebarState(value.get<std::string>());
}

std::shared_ptr<cloudWebSession> preservePortalSidebarState(
    const std::string& server, const std::shared_ptr<cloudWebSession>& old,
    const std::shared_ptr<cloudWebSession>& next) {
  const std::string user = sessionUserID(next.get());
  if (user.empty()) return next;
  std::optional<std::string> value = loadPortalSidebarState(server, user);
  if (old && sessionUserID(old.get()) == user) {
    if (auto kept = old->prefs.find(kSidebarKey); kept != old->prefs.end()) {
      if (auto normal = normalizePortalSidebarState(kept->second)) value = normal;
    }
  }
  if (!value) return next;
  auto copy = std::make_shared<cloudWebSession>(*next);
  copy->prefs[kSidebarKey] = *value;
  return copy;
}

std::shared_ptr<cloudWebSession> preservePortalPrefs(const std::shared_ptr<cloudWebSession>& old,
                                                     const std::shared_ptr<cloudWebSession>& next) {
  if (!old || !next) return next;
  const std::string user = sessionUserID(next.get());
  if (user.empty() || user != sessionUserID(old.get())) return next;
  std::map<std::string, std::string> carried;
  for (const auto& key : portalPrefKeys()) {
    auto was = old->prefs.find(key);
    if (was == old->prefs.end() || next->prefs.contains(key)) continue;
    if (portalPrefAllowed(key, was->second)) carried[key] = was->second;
  }
  if (carried.empty()) return next;
  auto copy = std::make_shared<cloudWebSession>(*next);
  copy->prefs.insert(carried.begin(), carried.end());
  return copy;
}

bool SavePortalSidebarState(App& app, const std::string& origin, const std::string& userID,
                            uint64_t generation, const std::string& value) {
  auto normal = normalizePortalSidebarState(value);
  if (!normal) return false;
  std::lock_guard lock(app.mu);
  if (!portalOwnerLocked(app, origin, userID, generation)) return false;
  auto same = app.cloudWeb->prefs.find(kSidebarKey);
  if (same != app.cloudWeb->prefs.end() && same->second == *normal) return true;
  storePortalSidebarState(deployment::Current().NormalizeServer(app.server), userID, *normal);
  updatePrefsLocked(app, {{kSidebarKey, *normal}});
  return true;
}

bool SavePortalPrefs(App& app, const std::string& origin, const std::string& userID,
                     uint64_t generation, const std::map<std::string, std::string>& prefs) {
  if (prefs.empty() || prefs.size() > portalPrefKeys().size()) return false;
  for (const auto& [key, value] : prefs) {
    if (!portalPrefAllowed(key, value)) return false;
  }
  std::lock_guard lock(app.mu);
  if (!portalOwnerLocked(app, origin, userID, generation)) return false;
  const bool same = std::all_of(prefs.begin(), prefs.end(), [&](const auto& member) {
    auto held = app.cloudWeb->prefs.find(member.first);
    return held != app.cloudWeb->prefs.end() && held->second == member.second;
  });
  if (!same) updatePrefsLocked(app, prefs);
  return true;
}

std::string noticeTarget(const nlohmann::json& open) {
  static const std::regex slugPattern("^[a-z0-9][a-z0-9_-]{0,62}$");
  static const std::regex idPattern(
      "^[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{12}$");
  if (!open.is_object()) return "";
  const auto slug = open.find("agent_slug");
  const auto conversation = open.find("conversation_id");
  if (slug == open.end() || !slug->is_string() || conversation == open.end() ||
      !conversation->is_string()) {
    return "";
  }
  const std::string agent = slug->get<std::string>();
  const std::string id = base::asciiLower(conversation->get<std::string>());
  if (!std::regex_match(agent, slugPattern) || !std::regex_match(id, idPattern)) return "";
  return "/app/agent/" + agent + "/chat?c=" + id;
}

void onTaskNoticeWith(App& app, const nlohmann::json& msg, const taskNoticeSink& show) {
  const std::string title = base::jsonString(msg, "title");
  const std::string body = base::jsonString(msg, "body");
  if (trimmedSpace(title).empty() && trimmedSpace(body).empty()) return;
  const std::string id = base::jsonString(msg, "id");
  if (!id.empty()) {
    std::lock_guard lock(app.mu);
    auto& seen = app.taskNoticesSeen;
    if (std::find(seen.begin(), seen.end(), id) != seen.end()) return;
    seen.push_back(id);
    if (seen.size() > kMaxSeenNotices) seen.erase(seen.begin(), seen.end() - kMaxSeenNotices);
  }
  show(title, body, noticeTarget(msg.value("open", nlohmann::json())));
}

namespace {

constexpr auto kNoticeClickValid = std::chrono::seconds(120);
constexpr char kEventNoticeOpen[] = "notice:open";

struct NoticeClickBox {
  std::mutex mu;  // guards the two fields; taken alone
  std::string path;
  std::chrono::system_clock::time_point at;
};

NoticeClickBox& noticeClickBox() {
  static NoticeClickBox box;
  return box;
}

}  // namespace

void noteNoticeClick(const std::string& path, std::chrono::system_clock::time_point at) {
  NoticeClickBox& box = noticeClickBox();
  std::lock_guard lock(box.mu);
  box.path = path;
  box.at = at;
}

std::string TakeNoticeTarget(std::chrono::system_clock::time_point now) {
  NoticeClickBox& box = noticeClickBox();
  std::string path;
  std::chrono::system_clock::time_point at;
  {
    std::lock_guard lock(box.mu);
    path = std::exchange(box.path, std::string());
    at = std::exchange(box.at, std::chrono::system_clock::time_point());
  }
  if (path.empty() || now - at > kNoticeClickValid) return "";
  return path;
}

void openClickedNotice(App& app, const std::string& path) {
  noteNoticeClick(path, app.clock->now());
  emitUI(app, kEventNoticeOpen, path);
  app.bringToFront();
}

void onTaskNotice(App& app, const nlohmann::json& msg) {
  onTaskNoticeWith(app, msg, [](const std::string& title, const std::string& body,
                                const std::string& target) { permissions::notifyUserOpen(title, body, target); });
}

namespace {

// Runs at the start of every document of the portal frame: puts the saved sidebar
// state and kept preferences back, and reports their changes to the page. Any
// failure is silent.
constexpr char kSidebarScriptHead[] = "(function(){try{var d=";
constexpr char kSidebarScriptBody[] = R"JS(;var app=%APP%;
if(window.top===window||window.parent!==window.top)return;
var anc=location.ancestorOrigins;
if(!anc||anc.length!==1||anc[0]!==app)return;
if(location.origin!==d.origin)return;
var path=location.pathname;
if(path!=="/app"&&path.indexOf("/app/")!==0)return;
var ls=window.localStorage,S=Storage.prototype,get=S.getItem,set=S.setItem,rem=S.removeItem,clr=S.clear;
var K="sidebar_teams_open";
function user(){try{var u=JSON.parse(get.call(ls,"nimbrook_user"));return u&&typeof u.id==="string"?u.id:"";}catch(e){return "";}}
var now=user();
if(now&&now!==d.userID)return;
if(get.call(ls,K)===null&&d.value)set.call(ls,K,d.value);
Object.keys(d.prefs).forEach(function(k){if(get.call(ls,k)===null)set.call(ls,k,d.prefs[k]);});
var lastSide=null,lastPrefs=null;
function postSide(was){
if((was===undefined?user():was)!==d.userID)return;
var v=get.call(ls,K);if(v===null)v="{}";
if(v===lastSide||v.length>65536)return;
lastSide=v;
window.parent.postMessage({type:"nimbrook-app",op:"sidebar-state",userID:d.userID,generation:d.generation,value:v},app);}
function postPrefs(){
if(user()!==d.userID)return;
var o={},n=0;
d.prefKeys.forEach(function(k){var v=get.call(ls,k);if(v!==null&&v.length<=64){o[k]=v;n++;}});
var t=JSON.stringify(o);
if(!n||t===lastPrefs)return;
lastPrefs=t;
window.parent.postMessage({type:"nimbrook-app",op:"portal-prefs",userID:d.userID,generation:d.generation,prefs:o},app);}
function changed(k){try{if(k===null||k===K)postSide();if(k!==null&&d.prefKeys.indexOf(k)>=0)postPrefs();}catch(e){}}
S.setItem=function(k,v){var r=set.apply(this,arguments);if(this===ls)changed(String(k));return r;};
S.removeItem=function(k){var r=rem.apply(this,arguments);if(this===ls)changed(String(k));return r;};
S.clear=function(){var was=this===ls?user():"";var r=clr.apply(this,arguments);if(this===ls){try{postSide(was);}catch(e){}}return r;};
window.addEventListener("storage",function(e){if(e.storageArea===ls)changed(e.key);});
if(get.call(ls,K)!==null)postSide();
postPrefs();
}catch(e){}})();)JS";

}  // namespace

std::string portalSidebarScript(const std::string& server, const cloudWebSession* session,
                                uint64_t generation) {
  const std::string userID = sessionUserID(session);
  if (!session || session->token.empty() || userID.empty()) return "";
  const std::string portal = deployment::Current().NormalizeServer(server);
  auto url = deployment::parseURL(portal);
  if (!url || (url->scheme != "http" && url->scheme != "https") || url->hostname.empty()) return "";
  std::string value;
  if (auto kept = session->prefs.find(kSidebarKey); kept != session->prefs.end()) {
    value = normalizePortalSidebarState(kept->second).value_or("");
  }
  nlohmann::ordered_json prefs = nlohmann::ordered_json::object();
  for (const char* key : {"tutorial_v1_done"}) {
    auto found = session->prefs.find(key);
    if (found != session->prefs.end() && portalPrefAllowed(key, found->second)) prefs[key] = found->second;
  }
  // With the port, as the session script has it: a portal served from a port
  // would otherwise never match its own origin.
  nlohmann::ordered_json data = {{"origin", webhost::originOf(portal)},
                                 {"userID", userID},
                                 {"generation", generation},
                                 {"value", value},
                                 {"prefKeys", portalPrefKeys()},
                                 {"prefs", std::move(prefs)}};
  auto embedded = base::dumpJson(data);
  auto app = base::dumpJson(nlohmann::json(webhost::kStartOrigin));
  if (!embedded || !app) return "";
  std::string body = kSidebarScriptBody;
  body.replace(body.find("%APP%"), 5, *app);
  return kSidebarScriptHead + *embedded + body;
}

}  // namespace rizodiv::account
