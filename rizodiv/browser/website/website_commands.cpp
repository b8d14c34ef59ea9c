#include "rizodiv/browser/website/website_commands.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/json.h"
#include "base/log.h"
#include "base/strings.h"
#include "internal/deployment/url.h"
#include "rizodiv/account/account.h"
#include "rizodiv/account/website_events.h"
#include "rizodiv/app.h"
#include "rizodiv/browser/browser_controller.h"
#include "rizodiv/browser/browser_gate.h"
#include "rizodiv/browser/browser_services.h"
#include "rizodiv/browser/website/website_state.h"
#include "rizodiv/browser/website/website_viewer.h"
#include "rizodiv/browser/website/website_world.h"
#include "rizodiv/cloud_lane.h"
#include "rizodiv/permissions/override_state.h"
#include "rizodiv/permissions/prompt_services.h"

namespace rizodiv::browser::website {

std::optional<std::string> websiteOpenHost(const Json& url) {
  if (!url.is_string()) return std::nullopt;
  auto parsed = deployment::parseURL(url.get_ref<const std::string&>());
  if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || parsed->hasUser ||
      parsed->hostname.empty()) {
    return std::nullopt;
  }
  return parsed->hostname;
}

namespace {

using namespace std::chrono_literals;

constexpr auto kCommandLimit = 20s;
constexpr auto kExecuteLimit = 13s;
constexpr auto kReleaseLimit = 10s;
constexpr size_t kMaxIDBytes = 200;
constexpr char kGrantAll[] = "all";
constexpr char kStillChanging[] = "page_still_changing";

base::Clock& realClock() { return base::Clock::real(); }

bool textOfLength(const Json& cmd, const char* key, std::string& out) {
  auto it = cmd.find(key);
  if (it == cmd.end() || !it->is_string()) return false;
  out = it->get<std::string>();
  return !out.empty() && out.size() <= kMaxIDBytes;
}

// One website command with what it works on.
struct Website {
  App& app;
  browserController& c;
  websiteState& st;

  base::TimePoint now() const { return app.clock->now(); }
  std::string marker() const { return websiteMarkerPath(c.profileDir()); }
  bool protectedNow() const { return websiteProtected(marker()); }
  base::Duration limit() const {
    return c.testNavigateTimeout > base::Duration::zero() ? c.testNavigateTimeout
                                                          : base::Duration(kCommandLimit);
  }
  Json sanitize(const Json& reply) const { return websiteSanitize(reply, st.Secrets); }

  base::Status seed(const Tab& tab, const base::Context& ctx, int64_t world) {
    if (st.Secrets.empty()) return {};
    auto done = websiteCall(tab, ctx, world, "addSecrets", Json(st.Secrets));
    if (!done) return base::fail(done.error());
    return {};
  }

  std::optional<Json> consentRefusal() {
    if (app.overrides && app.overrides->isActive(kGrantBrowserControl)) return std::nullopt;
    st.failPreparations("navigation_cancelled");
    c.Close();
    Json reply = {{"ok", false},
                  {"error", "browser_control_not_granted"},
                  {"code", "browser_control_not_granted"},
                  {"detail", "Grant 'Control browser' in Nimbrook Rizodiv."}};
    const Json extra = permissions::grantExtra(app, false, "");
    for (auto& [key, value] : extra.items()) reply[key] = value;
    return reply;
  }

  void reapDeadSession(const std::string& host) {
    TabPtr tab = c.currentTab();
    if (!tab) return;
    std::string reason;
    if (tab->ctx->done()) {
      reason = "error";
    } else if (auto probe = agentTabGone(tab); probe.gone) {
      reason = probe.reason;
    } else {
      return;
    }
    base::logf(
        "website: agent tab for %s is gone (%s, %s launch, headless=%t); starting a new "
        "browser",
        host, reason, c.sessionPath(), c.sessionHeadless());
    st.failPreparations("navigation_cancelled");
    c.closeParking();
  }

  base::Result<TabPtr> existingTab() { return websiteExistingTab(c, st); }

  // (reason, hung)
  std::pair<std::string, bool> tabUnresponsive(const TabPtr& tab, const base::Error& navErr) {
    if (!navErr.is(base::kDeadlineExceeded)) return {"", false};
    if (protectedNow() || st.hasLivePreparation(now())) return {"", false};
    auto ctx = base::withTimeout(tab->ctx, 2s, realClock());
    auto probe =
        cdpCall(*tab, *ctx.context, "Runtime.evaluate", {{"expression", "1"}, {"silent", true}});
    if (probe) return {"", false};
    if (tab->ctx->done()) return {"", false};
    if (ctx.context->err() && ctx.context->err()->is(base::kDeadlineExceeded)) {
      return {"timeout", true};
    }
    if (ctx.context->done()) return {"", false};
    return {"error", true};
  }

  Json observeSettled(const TabPtr& tab, const base::Context& ctx, const std::string& sessionID);
  Json prepare(const Tab& tab, const base::Context& ctx, const websiteWorldHandle& world,
               const Json& cmd);
  Json execute(const Json& cmd);
  Json cancel(const TabPtr& tab, const base::Context& ctx, const Json& cmd);
  Json run(const std::string& action, const Json& cmd);
};

// --- settling ---

std::string stabilityKey(const Json& obs, bool ready) {
  auto part = [&](const char* key) {
    auto it = obs.find(key);
    return it == obs.end() ? std::string("\x01") : it->dump();
  };
  return part("document_id") + '\0' + part("revision") + '\0' + part("url") + '\0' +
         (ready ? "1" : "0");
}

Json Website::observeSettled(const TabPtr& tab, const base::Context& ctx,
                             const std::string& sessionID) {
  sampleFn sample = [&](const base::Context& sctx) {
    settleSample out;
    auto world = websiteWorld(c, *tab, sctx);
    if (!world) {
      out.error = world.error().is(kWorldInterfaceProtected)
                      ? world.error()
                      : base::Error("browser_unavailable", "browser_unavailable");
      return out;
    }
    if (!seed(*tab, sctx, world->id)) {
      out.error = base::Error("observation_failed", "observation_failed");
      return out;
    }
    auto reply = websiteCall(*tab, sctx, world->id, "observe", {{"session_id", sessionID}});
    if (!reply || (*reply).value("ok", Json()) != true || !(*reply)["observation"].is_object()) {
      out.error = base::Error("observation_failed", "observation_failed");
      return out;
    }
    auto rs = websiteEvaluate(*tab, sctx, world->id, "({rs: document.readyState})");
    if (!rs) {
      out.error = base::Error("observation_failed", "observation_failed");
      return out;
    }
    out.observation = (*reply)["observation"];
    out.ready = (*rs).value("rs", Json()) == "complete";
    return out;
  };
  auto settled = websiteSettle(ctx, realClock(), settleSettings{}, sample);
  if (!settled) {
    if (settled.error().is(kWorldInterfaceProtected)) {
      return websiteRefusal("nimbrook_interface_protected");
    }
    return websiteRefusal(settled.error().code() == "browser_unavailable" ? "browser_unavailable"
                                                                          : "observation_failed");
  }
  st.SessionID = sessionID;
  st.Observation = *settled;
  return sanitize({{"ok", true}, {"observation", *settled}});
}

// --- prepare and execute ---

Json Website::prepare(const Tab& tab, const base::Context& ctx, const websiteWorldHandle& world,
                      const Json& cmd) {
  const Json obs = st.Observation.value_or(Json());
  if (!obs.is_object() || !cmd.contains("document_id") || !cmd["document_id"].is_string() ||
      !cmd.contains("revision") || !cmd["revision"].is_string() ||
      cmd["document_id"] != obs.value("document_id", Json()) ||
      cmd["revision"] != obs.value("revision", Json())) {
    return websiteRefusal("stale_observation");
  }
  std::string interaction;
  if (!textOfLength(cmd, "interaction_id", interaction))
    return websiteRefusal("invalid_interaction");
  for (const auto& [id, p] : st.Preparations) {
    if (p->InteractionID == interaction) return websiteRefusal("interaction_exists");
  }
  if (st.Preparations.size() >= kPreparationCap) return websiteRefusal("session_capacity");
  auto requested = websiteExpiry(cmd.value("expires_at", Json()), now());
  if (!requested) return websiteRefusal("invalid_expiry");
  const std::string stamp = websiteGrant(app);
  auto grantEnd = app.overrides ? app.overrides->expiry(kGrantBrowserControl) : std::nullopt;
  if (!grantEnd) return websiteRefusal("grant_changed");
  base::TimePoint expires = *requested;
  const base::TimePoint grantAt = base::TimePoint(std::chrono::seconds(*grantEnd));
  if (grantAt < expires) expires = grantAt;
  if (expires <= now()) return websiteRefusal("grant_changed");

  auto id = websiteRandomID();
  if (!id) return websiteRefusal("prepare_failed");
  auto key = websiteNewKey();
  if (!key) return websiteRefusal("prepare_failed");

  auto fieldsIt = cmd.find("field_ids");
  if (fieldsIt == cmd.end() || !fieldsIt->is_array()) return websiteRefusal("invalid_fields");
  std::map<std::string, bool> fields;
  const Json known = obs.value("fields", Json::array());
  for (const auto& f : *fieldsIt) {
    if (!f.is_string()) return websiteRefusal("invalid_fields");
    auto match = std::find_if(known.begin(), known.end(), [&](const Json& k) {
      return k.is_object() && k.value("id", Json()) == f;
    });
    if (match == known.end()) return websiteRefusal("invalid_fields");
    fields[f.get<std::string>()] = match->value("secret", Json()) == true;
  }
  const std::string origin = base::jsonString(obs, "origin");
  const bool anySecret =
      std::any_of(fields.begin(), fields.end(), [](const auto& f) { return f.second; });
  if (anySecret) {
    if (!origin.starts_with("https://")) return websiteRefusal("https_required");
    if (!c.sessionHeadless()) return websiteRefusal("website_secrets_protected");
  }

  const int64_t expiresMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(expires.time_since_epoch()).count();
  Json request = Json::object();
  for (const char* k : {"session_id", "interaction_id", "document_id", "revision", "form_id",
                        "field_ids", "action_id", "submit"}) {
    if (cmd.contains(k)) request[k] = cmd[k];
  }
  request["prepare_id"] = *id;
  request["expires_at"] = expiresMs;

  const std::string actionID = base::jsonString(cmd, "action_id");
  auto actionOf = [&](const Json& observation) -> std::optional<Json> {
    for (const auto& a : observation.value("actions", Json::array())) {
      if (a.is_object() && a.value("id", Json()) == actionID) return a;
    }
    return std::nullopt;
  };
  if (auto stored = actionOf(obs); stored && stored->value("disabled", Json()) == true) {
    const std::string sessionID = base::jsonString(cmd, "session_id");
    auto fresh = websiteCall(tab, ctx, world.id, "observe", {{"session_id", sessionID}});
    if (!fresh || fresh->value("ok", Json()) != true || !(*fresh)["observation"].is_object()) {
      return websiteRefusal("stale_observation");
    }
    auto now = actionOf((*fresh)["observation"]);
    if (base::jsonString(now.value_or(Json()), "label") != base::jsonString(*stored, "label")) {
      return websiteRefusal("stale_observation");
    }
  }

  auto reply = websiteCall(tab, ctx, world.id, "prepare", request);
  if (!reply) return websiteRefusal("prepare_failed");
  if (reply->value("ok", Json()) != true) return sanitize(*reply);
  if (base::jsonString(*reply, "origin") != origin ||
      reply->value("document_id", Json()) != obs.value("document_id", Json())) {
    return websiteRefusal("origin_mismatch");
  }
  if (websiteGrant(app) != stamp) return websiteRefusal("grant_changed");

  auto prep = std::make_shared<websitePreparation>();
  prep->ID = *id;
  prep->InteractionID = interaction;
  prep->SessionID = st.SessionID;
  prep->DocumentID = base::jsonString(obs, "document_id");
  prep->Revision = base::jsonString(obs, "revision");
  prep->Origin = origin;
  prep->TargetID = world.targetID;
  prep->WorldID = world.id;
  prep->Expires = expires;
  prep->Key = std::move(*key);
  prep->FieldIDs = std::move(fields);
  prep->ActionID = actionID;
  prep->Grant = stamp;
  prep->Account = websiteRequesterOrigin(app, cmd);
  Json answer = {{"ok", true},
                 {"prepare_id", *id},
                 {"public_key", websitePublicJWK(prep->Key)},
                 {"expires_at", expiresMs},
                 {"origin", origin},
                 {"document_id", prep->DocumentID}};
  st.Preparations[*id] = std::move(prep);
  return answer;
}

// The secret field's value as texts; none for a boolean; a failure otherwise.
std::optional<std::vector<std::string>> secretTexts(const std::string& raw) {
  Json v = Json::parse(raw, nullptr, false);
  struct Wipe {
    Json& j;
    ~Wipe() {
      if (j.is_string()) wipe(j.get_ref<std::string&>());
      if (j.is_array()) {
        for (auto& i : j) {
          if (i.is_string()) wipe(i.get_ref<std::string&>());
        }
      }
    }
  } wiper{v};
  if (v.is_boolean()) return std::vector<std::string>{};
  if (v.is_string()) return std::vector<std::string>{v.get<std::string>()};
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : v) {
    if (!item.is_string()) {
      for (auto& s : out) wipe(s);
      return std::nullopt;
    }
    out.push_back(item.get<std::string>());
  }
  return out;
}

Json Website::execute(const Json& cmd) {
  const std::string prepareID = base::jsonString(cmd, "prepare_id");
  auto found = st.Preparations.find(prepareID);
  if (found == st.Preparations.end() ||
      cmd.value("interaction_id", Json()) != Json(found->second->InteractionID)) {
    return websiteRefusal("invalid_preparation");
  }
  std::shared_ptr<websitePreparation> prep = found->second;
  if (prep->Claimed) {
    if (!prep->Receipt) return websiteReceipt(*prep, "unknown", "execution_uncertain");
    return *prep->Receipt;
  }
  prep->Claimed = true;
  struct DropKey {
    websitePreparation& p;
    ~DropKey() { p.Key.reset(); }
  } dropKey{*prep};
  auto failed = [&](const char* code) { return websiteReceipt(*prep, "failed", code); };

  if (prep->Expires <= now()) return failed("preparation_expired");
  if (websiteGrant(app) != prep->Grant) return failed("grant_changed");
  if (websiteRequesterOrigin(app, cmd) != prep->Account) return failed("session_closed");

  auto envelope = websiteReadEnvelope(cmd.value("envelope", Json()));
  if (!envelope) return failed("invalid_envelope");
  sealTarget target{&prep->Key, prep->ID, prep->InteractionID, prep->ActionID, &prep->FieldIDs};
  auto values = websiteDecrypt(target, *envelope);
  if (!values) return failed("invalid_envelope");
  if ((*values)->Values.size() != prep->FieldIDs.size()) return failed("invalid_values");

  auto tab = existingTab();
  if (!tab) return failed("browser_unavailable");
  auto cctx = base::withTimeout((*tab)->ctx, kCommandLimit, realClock());
  const base::Context& ctx = *cctx.context;
  auto world = websiteWorld(c, **tab, ctx);
  if (!world) {
    if (world.error().is(kWorldInterfaceProtected)) return failed("nimbrook_interface_protected");
    return failed("stale_document");
  }
  if (world->id != prep->WorldID || world->targetID != prep->TargetID) {
    return failed("stale_document");
  }
  if (!seed(**tab, ctx, world->id)) return failed("observation_failed");
  auto fresh = websiteCall(**tab, ctx, world->id, "observe", {{"session_id", prep->SessionID}});
  if (!fresh || fresh->value("ok", Json()) != true || !(*fresh)["observation"].is_object()) {
    return failed("stale_observation");
  }
  const Json& obs = (*fresh)["observation"];
  if (base::jsonString(obs, "origin") != prep->Origin || base::jsonString(obs, "document_id") != prep->DocumentID ||
      base::jsonString(obs, "revision") != prep->Revision) {
    return failed("stale_observation");
  }

  bool appended = false;
  for (const auto& [field, secret] : prep->FieldIDs) {
    if (!secret) continue;
    auto texts = secretTexts((*values)->Values[field]);
    if (!texts) return failed("invalid_values");
    for (auto& t : *texts) {
      if (t.empty()) continue;
      st.Secrets.push_back(std::move(t));
      appended = true;
    }
    for (auto& t : *texts) wipe(t);
  }
  if (appended) {
    if (!prep->Origin.starts_with("https://")) return failed("https_required");
    if (!websiteMarkProtected(marker(), prep->TargetID)) return failed("protection_failed");
  }
  if (websiteGrant(app) != prep->Grant || !app.overrides ||
      !app.overrides->isActive(kGrantBrowserControl)) {
    return failed("grant_changed");
  }

  // The values go to the runner as the raw JSON the card sealed; the text is
  // assembled here and zeroed by the call.
  std::string raw = "{";
  for (const auto& [field, value] : (*values)->Values) {
    if (raw.size() > 1) raw += ',';
    raw += Json(field).dump() + ":" + value;
  }
  raw += '}';
  Json record = {{"prepare_id", prep->ID},
                 {"interaction_id", prep->InteractionID},
                 {"values", Json::parse(raw, nullptr, false)},
                 {"action_id", prep->ActionID}};
  wipe(raw);
  auto ectx = base::withTimeout((*tab)->ctx, kExecuteLimit, realClock());
  auto reply = websiteCall(**tab, *ectx.context, world->id, "execute", record);
  {
    // The record's copy of the values goes as well.
    std::function<void(Json&)> scrub = [&](Json& j) {
      if (j.is_string()) wipe(j.get_ref<std::string&>());
      if (j.is_structured()) {
        for (auto& i : j) scrub(i);
      }
    };
    scrub(record);
  }
  if (!reply) return websiteReceipt(*prep, "unknown", "execution_uncertain");
  st.recordPointer(reply->value("pointer", Json()));
  std::string status = base::jsonString(*reply, "status");
  if (status == "action_dispatched") {
    status = "submitted";
  } else if (status != "failed" && status != "filled" && status != "unknown" &&
             status != "submitted") {
    status = "unknown";
  }
  std::string code = base::jsonString(*reply, "code");
  if (code.empty()) code = "execution_uncertain";
  return websiteReceipt(*prep, status, code);
}

// --- cancel and close ---

Json Website::cancel(const TabPtr& tab, const base::Context& ctx, const Json& cmd) {
  const std::string interaction = base::jsonString(cmd, "interaction_id");
  const bool marked = protectedNow();
  for (auto& [id, p] : st.Preparations) {
    if (p->Claimed) continue;
    if (interaction.empty() || marked || p->InteractionID == interaction) {
      p->Claimed = true;
      p->Key.reset();
      websiteReceipt(*p, "failed", "interaction_cancelled");
    }
  }
  if (!marked) {
    if (auto world = websiteWorld(c, *tab, ctx)) {
      Json arg = Json::object();
      for (const char* k : {"session_id", "interaction_id"}) {
        if (cmd.contains(k)) arg[k] = cmd[k];
      }
      (void)websiteCall(*tab, ctx, world->id, "cancel", arg);
    }
    return {{"ok", true}, {"protected", false}};
  }

  const Json clearFailed = websiteRefusal("protection_clear_failed");
  auto ids = websiteMarkerTargets(marker());
  if (!ids) {
    // A marker no release can read would block the agent browser for good: close
    // every page the browser shows instead, then remove it.
    base::logf("website: the protection marker cannot be read (%v); closing every page",
               ids.error().message());
  } else if (ids->empty()) {
    return clearFailed;
  }
  auto rctx = base::withTimeout(base::background(), kReleaseLimit, realClock());
  auto targets = cdpCall(*tab, *rctx.context, "Target.getTargets", Json::object(), true);
  if (!targets) return clearFailed;
  std::vector<std::string> live;
  for (const auto& info : targets->value("targetInfos", Json::array())) {
    if (!ids && info.value("type", "") != "page") continue;
    live.push_back(info.value("targetId", ""));
  }
  const std::vector<std::string> closing = ids ? *ids : live;
  for (const auto& id : closing) {
    if (std::find(live.begin(), live.end(), id) == live.end()) continue;
    if (!cdpCall(*tab, *rctx.context, "Target.closeTarget", {{"targetId", id}}, true)) {
      return clearFailed;
    }
  }
  if (::unlink(marker().c_str()) != 0 && errno != ENOENT) return clearFailed;
  st.wipeSecrets();
  c.closeWebsiteBrowser();
  st.SessionID.clear();
  st.Observation.reset();
  st.dropClaimedPreparations();
  return {{"ok", true}, {"protected", false}};
}

// --- the entry ---

Json Website::run(const std::string& action, const Json& cmd) {
  static const std::vector<std::string> known = {"website_observe", "website_prepare",
                                                 "website_cancel",  "website_close",
                                                 "website_open",    "website_navigate"};
  if (std::find(known.begin(), known.end(), action) == known.end()) {
    return websiteRefusal("unknown_action");
  }
  std::string sessionID;
  if (!textOfLength(cmd, "session_id", sessionID)) return websiteRefusal("invalid_session");
  const bool isOpen = action == "website_open" || action == "website_navigate";
  const bool newSession = cmd.value("new_session", Json()) == true;
  auto mismatched = [&] { return !st.SessionID.empty() && st.SessionID != sessionID; };
  if (mismatched() && !(isOpen && newSession)) return websiteRefusal("session_mismatch");
  if (action == "website_close" && st.SessionID.empty() && !protectedNow()) {
    return {{"ok", true}};
  }

  const auto host = websiteOpenHost(cmd.value("url", Json()));
  if (isOpen && protectedNow() && !st.hasLivePreparation(now()) && host) {
    base::logf("website: releasing the protected session before opening %s", *host);
    const std::string id = st.SessionID.empty() ? sessionID : st.SessionID;
    Json closed = run("website_close", {{"session_id", id}});
    if (closed.value("ok", Json()) != true || protectedNow()) {
      return {{"ok", false},
              {"code", "website_protected"},
              {"error",
               "A signed-in website session still holds the browser; call "
               "website_close with session_id " +
                   id + " and open again."}};
    }
  }
  if (protectedNow() && st.Secrets.empty() && action != "website_cancel" &&
      action != "website_close") {
    return websiteRefusal("website_protected");
  }

  bool existed = false;
  if (isOpen) {
    if (!host) return websiteRefusal("invalid_url");
    if (protectedNow()) return websiteRefusal("website_protected");
    if (protectedPortalURL(app, cmd["url"].get<std::string>())) {
      return websiteRefusal("nimbrook_interface_protected");
    }
    reapDeadSession(*host);
    if (c.sessionVisible()) {
      if (st.hasLivePreparation(now())) return websiteRefusal("interaction_exists");
      base::logf("website: replacing the visible agent browser with a headless one for %s", *host);
      st.failPreparations("navigation_cancelled");
      c.closeWebsiteBrowser();
    }
    if (mismatched() && st.hasLivePreparation(now())) return websiteRefusal("interaction_exists");
  }

  const bool launching =
      isOpen || ((action == "website_cancel" || action == "website_close") && protectedNow());
  TabPtr tab;
  if (launching) {
    if (auto refused = consentRefusal()) return *refused;
    existed = c.noteWebsiteLaunch();
    auto got = c.ensureSession();
    if (!got) return websiteRefusal("browser_unavailable");
    tab = *got;
    if (existed && isOpen) tab = c.websiteOwnTab(tab);
  } else if (action == "website_close") {
    // Without the marker a bound session is closed without touching the page.
    st.failPreparations("session_closed");
    c.closeWebsiteBrowser();
    st.SessionID.clear();
    st.Observation.reset();
    st.dropClaimedPreparations();
    return {{"ok", true}};
  } else {
    auto got = existingTab();
    if (!got) return websiteRefusal("browser_unavailable");
    tab = *got;
  }
  auto cmdCtx = base::withTimeout(tab->ctx, limit(), realClock());

  if (action == "website_cancel" || action == "website_close") {
    return cancel(tab, *cmdCtx.context, cmd);
  }

  if (isOpen) {
    const std::string url = cmd["url"].get<std::string>();
    st.SessionID = sessionID;
    st.Observation.reset();
    websiteDialogs dialogs(tab, *host);
    auto nav = websiteNavigate(*tab, *cmdCtx.context, url);
    if (!nav && dialogs.cleared(nav.error())) {
      cmdCtx.cancel();
      cmdCtx = base::withTimeout(tab->ctx, limit(), realClock());
      nav = websiteNavigate(*tab, *cmdCtx.context, url);
    }
    if (!nav && existed) {
      auto [reason, hung] = tabUnresponsive(tab, nav.error());
      if (hung) {
        dialogs.stop();
        cmdCtx.cancel();
        if (auto refused = consentRefusal()) return *refused;
        base::logf(
            "website: reused agent tab for %s is not responding (%s, %s launch, "
            "headless=%t); starting a new browser",
            *host, reason, c.sessionPath(), c.sessionHeadless());
        st.failPreparations("navigation_cancelled");
        c.closeParking();
        c.setWebsiteHeadless();
        auto got = c.ensureSession();
        if (!got) return websiteRefusal("browser_unavailable");
        tab = *got;
        cmdCtx = base::withTimeout(tab->ctx, kCommandLimit, realClock());
        nav = websiteNavigate(*tab, *cmdCtx.context, url);
      }
    }
    dialogs.stop();
    if (!nav) return websiteRefusal("navigation_failed");
    st.failPreparations("navigation_cancelled");
    return observeSettled(tab, *cmdCtx.context, sessionID);
  }

  // observe and prepare
  if (action == "website_observe" && cmd.value("settle", Json()) == true) {
    return observeSettled(tab, *cmdCtx.context, sessionID);
  }
  auto world = websiteWorld(c, *tab, *cmdCtx.context);
  if (!world) return websiteWorldFailure(world.error(), "browser_unavailable");
  st.SessionID = sessionID;
  if (!seed(*tab, *cmdCtx.context, world->id)) return websiteRefusal("observation_failed");
  if (action == "website_prepare") return prepare(*tab, *cmdCtx.context, *world, cmd);
  auto reply =
      websiteCall(*tab, *cmdCtx.context, world->id, "observe", {{"session_id", sessionID}});
  if (!reply) return websiteRefusal("observation_failed");
  if (reply->value("ok", Json()) == true) {
    auto obs = reply->find("observation");
    st.Observation =
        obs != reply->end() && obs->is_object() ? std::optional<Json>(*obs) : std::nullopt;
  }
  return sanitize(*reply);
}

}  // namespace

base::Result<TabPtr> websiteExistingTab(browserController& c, websiteState& st) {
  TabPtr tab = c.currentTab();
  if (!tab || tab->ctx->done()) {
    st.failPreparations("browser_unavailable");
    return base::fail("browser_unavailable", "browser_unavailable");
  }
  if (agentTabGone(tab).gone) {
    st.failPreparations("browser_unavailable");
    if (!websiteProtected(websiteMarkerPath(c.profileDir()))) c.closeParking();
    return base::fail("browser_unavailable", "browser_unavailable");
  }
  return tab;
}

std::string websiteGrant(App& app) {
  auto part = [&](const std::string& kind) -> std::string {
    if (!app.overrides) return "0";
    for (const auto& [k, at] : app.overrides->active()) {
      if (k == kind) {
        return std::to_string(
            std::chrono::duration_cast<std::chrono::nanoseconds>(at.time_since_epoch()).count());
      }
    }
    return "0";
  };
  return part(kGrantBrowserControl) + ":" + part(kGrantAll);
}

std::string websiteRequesterOrigin(App& app, const Json& cmd) {
  if (cmd.is_object()) {
    if (auto it = cmd.find(std::string(kLaneKey)); it != cmd.end()) return "lane:" + it->dump();
  }
  auto [server, token] = account::serverAndToken(app);
  if (token.empty()) return "cloud:";
  return "cloud:" + account::websiteEventsAccountKey(server, token);
}

base::Result<Json> websiteSettle(const base::Context& ctx, base::Clock& clock,
                                 const settleSettings& settings, const sampleFn& sample) {
  base::TimePoint limit = clock.now() + settings.overall;
  if (auto deadline = ctx.deadline(); deadline && *deadline - settings.margin < limit) {
    limit = *deadline - settings.margin;
  }
  std::string previous;
  base::TimePoint quietSince{};
  std::optional<Json> last;
  std::optional<base::Error> lastError;
  for (;;) {
    settleSample s = sample(ctx);
    const base::TimePoint now = clock.now();
    if (s.error || !s.observation) {
      if (s.error && s.error->is(kWorldInterfaceProtected)) return base::fail(*s.error);
      lastError = s.error.value_or(base::Error("observation_failed", "observation_failed"));
      previous.clear();
    } else {
      last = s.observation;
      const std::string key = stabilityKey(*s.observation, s.ready);
      if (key != previous) {
        previous = key;
        quietSince = now;
      }
      if (s.ready && now - quietSince >= settings.quiet) return *s.observation;
    }
    if (ctx.done() || now >= limit) break;
    (void)base::sleepFor(clock, ctx, std::min<base::Duration>(settings.interval, limit - now));
  }
  if (!last) return base::fail(lastError.value_or(base::Error("observation_failed")));
  Json& lim = (*last)["limitations"];
  if (!lim.is_array()) lim = Json::array();
  if (std::find(lim.begin(), lim.end(), Json(kStillChanging)) == lim.end()) {
    lim.push_back(kStillChanging);
  }
  return *last;
}

Json executeWebsite(App& app, const std::string& action, const Json& cmd) {
  auto controller = app.browser;
  if (!controller) return websiteRefusal("browser_unavailable");
  if (!controller->website) controller->website = std::make_shared<websiteState>();
  if (action == "website_viewer") return websiteViewer(app, cmd);
  // While a person operates the page through the viewer the agent stays off it.
  if (viewerHeld(*controller)) return websiteRefusal("website_viewer_busy");
  for (const char* key : {"values", "password", "secret", "js", "text"}) {
    if (cmd.is_object() && cmd.contains(key)) return websiteRefusal("plaintext_not_allowed");
  }
  Website w{app, *controller, *controller->website};
  if (action == "website_execute") return w.execute(cmd);
  return w.run(action, cmd);
}

}  // namespace rizodiv::browser::website
