// Installing a local app: what an offer does, the install flow with the person's
// consent and its re-offers, and the install run that fetches the signed
// manifest, downloads the app's file from the signed-in server, checks it and
// puts it in place.
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/base64.h"
#include "base/go_format.h"
#include "base/hash.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/log.h"
#include "base/private_file.h"
#include "base/strings.h"
#include "internal/autoupdate/manifest.h"
#include "internal/deployment/deployment.h"
#include "internal/deployment/url.h"
#include "rizodiv/app.h"
#include "rizodiv/apps/apps_runtime.h"
#include "rizodiv/apps/folder_rules.h"
#include "rizodiv/i18n.h"
#include "rizodiv/localrt/local_http.h"
#include "rizodiv/localrt/local_services.h"
#include "rizodiv/permissions/access_ledger.h"
#include "rizodiv/permissions/grant_prompt.h"
#include "rizodiv/permissions/grant_requests.h"
#include "rizodiv/permissions/prompt_services.h"
#include "rizodiv/token_claims.h"
#include "rizodiv/ui_events.h"

namespace rizodiv::apps {
namespace {

constexpr char kArtifactPrefix[] = "/api/apps/v1/device/artifacts/";
constexpr size_t kManifestReadCap = kMaxManifestBytes + 1;
constexpr auto kManifestTimeout = std::chrono::seconds(30);
constexpr auto kDownloadTimeout = std::chrono::seconds(600);
constexpr int kMaxLapsedQuestions = 3;

constexpr char kMsgNotOnServer[] =
    "The app's download is not on the Nimbrook server this computer is signed in to, so it was "
    "not fetched.";
constexpr char kMsgBadDownloadAddress[] = "The app's download address is not valid.";
constexpr char kMsgWrongSize[] = "The download is not the size the signed manifest says.";
constexpr char kMsgWrongDigest[] = "The download does not match the checksum in the signed manifest.";

bool holdsInstalled(const appRecord& r) { return r.installed() && r.State != "removed"; }

std::string withoutTrailingSlashes(std::string s) {
  while (s.ends_with('/')) s.pop_back();
  return s;
}

// One path segment with everything but unreserved characters escaped.
std::string escapeSegment(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) != 0 || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string effectivePort(const deployment::ParsedURL& u) {
  if (!u.port.empty()) return u.port;
  return u.scheme == "https" ? "443" : u.scheme == "http" ? "80" : "";
}

std::string errnoText(int err) { return std::strerror(err); }

}  // namespace

// The download address of an artifact: the offer's reference made absolute
// against the sign-in server, accepted only on that server's exact origin
// (scheme, host and port) under the artifacts path. The port counts: another
// port of the same host is another server and would get the bearer token.
base::Result<std::string> artifactURL(std::string_view server, std::string_view ref) {
  auto s = deployment::parseURL(server);
  if (!s || s->hostname.empty()) return base::fail("The sign-in server's address is not valid.");
  auto u = deployment::parseURL(ref);
  if (!u) return base::fail(kMsgBadDownloadAddress);
  std::string full(ref);
  if (u->scheme.empty()) {
    if (!ref.starts_with("/") || ref.starts_with("//")) return base::fail(kMsgNotOnServer);
    const bool v6 = s->hostname.find(':') != std::string::npos;
    full = s->scheme + "://" + (v6 ? "[" + s->hostname + "]" : s->hostname) +
           (s->port.empty() ? "" : ":" + s->port) + std::string(ref);
    u = deployment::parseURL(full);
    if (!u) return base::fail(kMsgBadDownloadAddress);
  }
  const bool sameOrigin = u->scheme == s->scheme &&
                          base::asciiLower(u->hostname) == base::asciiLower(s->hostname) &&
                          effectivePort(*u) == effectivePort(*s);
  if (!sameOrigin || u->hasUser || u->hasFragment || !u->path.starts_with(kArtifactPrefix) ||
      u->path.find("..") != std::string::npos || u->path.find('\\') != std::string::npos ||
      full.find('\\') != std::string::npos) {
    return base::fail(kMsgNotOnServer);
  }
  return full;
}

// A regular file of exactly `size` bytes whose SHA-256 is `digest` (any case),
// read in pieces: the file may be as large as an app gets.
bool checkAppFile(const std::string& path, std::string_view digest, int64_t size) {
  return autoupdate::CheckFile(path, {"", std::string(digest), size}).has_value();
}

base::Status checkOfferAgainstManifest(const appArtifact& artifact, const appOffer& o,
                                       const appManifest& m) {
  auto differs = [](const std::string& what) {
    return base::fail("The offer does not match the signed manifest (" + what + ").");
  };
  if (o.AppID != m.App.ID) return differs("the app");
  if (o.Slug != m.App.Slug) return differs("the app's name");
  if (o.VersionID != m.Version.ID) return differs("the version");
  if (o.Port != 0 && o.Port != m.AssignedPort) {
    return differs(base::sprintf("the port: the offer says %d, the signed manifest %d", o.Port,
                                 m.AssignedPort));
  }
  if (!o.Artifact.Platform.empty() && o.Artifact.Platform != artifact.Platform) {
    return differs("the platform");
  }
  if (!o.Artifact.SHA256.empty() &&
      base::asciiLower(o.Artifact.SHA256) != base::asciiLower(artifact.SHA256)) {
    return differs("the checksum");
  }
  if (o.Artifact.Size != 0 && o.Artifact.Size != artifact.Size) return differs("the size");
  return {};
}

base::Result<appPermissions> effectivePermissions(const std::string& appsRoot,
                                                  const appManifest& m, const appOffer& o) {
  auto wanted = parseAppPermissions(m.Permissions);
  if (!wanted) return std::unexpected(wanted.error());
  auto offered = parseAppPermissions(o.Permissions);
  if (!offered) {
    return base::fail("The install's folders could not be read: " + offered.error().message());
  }
  for (auto& folder : wanted->Folders) {
    std::string path;
    for (const auto& f : offered->Folders) {
      if (f.Name == folder.Name) path = f.Path;
    }
    if (path.empty()) {
      return base::fail(base::sprintf(
          "The app wants the folder %q, but no folder on this computer was chosen for it.",
          folder.Name));
    }
    auto checked = checkAppFolder(appsRoot, path, folder.Mode);
    if (!checked) {
      return base::fail(
          base::sprintf("The folder %q: %v", folder.Name, checked.error().message()));
    }
    folder.Path = *checked;
  }
  return *wanted;
}

// --- folders ------------------------------------------------------------------

std::string appsRuntime::appDir(const std::string& slug) const { return rootDir() + "/" + slug; }
std::string appsRuntime::binPath(const std::string& slug) const {
  return appDir(slug) + "/bin/" + slug;
}
std::string appsRuntime::dataDir(const std::string& slug) const {
  return appDir(slug) + "/data";
}

base::Status appsRuntime::prepareDirs(const std::string& slug) {
  if (auto st = base::ensurePrivateDir(rootDir()); !st) return st;
  const std::string dir = appDir(slug);
  for (const std::string& path :
       {dir, dir + "/bin", dir + "/data", dir + "/data/tmp", dir + "/logs"}) {
    if (auto st = ensureAppDir(path); !st) return st;
  }
  return {};
}

base::Clock& appsRuntime::clock() const {
  return app_ != nullptr ? *app_->clock : base::Clock::real();
}

// --- deciding what an offer does ---------------------------------------------------

base::ContextPtr appsRuntime::flowContextLocked(appFlow& flow) {
  auto made = base::withCancel(ctx_);
  flow.ctx = made.context;
  flow.cancel = made.cancel;
  flow.running = true;
  flow.waiting = false;
  return made.context;
}

appsRuntime::installDecision appsRuntime::beginInstall(const appOffer& offer,
                                                       const permissions::grantRequester& who,
                                                       const nlohmann::json* cmd) {
  if (auto st = checkOffer(offer); !st) {
    std::string reason = st.error().message();
    if (!reason.ends_with('.')) reason += '.';
    return {"refused", "bad_request", "The install was not valid: " + reason};
  }
  if (app_ != nullptr && localrt::appPortReserved(*app_, static_cast<int>(offer.Port))) {
    std::string lang;
    {
      std::lock_guard lock(app_->mu);
      lang = app_->language;
    }
    return {"refused", "port_reserved",
            uiString(lang, "apps.port_reserved", {{"port", std::to_string(offer.Port)}})};
  }
  if (!publishCurrent().current) return {"refused", "not_signed_in", kMsgNotSignedIn};
  std::shared_ptr<appFlow> flow;
  bool asking = false;
  bool launch = false;
  {
    std::lock_guard lock(mu_);
    if (scopeServer_.empty() || scopeCompany_.empty()) {
      return {"refused", "not_signed_in", kMsgNotSignedIn};
    }
    if (released_) return {"refused", "shutting_down", "Nimbrook Rizodiv is closing."};
    for (const auto& r : recs_) {
      if (r.ID != offer.AppID && r.Slug == offer.Slug) {
        return {"refused", "slug_conflict",
                "Another app on this computer already uses the name " + offer.Slug +
                    ". Remove it first."};
      }
    }
    appRecord* rec = findLocked(offer.AppID);
    if (rec != nullptr && (rec->Server != scopeServer_ || rec->Company != scopeCompany_)) {
      return {"refused", "slug_conflict",
              "This app is already on this computer for another sign-in. Remove it first."};
    }
    const bool holds = rec != nullptr && holdsInstalled(*rec);
    if (holds && !offer.Rollback) {
      const versionOrder order = compareAppVersions(offer.Version, rec->Version);
      if (order.ok && order.order < 0) {
        return {"refused", "version_downgrade",
                "Version " + rec->Version + " is installed, and the offer is for the older " +
                    offer.Version +
                    ". An older version is only installed when the cloud says that is meant."};
      }
    }
    auto existing = flows_.find(offer.AppID);
    if ((existing != flows_.end() && existing->second->running) ||
        (rec != nullptr && rec->State == "uninstalling")) {
      return {"busy", "", ""};
    }
    if (!holds || rec->Consent.At == 0 || rec->VersionID != offer.VersionID) {
      asking = !holds || rec->Consent.At == 0;
      auto& f = flows_[offer.AppID];
      if (!f) f = std::make_shared<appFlow>();
      if (f->timer) f->timer->cancel();
      f->timer.reset();
      f->offer = offer;
      f->who = who;
      f->cmd = cmd != nullptr ? std::optional<nlohmann::json>(*cmd) : std::nullopt;
      f->attempts = 0;
      f->phoneUnavailable = false;
      flowContextLocked(*f);
      flow = f;
      if (!holds) {
        appRecord made;
        made.ID = offer.AppID;
        made.Server = scopeServer_;
        made.Company = scopeCompany_;
        made.Slug = offer.Slug;
        made.Name = offer.Name;
        made.VersionID = offer.VersionID;
        made.Version = offer.Version;
        made.Port = offer.Port;
        made.State = "consent_pending";
        if (rec != nullptr) {
          *rec = made;
        } else {
          recs_.push_back(made);
        }
      }
    } else {
      launch = rec->Enabled && rec->State != "removed" && rec->State != "running" &&
               rec->State != "starting" && rec->State != "uninstalling" &&
               rec->State != "consent_pending" && !runs_.contains(offer.AppID);
    }
  }
  if (!flow) {
    if (launch) launchLater(offer.AppID);
    return {"installed", "", ""};
  }
  if (asking && app_ != nullptr) {
    logLine(*app_, "app_install", offer.Slug, "consent_pending",
            "waiting for the person at this computer", who);
  }
  changed();
  std::weak_ptr<appsRuntime> weak = weak_from_this();
  spawn([weak, flow] {
    if (auto self = weak.lock()) self->runInstall(flow, false);
  });
  return {asking ? "consent_pending" : "installed", "", ""};
}

// --- the flow's life --------------------------------------------------------------

void appsRuntime::flowDone(const std::shared_ptr<appFlow>& flow) {
  std::lock_guard lock(mu_);
  flow->running = false;
  if (flow->cancel) (*flow->cancel)();
  if (auto it = flows_.find(flow->offer.AppID); it != flows_.end() && it->second == flow) {
    flows_.erase(it);
  }
}

std::string appsRuntime::pendingPromptID(const std::string& kind) const {
  if (app_ == nullptr || !app_->grants) return {};
  std::lock_guard lock(app_->grants->mu);
  const auto& pending = app_->grants->pending;
  return pending && pending->kind == kind ? pending->id : std::string();
}

void appsRuntime::cancelFlow(const std::string& id) {
  std::string slug;
  {
    std::lock_guard lock(mu_);
    auto it = flows_.find(id);
    if (it == flows_.end()) return;
    const auto flow = it->second;
    if (flow->cancel) (*flow->cancel)();
    if (flow->timer) flow->timer->cancel();
    flow->timer.reset();
    flow->running = false;
    slug = flow->offer.Slug;
    flows_.erase(it);
  }
  if (slug.empty() || app_ == nullptr) return;
  if (const std::string prompt = pendingPromptID("app:" + slug); !prompt.empty()) {
    permissions::resolveGrant(*app_, prompt, false, false, 0, permissions::kViaTimeout, false);
  }
}

bool appsRuntime::reofferFlow(const std::string& id, bool asked) {
  std::shared_ptr<appFlow> flow;
  {
    std::lock_guard lock(mu_);
    auto it = flows_.find(id);
    if (it == flows_.end() || it->second->running || released_) return false;
    flow = it->second;
    if (flow->timer) flow->timer->cancel();
    flow->timer.reset();
    flowContextLocked(*flow);
  }
  changed();
  std::weak_ptr<appsRuntime> weak = weak_from_this();
  spawn([weak, flow, asked] {
    if (auto self = weak.lock()) self->runInstall(flow, asked);
  });
  return true;
}

std::string appsRuntime::reoffer(const std::string& id) {
  auto rec = snapshot(id);
  if (!rec || !visible(*rec)) return "That app is not installed.";
  {
    std::lock_guard lock(mu_);
    auto it = flows_.find(id);
    if (it == flows_.end()) return "Waiting for the Nimbrook cloud to send this install again.";
    if (it->second->running) return {};
  }
  reofferFlow(id, true);
  return {};
}

void appsRuntime::deferOffer(const std::shared_ptr<appFlow>& flow, const std::string& name,
                             bool timedOut) {
  appOffer offer;
  permissions::grantRequester who;
  {
    std::lock_guard lock(mu_);
    flow->running = false;
    flow->waiting = true;
    if (flow->cancel) (*flow->cancel)();
    if (timedOut) ++flow->attempts;
    offer = flow->offer;
    who = flow->who;
    if (!released_ && !(timedOut && flow->attempts >= kMaxLapsedQuestions)) {
      std::weak_ptr<appsRuntime> weak = weak_from_this();
      const std::string id = offer.AppID;
      flow->timer = clock().scheduleAfter(reofferEvery, [weak, id] {
        auto self = weak.lock();
        if (!self) return;
        self->spawn([weak, id] {
          if (auto again = weak.lock()) again->reofferFlow(id, false);
        });
      });
    }
  }
  if (app_ != nullptr) {
    if (timedOut) {
      logLine(*app_, "app_install", offer.Slug, "consent_pending",
              "nobody answered; the install is waiting", who);
    } else {
      logLine(*app_, "app_install", offer.Slug, "busy",
              "another question is open on this computer; asking again shortly", who);
    }
    emitUI(*app_, "apps:consent_needed", nlohmann::ordered_json{{"app", offer.AppID}, {"name", name}});
  }
  changed();
}

// --- outcomes ---------------------------------------------------------------------

void appsRuntime::sendConsent(const std::string& id, bool approve, int64_t at,
                              const std::string& by) {
  if (at == 0) at = std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
  auto message = base::dumpJson(nlohmann::ordered_json{{"type", "app.consent"},
                                                       {"app_id", id},
                                                       {"approve", approve},
                                                       {"by", by.empty() ? "local" : by},
                                                       {"at", at}});
  if (!message) return;
  auto send = statusSender ? statusSender() : nullptr;
  if (!send || !send(*message)) base::logf("apps: the consent for %s could not be sent", id);
}

void appsRuntime::installDeclined(bool fresh, const appOffer& offer, const appManifest& m,
                                  const permissions::grantRequester& who) {
  const std::string msg = fresh ? "You declined the install on this computer."
                                : "You declined version " + m.Version.Semver +
                                      "; the installed version stays.";
  sendConsent(offer.AppID, false, 0, "local");
  recordRefusal(fresh, msg, offer, who);
}

// A fresh install ends failed and switched off; an update keeps its state and
// installed version. Either way the record says why.
void appsRuntime::recordRefusal(bool fresh, const std::string& msg, const appOffer& offer,
                                const permissions::grantRequester& who) {
  update(offer.AppID, [&](appRecord& r) {
    if (r.State == "uninstalling" || r.State == "removed") return;
    r.LastError = msg;
    if (fresh) {
      r.State = "failed";
      r.Enabled = false;
    }
  });
  if (app_ != nullptr) logLine(*app_, "app_install", offer.Slug, "refused", msg, who);
  changed();
}

void appsRuntime::installFailed(bool fresh, const std::string& reason, const appOffer& offer,
                                const permissions::grantRequester& who) {
  recordRefusal(fresh, localrt::serviceText(reason, 300), offer, who);
}

void appsRuntime::setSwapping(const std::string& id, bool on) {
  std::lock_guard lock(mu_);
  if (on) {
    runs_[id].swapping = true;
  } else if (auto it = runs_.find(id); it != runs_.end()) {
    it->second.swapping = false;
  }
}

// --- the install run ----------------------------------------------------------------

namespace {

base::Result<std::string> fetchManifest(const base::ContextPtr& ctx, const std::string& server,
                                        const std::string& token, const std::string& versionID) {
  if (!server.starts_with("https://") && !server.starts_with("http://")) {
    return base::fail("The app's manifest address is not valid.");
  }
  base::HttpRequest req;
  req.url = withoutTrailingSlashes(server) + "/api/apps/v1/device/manifest/" +
            escapeSegment(versionID);
  req.headers = {{"Authorization", "Bearer " + token}, {"Accept", "application/json"}};
  req.timeout = kManifestTimeout;
  req.maxResponseBytes = kManifestReadCap;
  req.cancel = ctx.get();
  auto res = base::httpDo(req);
  if (!res) {
    // An oversized manifest goes on to the verification, which names it.
    if (res.error().code() == base::kHttpBodyTooLargeCode) return std::string(kManifestReadCap, ' ');
    return base::fail("The Nimbrook cloud could not be reached to get the app's manifest.");
  }
  if (res->status != 200) {
    return base::fail(
        base::sprintf("The Nimbrook cloud did not give the app's manifest (HTTP %d).", res->status));
  }
  return std::move(res->body);
}

namespace {

struct mdFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The artifact's bytes on their way to disk: written to the partial file as
// they arrive and hashed on the way, so an app of any size is never held in
// memory. Past the manifest's size it stops taking bytes and ends the call.
struct artifactSink {
  artifactSink(const std::string& partialPath, int64_t wantSize, base::CancelableContext callCtx)
      : partial(partialPath), size(wantSize), call(std::move(callCtx)) {}

  const std::string& partial;
  int64_t size;
  base::CancelableContext call;
  base::UniqueFd fd;
  std::unique_ptr<EVP_MD_CTX, mdFree> md{EVP_MD_CTX_new()};
  bool created = false;
  int64_t copied = 0;
  bool over = false;
  // Set when the partial file could not be made or written; the call ends.
  std::optional<std::string> failed;

  base::Status open() {
    struct stat st{};
    if (::lstat(partial.c_str(), &st) == 0) {
      if (!S_ISREG(st.st_mode)) return base::fail("A leftover in the app's folder is not a file.");
      ::unlink(partial.c_str());
    }
    const int raw = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (raw < 0) return base::fail("The download could not be saved: " + errnoText(errno));
    fd = base::UniqueFd(raw);
    created = true;
    if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) {
      return base::fail("The download could not be saved: the digest cannot start");
    }
    return {};
  }

  void take(int status, std::string_view piece) {
    if (status != 200 || failed || over) return;
    if (!fd.valid()) {
      if (auto opened = open(); !opened) {
        failed = opened.error().message();
        call.cancel();
        return;
      }
    }
    const int64_t room = size + 1 - copied;
    const auto n = static_cast<size_t>(std::min<int64_t>(room, static_cast<int64_t>(piece.size())));
    if (!base::writeAll(fd.get(), piece.substr(0, n))) {
      failed = "The download was interrupted.";
      call.cancel();
      return;
    }
    EVP_DigestUpdate(md.get(), piece.data(), n);
    copied += static_cast<int64_t>(n);
    if (copied > size) {
      over = true;
      call.cancel();
    }
  }

  ~artifactSink() { call.cancel(); }

  std::string digest() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(md.get(), out, &len) != 1) return {};
    return base::hexLower(std::string_view(reinterpret_cast<const char*>(out), len));
  }
};

}  // namespace

// Downloads the artifact into `partial`, which holds a checked file on success
// and does not exist on failure.
base::Status download(const base::ContextPtr& ctx, const std::string& server,
                      const std::string& token, const std::string& ref,
                      const appArtifact& artifact, const std::string& partial) {
  auto url = artifactURL(server, ref);
  if (!url) return std::unexpected(url.error());
  artifactSink sink{partial, artifact.Size, base::withCancel(ctx)};
  // Only a partial file this download made is removed.
  auto failed = [&](std::string message) -> base::Status {
    sink.fd.reset();
    if (sink.created) ::unlink(partial.c_str());
    return base::fail(std::move(message));
  };
  base::HttpRequest req;
  req.url = *url;
  req.headers = {{"Authorization", "Bearer " + token}, {"Accept", "application/octet-stream"}};
  req.timeout = kDownloadTimeout;
  req.cancel = sink.call.context.get();
  req.onBody = [&](int status, std::string_view piece) { sink.take(status, piece); };
  auto res = base::httpDo(req);
  if (sink.failed) return failed(*sink.failed);
  if (sink.over) return failed(kMsgWrongSize);
  if (!res) {
    if (ctx->done()) return failed("The download was interrupted.");
    return failed("The Nimbrook cloud could not be reached to download the app.");
  }
  if (res->status != 200) {
    return failed(
        base::sprintf("The Nimbrook cloud did not give the app's file (HTTP %d).", res->status));
  }
  if (auto length = res->header("Content-Length"); !length.empty()) {
    int64_t n = 0;
    const auto [end, ec] = std::from_chars(length.data(), length.data() + length.size(), n);
    if (ec == std::errc() && end == length.data() + length.size() && n > 0 && n != artifact.Size) {
      return failed(kMsgWrongSize);
    }
  }
  // An empty body made no file yet.
  if (!sink.created) {
    if (auto opened = sink.open(); !opened) return failed(opened.error().message());
  }
  if (::fsync(sink.fd.get()) != 0) return failed("The download was interrupted.");
  if (::close(sink.fd.release()) != 0) {
    return failed("The download could not be saved: " + errnoText(errno));
  }
  if (ctx->done()) return failed("The download was interrupted.");
  if (sink.copied != artifact.Size) return failed(kMsgWrongSize);
  if (sink.digest() != base::asciiLower(artifact.SHA256)) return failed(kMsgWrongDigest);
  return {};
}

base::Status writeManifestFiles(const std::string& dir, std::string_view envelope) {
  const nlohmann::json env = nlohmann::json::parse(envelope, nullptr, false);
  if (!env.is_object()) return base::fail("the envelope is not an object");
  auto payload = base::base64Decode(base::jsonString(env, "payload"));
  if (!payload) return base::fail("the payload is not base64");
  if (auto st = base::writeFileAtomic(dir + "/manifest.json", *payload, 0600); !st) return st;
  return base::writeFileAtomic(dir + "/manifest.sig", base::jsonString(env, "signature"), 0600);
}

}  // namespace

void appsRuntime::runInstall(const std::shared_ptr<appFlow>& flow, bool asked) {
  appOffer offer;
  permissions::grantRequester who;
  std::optional<nlohmann::json> cmd;
  base::ContextPtr ctx;
  int attempts = 0;
  {
    std::lock_guard lock(mu_);
    offer = flow->offer;
    who = flow->who;
    cmd = flow->cmd;
    ctx = flow->ctx;
    attempts = flow->attempts;
  }
  if (!ctx) ctx = base::background();
  const std::string& id = offer.AppID;
  auto [storedServer, token] = signIn();
  const std::string server = deployment::Current().NormalizeServer(storedServer);
  const std::string company = decodeTokenClaims(token).CompanyID;
  const auto before = snapshot(id);
  const bool fresh = !before || !holdsInstalled(*before);
  struct swapEnd {
    appsRuntime* rt;
    std::string id;
    ~swapEnd() { rt->setSwapping(id, false); }
  } clearSwapping{this, id};

  bool restart = false;
  auto fail = [&](const std::string& reason) {
    setSwapping(id, false);
    // Finishing the flow ends its context: whether it was cancelled is read first.
    const bool cancelled = ctx->done();
    flowDone(flow);
    if (cancelled) return;
    installFailed(fresh, reason, offer, who);
    if (restart) launchLater(id);
  };

  auto body = fetchManifest(ctx, server, token, offer.VersionID);
  if (!body) return fail(body.error().message());
  auto m = verifyAppManifest(*body, trustedKeys ? trustedKeys() : std::vector<std::string>{},
                             now(), company, kAppPlatform);
  if (!m) return fail(m.error().message());
  const appArtifact* artifact = nullptr;
  for (const auto& a : m->Artifacts) {
    if (a.Platform == kAppPlatform) {
      artifact = &a;
      break;
    }
  }
  if (artifact == nullptr) return fail("The signed manifest has no file for this computer.");
  if (auto st = checkOfferAgainstManifest(*artifact, offer, *m); !st) {
    return fail(st.error().message());
  }
  if (!fresh && !offer.Rollback) {
    const versionOrder order = compareAppVersions(m->Version.Semver, before->Version);
    if (order.ok && order.order < 0) {
      flowDone(flow);
      setSwapping(id, false);
      if (app_ != nullptr) {
        logLine(*app_, "app_install", offer.Slug, "refused",
                "version_downgrade: the signed version " + m->Version.Semver +
                    " is older than the installed " + before->Version +
                    ", and the offer does not say it is meant",
                who);
      }
      changed();
      return;
    }
  }
  auto perms = effectivePermissions(rootDir(), *m, offer);
  if (!perms) return fail(perms.error().message());

  bool consentAsked = false;
  int64_t consentAt = 0;
  std::string consentBy;
  if (fresh || before->Consent.At == 0 || !equal(*perms, before->Permissions)) {
    const installDetail detail =
        appInstallDetail(appConsentInfo{m->App.Slug, m->App.Name, m->Version.Semver, *perms, false});
    {
      std::lock_guard lock(mu_);
      auto it = flows_.find(id);
      if (it == flows_.end() || it->second != flow || !flow->running) {
        flow->running = false;
        if (flow->cancel) (*flow->cancel)();
        return;
      }
      flow->phoneUnavailable = !detail.complete;
    }
    changed();
    const std::string kind = "app:" + m->App.Slug;
    bool prompted = false;
    bool approved = false;
    std::string via;
    if (app_ != nullptr) {
      if (asked || attempts > 0) permissions::clearGrantCooldown(*app_, kind);
      permissions::appConsentInfo info;
      info.name = m->App.Name;
      info.version = m->Version.Semver;
      info.slug = m->App.Slug;
      info.sandboxed = false;
      info.permissionWords = words(*perms);
      info.rows = nlohmann::json::array();
      for (const auto& row : rows(*perms)) info.rows.push_back(nlohmann::json(toJson(row)));
      info.DetailCut = !detail.complete;
      const auto outcome = permissions::requestGrantPrompt(*app_, kind, {}, detail.text,
                                                           consentWait, who,
                                                           cmd ? &*cmd : nullptr, info);
      prompted = outcome.prompted;
      approved = outcome.approved && prompted;
      if (prompted && app_->access) {
        if (auto entry = app_->access->get(outcome.id)) via = entry->via;
      }
    }
    if (ctx->done()) {
      flowDone(flow);
      return;
    }
    if (!prompted) return deferOffer(flow, m->App.Name, false);
    if (!approved && via == permissions::kViaTimeout) return deferOffer(flow, m->App.Name, true);
    if (!approved) {
      flowDone(flow);
      installDeclined(fresh, offer, *m, who);
      return;
    }
    consentAsked = true;
    consentAt = std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
    consentBy = via == permissions::kViaMobile ? "mobile" : "local";
    sendConsent(id, true, consentAt, consentBy);
  }

  // The file goes in place.
  const std::string slug = m->App.Slug;
  if (auto st = prepareDirs(slug); !st) {
    return fail("The app's folder could not be made: " + st.error().message());
  }
  const std::string partial = appDir(slug) + "/bin/" + slug + ".partial";
  auto dropFresh = [&] {
    ::unlink(partial.c_str());
    if (fresh) {
      if (auto st = removeAppDir(slug); !st) {
        base::logf("apps: could not remove the folder of %s: %v", slug, st.error().message());
      }
    }
  };
  if (auto st = download(ctx, server, token, offer.Artifact.URL, *artifact, partial);
      !st || ctx->done()) {
    dropFresh();
    return fail(st ? std::string("The download was interrupted.") : st.error().message());
  }
  if (!fresh) {
    setSwapping(id, true);
    stop(id);
    restart = true;
  }
  if (::chmod(partial.c_str(), 0700) != 0) {
    const std::string err = errnoText(errno);
    dropFresh();
    return fail("The app could not be made runnable: " + err);
  }
  if (::rename(partial.c_str(), binPath(slug).c_str()) != 0) {
    const std::string err = errnoText(errno);
    dropFresh();
    return fail("The app could not be put in place: " + err);
  }
  if (auto st = writeManifestFiles(appDir(slug), *body); !st) {
    base::logf("apps: could not write the manifest files for %s: %v", slug, st.error().message());
  }
  if (ctx->done()) {
    flowDone(flow);
    return;
  }
  flowDone(flow);

  // The install is recorded.
  bool held = false;
  bool enabled = false;
  bool recorded = false;
  {
    std::lock_guard lock(mu_);
    appRecord* r = findLocked(id);
    if (r != nullptr && r->State != "uninstalling" && r->State != "removed") {
      recorded = true;
      held = holdsInstalled(*r);
      const std::string oldVersion = r->Version;
      r->Name = m->App.Name;
      r->Version = m->Version.Semver;
      r->VersionID = m->Version.ID;
      r->Port = m->AssignedPort;
      r->Permissions = *perms;
      r->Platform = kAppPlatform;
      r->Artifact = {artifact->SHA256, artifact->Size};
      if (consentAsked) r->Consent = {consentAt, consentBy};
      if (!held) {
        r->InstalledAt =
            std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
        r->Enabled = true;
      }
      r->LastError.clear();
      r->Sandboxed = false;
      const versionOrder order = compareAppVersions(m->Version.Semver, oldVersion);
      r->RolledBackTo =
          held && offer.Rollback && order.ok && order.order < 0 ? m->Version.Semver : "";
      r->State = r->Enabled ? "installed" : "stopped";
      enabled = r->Enabled;
    }
  }
  if (!recorded) return;
  resetExits(id);
  if (app_ != nullptr) {
    std::string detail = (held ? "updated to " : "installed ") + m->Version.Semver;
    if (consentAsked) {
      detail += std::string(", allowed ") +
                (consentBy == "mobile" ? "from the phone" : "at this computer");
    }
    logLine(*app_, "app_install", offer.Slug, "ok", detail, who);
  }
  setSwapping(id, false);
  changed();
  if (enabled) launchLater(id);
}

}  // namespace rizodiv::apps
