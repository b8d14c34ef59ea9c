#include "rizodiv/localrt/local_runtime.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>

#include "base/hash.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/log.h"
#include "base/private_file.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/task_runner.h"
#include "internal/deployment/url.h"
#include "platform/cgroup.h"
#include "platform/paths.h"
#include "rizodiv/account/cloud_web.h"
#include "rizodiv/account/website_policy.h"
#include "rizodiv/app.h"
#include "rizodiv/entry.h"
#include "rizodiv/files/shell_supervisor.h"
#include "rizodiv/localrt/runtime_contract.h"

namespace rizodiv::localrt {
namespace {

constexpr char kNoControlPort[] = "the Nimbrook Rizodiv local runtime has no control port yet";
constexpr char kNoControlToken[] = "the Nimbrook Rizodiv local runtime has no control token yet";
constexpr char kNoTunnelSignIn[] = "the Nimbrook Rizodiv local runtime gave no tunnel sign-in";
constexpr char kNotInstalled[] =
    "the Nimbrook Rizodiv local runtime is not installed on this computer: %s";
constexpr char kNotFormat1[] = "runtime.json: not a format-1 runtime with a launcher and a bundle";
constexpr char kStoppedUnexpectedly[] =
    "the Nimbrook Rizodiv local runtime stopped unexpectedly (%s). %s";
constexpr char kNoPortalAddress[] = "the Nimbrook Rizodiv local runtime has no portal address yet";
constexpr char kNoPortalSession[] = "no session on this computer's Nimbrook";
// Bytes of a refused agent start's answer quoted in the error.
constexpr size_t kAgentStartQuote = 512;
// The local copy of the account, moved aside in this order.
constexpr const char* kSetAsideEntries[] = {"pg", "tenants", "engines", "redis",
                                            "cloud_session.json"};
constexpr char kLauncherLog[] = "launcher.log";
constexpr char kLauncherPath[] = "PATH=/usr/bin:/bin:/usr/sbin:/sbin";
// Variables of ours the launcher gets, when defined here.
constexpr const char* kPassedEnv[] = {"HOME", "USER",   "LOGNAME", "SHELL",
                                      "LANG", "LC_ALL", "TMPDIR",  "TZ"};
// Far above any installation record or manifest.
constexpr size_t kMaxRecordFile = 16 << 20;
// The runtime writes both files; anything larger is not one of them.
constexpr size_t kMaxControlFile = 1 << 20;

std::string envOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return (v && *v) ? std::string(v) : fallback;
}

base::Result<nlohmann::json> readJsonObject(const std::string& path) {
  auto data = base::readFileCapped(path, kMaxControlFile);
  if (!data) return std::unexpected(std::move(data).error());
  return base::parseJsonObject(*data);
}

// A text field, or "" when it is absent or not text.
std::string textAt(const nlohmann::json& object, const char* key) {
  return base::jsonString(object, key);
}

const nlohmann::json& objectAt(const nlohmann::json& object, const char* key) {
  static const nlohmann::json kEmpty = nlohmann::json::object();
  if (!object.is_object()) return kEmpty;
  auto it = object.find(key);
  return it != object.end() && it->is_object() ? *it : kEmpty;
}

bool endsWithCodeSuffix(std::string path) {
  std::transform(path.begin(), path.end(), path.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (std::string_view suffix : {".py", ".pyc", ".so", ".pyd", ".dylib"}) {
    if (path.ends_with(suffix)) return true;
  }
  return false;
}

}  // namespace

// One launcher process this program started, and the news of its end. The
// process is the tree keeper that runs the launcher (the launcher itself where
// there is no keeper): it leads the launcher's session and group.
struct localNimbrook::launched {
  explicit launched(base::Process p) : process(std::move(p)) {}
  base::Process process;
  // Where the machine offers one: a cgroup holding the launcher and all it
  // starts, also what leaves its process group; killed with the group.
  std::optional<platform::CgroupLeaf> leaf;

  // What left the group is ended first, while the keeper it came back to still
  // holds it: a keeper killed first would hand it on. Without a leaf, that is
  // the only way to reach it.
  void killAll() {
    if (!waitExited(base::Duration::zero())) files::killDescendants(process.pid());
    if (leaf) (void)leaf->kill();
    (void)process.killGroup(SIGKILL);
  }
  std::mutex m;
  std::condition_variable cv;
  bool exited = false;

  // True once the process has ended and its watcher has recorded it.
  bool waitExited(base::Duration d) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, d, [this] { return exited; });
  }
  void waitExited() {
    std::unique_lock lock(m);
    cv.wait(lock, [this] { return exited; });
  }
};

nlohmann::json toJson(const LocalNimbrookView& view) {
  return {{"installed", view.installed},
          {"state", view.state},
          {"error", view.error},
          {"version", view.version},
          {"portal", view.portal},
          {"model", view.model},
          {"localModels", view.localModels},
          {"engines", view.engines},
          {"powerMode", view.powerMode},
          {"powerActive", view.powerActive},
          {"onBattery", view.onBattery}};
}

std::string portalOrigin(const std::string& portal) {
  auto url = deployment::parseURL(portal);
  if (!url || url->scheme.empty() || url->hostname.empty()) return {};
  std::string host = url->hostname;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return url->scheme + "://" + host + (url->port.empty() ? "" : ":" + url->port);
}

std::string nimbrookSupportDir() {
  auto home = platform::homeDir();
  if (!home) return {};
  return *home + "/Library/Application Support/Nimbrook";
}

std::string defaultLocalRuntimeDir() {
  return envOr(kRuntimeEnv, nimbrookSupportDir() + "/Runtime");
}

std::string defaultLocalHome() { return envOr(kHomeEnv, nimbrookSupportDir() + "/Local"); }

base::Result<localRuntime> readLocalRuntime(const std::string& runtimeDir) {
  auto data = base::readFileCapped(runtimeDir + "/" + kRuntimeFile, kMaxRecordFile);
  if (!data) return base::fail(base::sprintf(kNotInstalled, data.error().message()));
  auto parsed = base::parseJson(*data);
  if (!parsed) {
    return base::fail(
        base::sprintf(kNotInstalled, std::string(kRuntimeFile) + ": " + parsed.error().message()));
  }
  localRuntime rt;
  bool typed = parsed->is_object();
  if (typed) {
    const auto& launcher = objectAt(*parsed, "launcher");
    rt.format = base::jsonInt64(*parsed, "format").value_or(0);
    rt.version = textAt(*parsed, "version");
    rt.bundle = textAt(*parsed, "bundle");
    if (auto cmd = launcher.find("cmd"); cmd != launcher.end() && cmd->is_array()) {
      for (const auto& arg : *cmd) {
        if (!arg.is_string())
          typed = false;
        else
          rt.cmd.push_back(arg.get<std::string>());
      }
    }
    for (const auto& [key, value] : objectAt(launcher, "env").items()) {
      if (!value.is_string())
        typed = false;
      else
        rt.env[key] = value.get<std::string>();
    }
  }
  if (!typed || rt.format != kRuntimeFormat || rt.cmd.empty() || rt.bundle.empty()) {
    return base::fail(base::sprintf(kNotInstalled, kNotFormat1));
  }
  return rt;
}

base::Status verifyPluginBundle(const std::string& bundleDir, const std::string& keyHex) {
  namespace fs = std::filesystem;
  auto manifest = base::readFileCapped(bundleDir + "/" + kManifestFile, kMaxRecordFile);
  auto sig = base::readFileCapped(bundleDir + "/" + kManifestSignatureFile, kMaxRecordFile);
  if (!manifest || !sig)
    return base::fail(base::sprintf("plugin bundle %s has no signed manifest", bundleDir));
  auto key = base::hexDecode(keyHex);
  auto signature = base::hexDecode(base::trimSpace(*sig));
  if (!key || !signature || key->size() != 32 ||
      !base::ed25519Verify(*key, *manifest, *signature)) {
    return base::fail(base::sprintf("plugin bundle %s: bad signature", bundleDir));
  }
  auto parsed = base::parseJson(*manifest);
  if (!parsed) {
    return base::fail(
        base::sprintf("plugin bundle %s: manifest: %s", bundleDir, parsed.error().message()));
  }
  std::error_code ec;
  const std::string root = fs::canonical(bundleDir, ec).string();
  if (ec) return base::fail(base::Error::fromErrno("realpath " + bundleDir, ec.value()));
  const auto& files = objectAt(*parsed, "files");
  for (const auto& [name, digest] : files.items()) {
    // Joined as text: a leading slash must not make the entry absolute.
    const std::string resolved = fs::canonical(root + "/" + name, ec).string();
    if (ec || !resolved.starts_with(root + "/")) {
      return base::fail(
          base::sprintf("plugin bundle %s: missing or escaping file %s", bundleDir, name));
    }
    std::ifstream in(resolved, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    if (!in) return base::fail(base::sprintf("plugin bundle %s: missing file %s", bundleDir, name));
    if (!digest.is_string() ||
        base::hexLower(base::sha256(bytes.str())) != digest.get<std::string>()) {
      return base::fail(base::sprintf("plugin bundle %s: sha256 mismatch for %s", bundleDir, name));
    }
  }
  fs::recursive_directory_iterator it(root, ec), end;
  if (ec) return base::fail(base::Error::fromErrno("walk " + root, ec.value()));
  for (; it != end; it.increment(ec)) {
    if (ec) return base::fail(base::Error::fromErrno("walk " + root, ec.value()));
    // Lexically: fs::relative would follow a symbolic link and name its target.
    const std::string rel = it->path().lexically_relative(root).generic_string();
    auto status = it->symlink_status(ec);
    if (ec) return base::fail(base::Error::fromErrno("lstat " + it->path().string(), ec.value()));
    if (fs::is_symlink(status)) {
      return base::fail(base::sprintf("plugin bundle %s: symlink %s", bundleDir, rel));
    }
    if (!fs::is_directory(status) && endsWithCodeSuffix(rel) && !files.contains(rel)) {
      return base::fail(base::sprintf("plugin bundle %s: unlisted code file %s", bundleDir, rel));
    }
  }
  if (ec) return base::fail(base::Error::fromErrno("walk " + root, ec.value()));
  return {};
}

std::string lastLines(const std::string& path, size_t n) {
  auto data = base::readFileCapped(path, size_t{64} << 20);
  if (!data) return "";
  std::vector<std::string_view> lines;
  std::string_view rest = base::trimSpace(*data);
  for (size_t nl; (nl = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(nl + 1)) {
    lines.push_back(rest.substr(0, nl));
  }
  lines.push_back(rest);
  const size_t first = lines.size() > n ? lines.size() - n : 0;
  std::string out;
  for (size_t i = first; i < lines.size(); ++i) {
    if (i > first) out += ' ';
    out += lines[i];
  }
  return out;
}

std::vector<std::string> launcherEnv(const localRuntime& runtime, const std::string& home) {
  std::vector<std::string> env = {kLauncherPath, std::string(kHomeEnv) + "=" + home};
  for (const char* name : kPassedEnv) {
    if (const char* value = std::getenv(name)) env.push_back(std::string(name) + "=" + value);
  }
  for (const auto& [name, value] : runtime.env) {
    const std::string prefix = name + "=";
    auto same = std::find_if(env.begin(), env.end(),
                             [&](const std::string& e) { return e.starts_with(prefix); });
    if (same != env.end())
      *same = prefix + value;
    else
      env.push_back(prefix + value);
  }
  return env;
}

localNimbrook::localNimbrook(std::string runtimeDir, std::string home, std::string bundleKeyHex)
    : runtimeDir(std::move(runtimeDir)),
      home(std::move(home)),
      bundleKeyHex(std::move(bundleKeyHex)) {}

localNimbrook::~localNimbrook() {
  std::vector<std::thread> watchers;
  {
    std::lock_guard lock(mu_);
    released_ = true;
    if (cmd_) {
      state_ = "stopping";
      cmd_->killAll();
    }
    watchers.swap(watchers_);
  }
  for (auto& w : watchers) w.join();
}

base::Status localNimbrook::fail(uint64_t epoch, const std::string& message) {
  {
    std::lock_guard lock(mu_);
    if (epoch_ != epoch || released_) return {};
    state_ = "failed";
    lastErr_ = message;
  }
  base::logf("local nimbrook: %s", message);
  return base::fail(message);
}

base::Status localNimbrook::Start() {
  uint64_t epoch;
  {
    std::lock_guard lock(mu_);
    if (cmd_ || claimed_ || released_ || state_ == "stopping") return {};
    claimed_ = true;
    state_ = "starting";
    lastErr_.clear();
    epoch = ++epoch_;
  }
  struct Unclaim {
    localNimbrook* self;
    uint64_t epoch;
    ~Unclaim() {
      std::lock_guard lock(self->mu_);
      if (self->epoch_ == epoch) self->claimed_ = false;
    }
  } unclaim{this, epoch};

  auto runtime = readLocalRuntime(runtimeDir);
  if (!runtime) return fail(epoch, runtime.error().message());

  // A runtime that already answers was started elsewhere (or outlived us): adopt it.
  nlohmann::json status;
  if (control("GET", kControlStatus, nullptr, &status)) {
    std::lock_guard lock(mu_);
    if (epoch_ == epoch && !released_) state_ = "stopped";
    return {};
  }

  if (auto verified = verifyPluginBundle(runtime->bundle, bundleKeyHex); !verified) {
    return fail(epoch, verified.error().message());
  }

  const std::string logs = home + "/" + kLogsFolder;
  std::error_code ec;
  std::filesystem::create_directories(logs, ec);
  if (ec) return fail(epoch, base::Error::fromErrno("mkdir " + logs, ec.value()).message());
  ::chmod(logs.c_str(), 0700);
  const std::string logPath = logs + "/" + kLauncherLog;
  base::UniqueFd log(::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600));
  if (!log.valid()) return fail(epoch, base::Error::fromErrno("open " + logPath, errno).message());

  base::SpawnOptions options;
  options.argv = runtime->cmd;
  options.env = launcherEnv(*runtime, home);
  options.workingDir = home;
  options.stdoutMode = options.stderrMode = base::StdioMode::kFd;
  options.stdioFds[1] = options.stdioFds[2] = log.get();
  // Its own session and group, so a stop reaches the services it starts, not
  // just the launcher.
  options.newSession = true;
  // A keeper holds the launcher's whole tree, services that leave its session
  // included, and ends it with the launcher or with the program, however the
  // program ends. It runs the launcher by its full path.
  auto exe = appExecutable();
  const std::string keeper = exe ? files::treeKeeperExecutable(*exe) : std::string();
  if (!keeper.empty()) {
    auto launcher = base::resolveProgram(options);
    if (!launcher) {
      return fail(epoch, "could not start the launcher: " + launcher.error().message());
    }
    options.argv[0] = *launcher;
    options.argv = files::keptArgv(keeper, std::move(options.argv));
  }

  // Made before the lock: it is file work.
  std::optional<platform::CgroupLeaf> leaf;
  if (auto made = files::cgroupLeavesWanted()
                      ? platform::CgroupLeaf::create(files::kLocalRuntimeLeafPrefix +
                                                     std::to_string(::getpid()) + "-" +
                                                     std::to_string(epoch))
                      : base::Result<platform::CgroupLeaf>(base::fail("cgroup leaves are off"))) {
    leaf.emplace(std::move(*made));
  }

  std::unique_lock lock(mu_);
  if (epoch_ != epoch || released_) return {};
  auto process = files::spawnInLeaf(options, leaf);
  if (!process) {
    lock.unlock();
    return fail(epoch, "could not start the launcher: " + process.error().message());
  }
  auto started = std::make_shared<launched>(std::move(*process));
  if (leaf) started->leaf.emplace(std::move(*leaf));
  cmd_ = started;
  state_ = "starting";
  lastErr_.clear();
  watchers_.emplace_back([this, started, logPath] { watch(started, logPath); });
  return {};
}

void localNimbrook::watch(std::shared_ptr<launched> process, std::string logPath) {
  const base::ExitStatus exit = process->process.wait();
  std::string unexpected;
  {
    std::lock_guard lock(mu_);
    if (state_ == "stopping") {
      state_ = "stopped";
    } else {
      state_ = "failed";
      lastErr_ = unexpected =
          base::sprintf(kStoppedUnexpectedly, exit.text(), lastLines(logPath, 3));
    }
    if (cmd_ == process) cmd_.reset();
  }
  if (!unexpected.empty()) base::logf("local nimbrook: %s", unexpected);
  {
    std::lock_guard lock(process->m);
    process->exited = true;
  }
  process->cv.notify_all();
}

base::Status localNimbrook::stopLaunched(const std::shared_ptr<launched>& process) {
  // The runtime's own shutdown first, so its database closes cleanly; then the
  // whole process group, so nothing the launcher started is left running.
  const nlohmann::json empty = nlohmann::json::object();
  bool ended =
      control("POST", kControlShutdown, &empty, nullptr) && process->waitExited(shutdownGrace);
  if (!ended) {
    (void)process->process.killGroup(SIGTERM);
    ended = process->waitExited(termGrace);
  }
  if (!ended) {
    process->killAll();
    if (!process->waitExited(stopWait)) {
      process->killAll();
      process->waitExited();
    }
  }
  // What the launcher left behind, in its group or its cgroup, ends with it.
  process->killAll();
  return {};
}

base::Status localNimbrook::Stop() {
  std::lock_guard stopping(stopMu_);
  uint64_t epoch;
  std::shared_ptr<launched> process;
  {
    std::lock_guard lock(mu_);
    epoch = ++epoch_;
    claimed_ = false;
    state_ = "stopping";
    lastErr_.clear();
    process = cmd_;
  }
  if (process) return stopLaunched(process);
  auto stopped = stopAdopted();
  std::lock_guard lock(mu_);
  if (epoch_ == epoch) state_ = "stopped";
  return stopped;
}

base::Status localNimbrook::stopAdopted() {
  nlohmann::json status;
  if (!control("GET", kControlStatus, nullptr, &status)) return {};
  {
    std::lock_guard lock(mu_);
    state_ = "stopping";
  }
  const nlohmann::json empty = nlohmann::json::object();
  auto shutdown = control("POST", kControlShutdown, &empty, nullptr);
  if (shutdown) {
    const auto deadline = std::chrono::steady_clock::now() + stopWait;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!control("GET", kControlStatus, nullptr, &status)) break;
      std::this_thread::sleep_for(adoptedPoll);
    }
  }
  {
    std::lock_guard lock(mu_);
    state_ = "stopped";
  }
  return shutdown;
}

void localNimbrook::Release() {
  std::shared_ptr<launched> process;
  bool wasStopping;
  {
    std::lock_guard lock(mu_);
    ++epoch_;
    claimed_ = false;
    released_ = true;
    wasStopping = state_ == "stopping";
    process = cmd_;
    if (process) {
      state_ = "stopping";
    } else if (!wasStopping) {
      state_ = "stopped";
      lastErr_.clear();
    }
  }
  if (process) {
    // The whole tree, not just the launcher; the watcher reaps it.
    process->killAll();
    return;
  }
  if (wasStopping) return;
  nlohmann::json status;
  if (control("GET", kControlStatus, nullptr, &status)) {
    const nlohmann::json empty = nlohmann::json::object();
    (void)control("POST", kControlShutdown, &empty, nullptr);
  }
}

LocalNimbrookView localNimbrook::View() {
  LocalNimbrookView view;
  auto runtime = readLocalRuntime(runtimeDir);
  if (!runtime) return view;
  bool launchedHere;
  {
    std::lock_guard lock(mu_);
    view.state = state_;
    view.error = lastErr_;
    launchedHere = cmd_ != nullptr;
  }
  view.installed = true;
  view.version = runtime->version;
  if (view.state == "stopping") return view;
  nlohmann::json status;
  if (!control("GET", kControlStatus, nullptr, &status)) return view;
  const auto& services = objectAt(status, "services");
  bool allUp = !services.empty();
  for (const auto& [name, up] : services.items()) {
    if (!up.is_boolean() || !up.get<bool>()) allUp = false;
  }
  if (!launchedHere && (view.state == "stopped" || view.state == "failed")) {
    view.state = allUp ? "running" : "starting";
    view.error.clear();
  } else if (launchedHere && allUp) {
    std::lock_guard lock(mu_);
    if (state_ == "starting") state_ = "running";
    view.state = state_;
  }
  view.portal = textAt(status, "portal");
  const auto& model = objectAt(status, "model");
  view.model = textAt(model, "default");
  view.localModels = base::jsonInt64(model, "local_models").value_or(0);
  if (auto engines = status.find("engines"); engines != status.end() && engines->is_array()) {
    view.engines = static_cast<int64_t>(engines->size());
  }
  const auto& power = objectAt(status, "power");
  view.powerMode = textAt(power, "mode");
  view.powerActive = base::jsonBool(power, "active");
  view.onBattery = base::jsonBool(objectAt(power, "signals"), "on_battery");
  return view;
}

base::Status localNimbrook::control(const std::string& method, const std::string& path,
                                    const nlohmann::json* body, nlohmann::json* answer) const {
  auto ports = readJsonObject(home + "/" + kPortsFile);
  // A port outside 1-65535 would not name a loopback address; it counts as none.
  auto port = ports ? base::jsonInt64(*ports, kPortsControl) : std::nullopt;
  if (!port || *port < 1 || *port > 65535) return base::fail(kNoControlPort);
  auto secrets = readJsonObject(home + "/" + kSecretsFile);
  const std::string token = secrets ? base::jsonString(*secrets, kControlTokenKey) : "";
  if (token.empty()) return base::fail(kNoControlToken);
  base::HttpRequest request;
  request.method = method;
  request.url = base::sprintf("http://127.0.0.1:%d%s", *port, path);
  request.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
  if (body) {
    auto encoded = base::dumpJson(*body);
    if (!encoded) return std::unexpected(std::move(encoded).error());
    request.body = std::move(*encoded);
  }
  request.timeout = httpTimeout;
  auto response = base::httpDo(request);
  if (!response) return std::unexpected(std::move(response).error());
  if (response->status < 300) {
    if (!answer) return {};
    auto parsed = base::parseJson(response->body);
    if (!parsed) return std::unexpected(std::move(parsed).error());
    *answer = std::move(*parsed);
    return {};
  }
  std::string refusal;
  if (auto parsed = base::parseJson(response->body)) refusal = textAt(*parsed, kControlErrorKey);
  return base::fail(
      "the Nimbrook Rizodiv local runtime refused: " +
      std::string(base::trimSpace(refusal + " " + account::httpStatusLine(response->status))));
}

base::Status localNimbrook::SetPower(const std::string& mode) {
  if (mode != "on" && mode != "off" && mode != "auto") {
    return base::fail(base::sprintf("unknown power saving mode %q", mode));
  }
  const nlohmann::json body = {{"mode", mode}};
  return control("POST", kControlPower, &body, nullptr);
}

base::Result<localTunnelSignIn> localNimbrook::deviceToken(const std::string& server,
                                                           const std::string& token,
                                                           const std::string& fingerprint) const {
  const nlohmann::json body = {{"server", server}, {"token", token}, {"fingerprint", fingerprint}};
  nlohmann::json answer;
  if (auto called = control("POST", kControlDeviceToken, &body, &answer); !called) {
    return std::unexpected(std::move(called).error());
  }
  localTunnelSignIn signIn{base::jsonString(answer, "server"), base::jsonString(answer, "token")};
  if (signIn.server.empty() || signIn.token.empty()) return base::fail(kNoTunnelSignIn);
  return signIn;
}

base::Result<localPortalSession> localNimbrook::portalSession(
    const std::string& server, const std::string& token, const std::string& fingerprint) const {
  nlohmann::json status;
  if (auto called = control("GET", kControlStatus, nullptr, &status); !called) {
    return std::unexpected(std::move(called).error());
  }
  localPortalSession session;
  session.origin = portalOrigin(textAt(status, "portal"));
  if (session.origin.empty()) return base::fail(kNoPortalAddress);
  const nlohmann::json body = {{"server", server}, {"token", token}, {"fingerprint", fingerprint}};
  if (auto called = control("POST", kControlSession, &body, &session.answer); !called) {
    return std::unexpected(std::move(called).error());
  }
  return session;
}

base::Status localNimbrook::startAgent(const std::string& server, const std::string& token,
                                       const std::string& fingerprint,
                                       const std::string& slug) const {
  auto session = portalSession(server, token, fingerprint);
  if (!session) return std::unexpected(std::move(session).error());
  const std::string portalToken = base::jsonString(session->answer, "token");
  if (portalToken.empty()) return base::fail(kNoPortalSession);
  base::HttpRequest request;
  request.method = "POST";
  request.url = session->origin + kPortalAgentsPrefix + account::websitePathSegment(slug) +
                kPortalAgentStartSuffix;
  request.headers = {{"Authorization", "Bearer " + portalToken}};
  request.timeout = agentStartTimeout;
  auto response = base::httpDo(request);
  if (!response) return std::unexpected(std::move(response).error());
  if (response->status >= 200 && response->status < 300) return {};
  const std::string body = response->body.substr(0, kAgentStartQuote);
  return base::fail(base::sprintf("starting %s answered %d: %s", slug, response->status,
                                  std::string(base::trimSpace(body))));
}

localSetAside localNimbrook::SetAside() {
  namespace fs = std::filesystem;
  localSetAside out;
  if (auto stopped = Stop(); !stopped) {
    out.status = std::move(stopped);
    return out;
  }
  fs::path data = fs::path(home).lexically_normal();
  if (!data.has_filename()) data = data.parent_path();
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  ::localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d-%H%M%S", &local);
  const fs::path target = data.parent_path() / (data.filename().string() + "-set-aside-" + stamp);
  out.folder = target.string();
  std::error_code ec;
  fs::create_directories(target, ec);
  if (!ec && ::chmod(out.folder.c_str(), 0700) != 0) ec.assign(errno, std::generic_category());
  if (ec) {
    out.status = base::fail(base::Error::fromErrno("mkdir " + out.folder, ec.value()));
    return out;
  }
  for (const char* entry : kSetAsideEntries) {
    const fs::path from = data / entry;
    if (!fs::exists(fs::symlink_status(from, ec))) continue;
    fs::rename(from, target / entry, ec);
    if (ec) {
      out.status = base::fail(base::Error::fromErrno("rename " + from.string(), ec.value()));
      return out;
    }
  }
  out.status = Start();
  return out;
}

std::string localNimbrook::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

bool localNimbrook::released() const {
  std::lock_guard lock(mu_);
  return released_;
}

}  // namespace rizodiv::localrt
