#include "rizodiv/localrt/local_services.h"

#include <algorithm>
#include <limits>
#include <set>

#include "base/json.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "rizodiv/account/account.h"
#include "rizodiv/app.h"
#include "rizodiv/apps/apps_runtime.h"
#include "rizodiv/config.h"

namespace rizodiv::localrt {
namespace {

constexpr int kMinPort = 1;
constexpr int kMaxPort = 65535;
constexpr size_t kMaxName = 64;
constexpr size_t kMaxLabel = 80;
constexpr size_t kMaxHint = 300;
constexpr size_t kMaxConnectorSlug = 96;
constexpr size_t kMaxAppID = 64;
constexpr char kStateRunning[] = "running";

bool validPort(int64_t port) { return port >= kMinPort && port <= kMaxPort; }

// One element of "local_services"; none when it does not read as a service.
std::optional<localServiceDecl> readWire(const nlohmann::json& elem) {
  if (!elem.is_object()) return std::nullopt;
  localServiceDecl d;
  if (auto it = elem.find("port"); it != elem.end() && !it->is_null()) {
    if (it->is_number_unsigned()) {
      auto v = it->get<uint64_t>();
      if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
      d.port = validPort(static_cast<int64_t>(v)) ? static_cast<int>(v) : 0;
    } else if (it->is_number_integer()) {
      auto v = it->get<int64_t>();
      d.port = validPort(v) ? static_cast<int>(v) : 0;
    } else {
      return std::nullopt;
    }
  }
  if (!base::readJsonString(elem, "name", d.name) ||
      !base::readJsonString(elem, "label", d.label) ||
      !base::readJsonString(elem, "hint", d.hint) ||
      !base::readJsonString(elem, "connector_slug", d.connectorSlug) ||
      !base::readJsonString(elem, "source", d.source) ||
      !base::readJsonString(elem, "app_id", d.appID)) {
    return std::nullopt;
  }
  return d;
}

}  // namespace

std::string serviceText(std::string_view text, size_t n) {
  std::string cleaned(text);
  for (char& c : cleaned) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return std::string(base::cutRunes(base::trimSpace(cleaned), n));
}

std::vector<int> normalizePorts(const std::vector<int>& ports) {
  std::set<int> kept;
  for (int p : ports) {
    if (validPort(p)) kept.insert(p);
  }
  return {kept.begin(), kept.end()};
}

std::vector<localServiceDecl> normalizeServiceDecls(const std::vector<localServiceDecl>& decls) {
  std::vector<localServiceDecl> out;
  std::set<int> seen;
  for (const auto& d : decls) {
    if (!validPort(d.port) || !seen.insert(d.port).second) continue;
    localServiceDecl clean;
    clean.port = d.port;
    clean.name = serviceText(d.name, kMaxName);
    clean.label = serviceText(d.label, kMaxLabel);
    clean.hint = serviceText(d.hint, kMaxHint);
    clean.connectorSlug = serviceText(d.connectorSlug, kMaxConnectorSlug);
    clean.appID = serviceText(d.appID, kMaxAppID);
    clean.source = d.source == kSourceApp ? kSourceApp : kSourceBuiltin;
    out.push_back(std::move(clean));
  }
  // Ports are unique by now, so the order is fully determined.
  std::sort(out.begin(), out.end(),
            [](const localServiceDecl& a, const localServiceDecl& b) { return a.port < b.port; });
  if (out.size() > kMaxServiceDecls) out.resize(kMaxServiceDecls);
  return out;
}

std::optional<std::vector<localServiceDecl>> localServiceList::decls() const {
  if (!present) return std::nullopt;
  return normalizeServiceDecls(rows);
}

localServiceList localServiceListFromJson(const nlohmann::json& value) {
  localServiceList list;
  if (!value.is_array()) return list;
  list.present = true;
  for (const auto& elem : value) {
    if (auto d = readWire(elem)) list.rows.push_back(std::move(*d));
  }
  return list;
}

bool rememberLocalServicesLocked(App& app,
                                 const std::optional<std::vector<localServiceDecl>>& decls) {
  if (!decls) return false;
  auto next = normalizeServiceDecls(*decls);
  if (next.empty() && app.localServices.empty()) return false;
  if (next == app.localServices) return false;
  app.localServices = std::move(next);
  return true;
}

nlohmann::json toJson(const LocalServicesView& view) {
  nlohmann::json rows = nlohmann::json::array();
  for (const auto& r : view.rows) {
    rows.push_back({{"port", r.port},
                    {"label", r.label},
                    {"hint", r.hint},
                    {"source", r.source},
                    {"allowed", r.allowed},
                    {"installed", r.installed},
                    {"app", r.app}});
  }
  return {{"account", apps::toJson(view.account)}, {"enabled", view.enabled}, {"rows", rows}};
}

LocalServicesBase localServicesBaseSnapshot(App& app) {
  bool off = false;
  std::vector<int> allowed;
  std::vector<localServiceDecl> decls;
  std::string server, token;
  LocalServicesBase base;
  {
    std::lock_guard lock(app.mu);
    off = app.localHTTPOff;
    allowed = app.localHTTPPorts;
    decls = app.localServices;
    base.portOwner = app.portOwner;
    server = app.server;
    token = app.token.str();
  }
  LocalServicesView& view = base.view;
  view.account = apps::accountFrom(server, token);
  view.enabled = !off;
  for (const auto& d : decls) {
    LocalServiceRow row;
    row.port = d.port;
    row.label = d.label.empty() ? d.name : d.label;
    row.hint = d.hint;
    row.source = d.source;
    row.allowed = std::find(allowed.begin(), allowed.end(), d.port) != allowed.end();
    row.app = d.appID;
    view.rows.push_back(std::move(row));
  }
  return base;
}

LocalServicesView localServicesSnapshot(App& app) {
  auto [view, owner] = localServicesBaseSnapshot(app);
  // Asked outside the App mutex: the apps runtime takes its own lock.
  for (auto& row : view.rows) {
    row.installed = owner && owner(row.port);
    row.allowed = row.allowed || row.installed;
  }
  return view;
}

LocalServicesView LocalServices(App& app) {
  for (;;) {
    const uint64_t gen = app.apps ? app.apps->scopeGeneration() : 0;
    LocalServicesView view = localServicesSnapshot(app);
    if (!app.apps || app.apps->publishView(gen, "local services", nullptr)) return view;
  }
}

bool localRunning(App& app) {
  if (!app.local) return false;
  auto view = app.local->View();
  if (auto origin = portalOrigin(view.portal); !origin.empty()) {
    std::lock_guard lock(app.mu);
    app.protectedLocalOrigin = origin;
  }
  return view.state == kStateRunning;
}

void SetForceOffline(App& app, bool on) {
  {
    std::lock_guard lock(app.mu);
    app.forceOffline = on;
  }
  saveConfig(app);
  if (app.portal) app.portal->wake.post();
}

nlohmann::json toJson(const LocalSignInView& view) {
  return {
      {"url", view.url}, {"email", view.email}, {"error", view.error}, {"pending", view.pending}};
}

LocalSignInView LocalSignIn(App& app) {
  (void)app;
  return {"", "", kLocalSignInUnavailable, false};
}

}  // namespace rizodiv::localrt
