#include "rizodiv/browser/chrome_session.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/private_file.h"
#include "base/process.h"
#include "base/strings.h"
#include "platform/executable.h"
#include "rizodiv/app_data.h"
#include "rizodiv/browser/browser_keeper.h"
#include "rizodiv/webhost/chromium_launch.h"

extern char** environ;

namespace rizodiv::browser {
namespace {

using namespace std::chrono_literals;

base::Duration remaining(base::TimePoint deadline) {
  return std::chrono::duration_cast<base::Duration>(deadline - base::Clock::real().now());
}

// The context of a tab: the root's ends the connection, a page's closes its page, and
// a worker's only detaches from it.
enum class TabEnd { endConnection, closePage, detach };

TabPtr makeTab(const std::shared_ptr<base::DevToolsClient>& client, const std::string& targetId,
               const std::string& sessionId, const base::ContextPtr& parent, TabEnd end) {
  const bool root = end == TabEnd::endConnection;
  auto tab = std::make_shared<Tab>();
  tab->client = client;
  tab->targetId = targetId;
  tab->sessionId = sessionId;
  tab->root = root;
  auto cc = base::withCancel(parent);
  tab->ctx = cc.context;
  tab->cancel = cc.cancel;
  std::weak_ptr<Tab> weak = tab;
  if (root) {
    tab->onEnd.push_back(tab->ctx->onDone([client] { client->close(); }));
    client->onClosed([cancel = cc.cancel](const base::Error&) { cancel(); });
  } else {
    tab->onEnd.push_back(tab->ctx->onDone([client, weak, targetId, sessionId, end] {
      if (auto t = weak.lock()) {
        for (auto id : t->subscriptions) client->off(id);
      }
      if (client->closed()) return;
      if (end == TabEnd::detach) {
        client->callAsync("Target.detachFromTarget", {{"sessionId", sessionId}}, {}, nullptr, 1s);
        return;
      }
      // Closing the target also detaches its session.
      (void)client->call("Target.closeTarget", {{"targetId", targetId}}, {}, 1s);
    }));
  }
  return tab;
}

base::Result<std::string> attachTo(const std::shared_ptr<base::DevToolsClient>& client,
                                   const std::string& targetId, base::Duration limit) {
  auto attached =
      client->call("Target.attachToTarget", {{"targetId", targetId}, {"flatten", true}}, {}, limit);
  if (!attached) return base::fail(attached.error());
  auto id = attached->value("sessionId", "");
  if (id.empty()) return base::fail("attach to the page: no session");
  return id;
}

// The browser's first page as the connection's root tab: the first page of a
// browser a former run left open, else a new one (a browser just started has none).
base::Result<TabPtr> attachFirstPage(const std::shared_ptr<base::DevToolsClient>& client,
                                     base::TimePoint deadline) {
  std::string targetId;
  auto targets = client->call("Target.getTargets", Json::object(), {},
                              std::max<base::Duration>(remaining(deadline), 1s));
  if (!targets) return base::fail(targets.error());
  for (const auto& info : targets->value("targetInfos", Json::array())) {
    if (info.value("type", "") == "page") {
      targetId = info.value("targetId", "");
      break;
    }
  }
  if (targetId.empty()) {
    auto made = client->call("Target.createTarget", {{"url", "about:blank"}}, {},
                             std::max<base::Duration>(remaining(deadline), 1s));
    if (!made) return base::fail(made.error());
    targetId = made->value("targetId", "");
  }
  auto sessionId = attachTo(client, targetId, std::max<base::Duration>(remaining(deadline), 1s));
  if (!sessionId) return base::fail(sessionId.error());
  return makeTab(client, targetId, *sessionId, base::background(), TabEnd::endConnection);
}

bool alive(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

std::vector<std::string> cmdlineOf(const std::string& pidDir) {
  // A process that ends while it is read fails the read; it then names nothing
  // (a stream would throw out of its iterator instead).
  auto read = base::readFileCapped(pidDir + "/cmdline", 4u << 20);
  if (!read) return {};
  const std::string& all = *read;
  std::vector<std::string> args;
  std::string cur;
  for (char c : all) {
    if (c == '\0') {
      args.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) args.push_back(cur);
  return args;
}

// The program a process runs, "" when it cannot be read (another user's).
std::string executableOf(pid_t pid) {
  char target[4096];
  const ssize_t n =
      ::readlink(fmt::format("/proc/{}/exe", pid).c_str(), target, sizeof target - 1);
  if (n <= 0) return "";
  std::string exe(target, static_cast<size_t>(n));
  // A browser updated while it runs still holds its profile.
  if (exe.ends_with(" (deleted)")) exe.resize(exe.size() - 10);
  return exe;
}

// Chromium and Chrome under every name they are installed as, and their processes.
bool isBrowserExecutable(const std::string& exe, const std::string& ours) {
  if (exe.empty()) return false;
  const std::string name = exe.substr(exe.rfind('/') + 1);
  return name == "chromium" || name == "chromium-browser" || name == "chrome" ||
         exe == ours;
}

std::vector<pid_t> allPids() {
  std::vector<pid_t> pids;
  DIR* dir = ::opendir("/proc");
  if (!dir) return pids;
  while (auto* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end && *end == '\0' && pid > 0) pids.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(dir);
  return pids;
}

// What an ended keeper wrote on its error stream (the pipe `fd`), trimmed; a few lines.
std::string readKeeperError(int fd) {
  std::string said;
  char buffer[1024];
  while (said.size() < 4096) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    said.append(buffer, static_cast<size_t>(n));
  }
  return std::string(base::trimSpace(said));
}

}  // namespace

std::string targetIDOf(const TabPtr& tab) { return tab ? tab->targetId : std::string(); }

base::Result<Json> cdpCall(const Tab& tab, const base::Context& ctx, std::string_view method,
                           Json params, bool browserLevel) {
  auto ended = [&](const base::Error& why) {
    return base::fail(base::Error::wrap(fmt::format("{}: {}", method, why.message()), why));
  };
  if (ctx.done()) return ended(*ctx.err());
  base::Duration limit = base::DevToolsClient::kDefaultTimeout;
  if (auto deadline = ctx.deadline()) {
    limit = remaining(*deadline);
    if (limit <= base::Duration::zero()) return ended(base::kDeadlineExceeded);
  }
  auto answer = tab.client->call(method, std::move(params),
                                 browserLevel ? std::string_view() : tab.sessionId, limit);
  if (!answer) {
    if (ctx.done()) return ended(*ctx.err());
    if (answer.error().is(base::kDevToolsTimeout) && ctx.deadline()) {
      return ended(base::kDeadlineExceeded);
    }
    return base::fail(answer.error());
  }
  return answer;
}

TargetProbe classifyTargetProbe(const std::optional<base::Error>& err) {
  if (!err) return {false, "alive"};
  if (err->is(base::kDevToolsProtocolError)) return {true, "target_gone"};
  if (err->is(base::kDevToolsTimeout)) return {false, "timeout"};
  return {false, "error"};
}

TargetProbe agentTabGone(const TabPtr& tab) {
  if (!tab || !tab->client || tab->targetId.empty()) return {false, "error"};
  auto info = tab->client->call("Target.getTargetInfo", {{"targetId", tab->targetId}}, {}, 2s);
  if (info && !info->contains("targetInfo")) return {true, "target_gone"};
  return classifyTargetProbe(info ? std::nullopt : std::optional<base::Error>(info.error()));
}

std::vector<std::string> agentChromeArguments(const LaunchPlan& p) {
  std::vector<std::string> args = {
      p.binary,
      "--user-data-dir=" + p.profileDir,
      "--no-first-run",
      "--no-default-browser-check",
      // The protocol on descriptors 3 and 4, which only the keeper holds: no port
      // that any local user could connect to.
      "--remote-debugging-pipe",
      "--use-mock-keychain",
      "--password-store=basic",
      "--disable-backgrounding-occluded-windows",
      "--disable-renderer-backgrounding",
      "--disable-background-timer-throttling",
      "--enable-unsafe-extension-debugging",
  };
  if (p.ignoreCert) args.push_back("--ignore-certificate-errors");
  if (p.headless || p.website || p.noDisplay) {
    for (const char* s : {"--headless", "--hide-scrollbars", "--mute-audio", "--disable-gpu",
                          "--enable-unsafe-swiftshader"}) {
      args.push_back(s);
    }
  }
  if (p.website) args.push_back(fmt::format("--window-size={},{}", 1280, 800));
  // Nothing leaves the browser that a page did not ask for.
  args.insert(args.end(), std::begin(webhost::kQuietBrowserSwitches),
              std::end(webhost::kQuietBrowserSwitches));
  args.push_back(webhost::kNoAccountListSwitch);
  // A browser without a window never shows its address bar's popup.
  if (p.headless || p.website || p.noDisplay) {
    webhost::disableBrowserFeatures(args, webhost::kAddressBarPopupFeatures);
  }
  if (p.noSandbox) args.push_back("--no-sandbox");
  // The browser opens no window of its own; the program opens the first one. Chromium
  // puts its warning about switches it does not support (the sign-in address above,
  // the sandbox switch as root) into the window it opens at start only, so the
  // browser shows none while every switch keeps doing its work.
  args.push_back("--no-startup-window");
  return args;
}

base::Result<Connection> launchChrome(const LaunchPlan& asked, base::Duration limit,
                                      const std::string& program) {
  LaunchPlan plan = asked;
  if (!plan.noSandbox) {
    auto user = webhost::browserUserForLaunch("the agent browser");
    if (!user) return base::fail(user.error());
    plan.browserUser = user->outside;
    plan.noSandbox = user->noSandbox;
  }
  if (plan.browserUser >= 0) {
    // The tab helper is written there once the browser runs; the keeper gives it to the
    // browser's user with the profile.
    if (auto made = base::ensurePrivateDir(tabHelperFolder(plan.profileDir)); !made) {
      return base::fail(made.error());
    }
  }
  const auto deadline = base::Clock::real().now() + limit;
  auto socket = browserKeeperSocket(plan.profileDir);
  if (!socket) return base::fail(socket.error());
  std::string exe = program;
  if (exe.empty()) {
    auto self = platform::executablePath();
    if (!self) return base::fail(self.error());
    exe = *self;
  }
  // Whatever answered there before is not this browser's keeper.
  ::unlink(socket->c_str());
  base::SpawnOptions options;
  options.argv =
      browserKeeperArguments(exe, *socket, agentChromeArguments(plan), plan.browserUser);
  std::vector<std::string> env;
  for (char** entry = environ; *entry != nullptr; ++entry) env.emplace_back(*entry);
  webhost::keepBrowserFilesInProfile(env, plan.profileDir, plan.browserUser >= 0);
  if (plan.browserUser >= 0 && !plan.headless && !plan.website && !plan.noDisplay) {
    webhost::giveDisplayKey(env, plan.profileDir);
  }
  if (plan.browserUser >= 0) {
    webhost::handOverTrustedCertificates(env, plan.profileDir, plan.browserUser);
  }
  options.env = std::move(env);
  // The keeper and its browser outlive this run, away from its terminal and group.
  options.newSession = true;
  options.killOnParentDeath = false;
  // Why the keeper could not start the browser, should it end at once.
  options.stderrMode = base::StdioMode::kPipe;
  auto child = base::Process::spawn(options);
  if (!child) return base::fail(child.error());
  Connection conn;
  base::UniqueFd keeperSays = std::move(child->stderrFd());
  conn.process.emplace(std::move(*child));
  auto failWith = [&](base::Error e) -> base::Result<Connection> {
    if (conn.client) conn.client->close();
    (void)conn.process->killGroup(SIGKILL);
    conn.process->wait();
    return base::fail(std::move(e));
  };

  std::unique_ptr<base::DevToolsTransport> transport;
  for (;;) {
    if (auto dialed = dialBrowserKeeper(*socket)) {
      transport = std::move(*dialed);
      break;
    }
    if (conn.process->waitFor(0ms)) {
      const std::string said = readKeeperError(keeperSays.get());
      return failWith(base::Error(said.empty() ? "the browser ended at start"
                                               : "the browser ended at start: " + said));
    }
    if (base::Clock::real().now() >= deadline) {
      return failWith(base::Error("the browser's keeper did not start in time"));
    }
    std::this_thread::sleep_for(20ms);
  }
  conn.client = base::DevToolsClient::start(std::move(transport));
  auto root = attachFirstPage(conn.client, deadline);
  if (!root) {
    // The keeper listens before it starts the browser, so a browser it could not
    // start can show first as a connection that ends: its own words say why.
    if (conn.process->waitFor(1s)) {
      const std::string said = readKeeperError(keeperSays.get());
      if (!said.empty()) return failWith(base::Error("the browser ended at start: " + said));
    }
    return failWith(root.error());
  }
  conn.root = *root;
  return conn;
}

base::Result<Connection> connectChrome(const std::string& profileDir, base::Duration limit) {
  const auto deadline = base::Clock::real().now() + limit;
  auto socket = browserKeeperSocket(profileDir);
  if (!socket) return base::fail(socket.error());
  auto transport = dialBrowserKeeper(*socket);
  if (!transport) return base::fail(transport.error());
  Connection conn;
  conn.client = base::DevToolsClient::start(std::move(*transport));
  auto root = attachFirstPage(conn.client, deadline);
  if (!root) {
    conn.client->close();
    return base::fail(root.error());
  }
  conn.root = *root;
  return conn;
}

pid_t keptBrowserPid(pid_t keeper) {
  for (pid_t pid : allPids()) {
    std::ifstream in(fmt::format("/proc/{}/stat", pid));
    std::string line;
    if (!std::getline(in, line)) continue;
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 1));
    std::string state;
    long parent = 0;
    if (fields >> state >> parent && parent == keeper && state != "Z") return pid;
  }
  return -1;
}

base::Result<TabPtr> openTabContext(const TabPtr& root, const std::string& targetId,
                                    base::Duration limit) {
  if (!root || root->ctx->done()) return base::fail("the browser connection has ended");
  auto bounded = base::withTimeout(root->ctx, limit, base::Clock::real());
  std::string id = targetId;
  bool made = false;
  if (id.empty()) {
    auto created =
        cdpCall(*root, *bounded.context, "Target.createTarget", {{"url", "about:blank"}}, true);
    if (!created) return base::fail(created.error());
    id = created->value("targetId", "");
    made = true;
  }
  auto attached = cdpCall(*root, *bounded.context, "Target.attachToTarget",
                          {{"targetId", id}, {"flatten", true}}, true);
  std::string sessionId = attached ? attached->value("sessionId", "") : "";
  if (sessionId.empty()) {
    if (made) (void)root->client->call("Target.closeTarget", {{"targetId", id}}, {}, 1s);
    if (!attached) return base::fail(attached.error());
    return base::fail("attach to the page: no session");
  }
  return makeTab(root->client, id, sessionId, root->ctx, TabEnd::closePage);
}

base::Result<TabPtr> attachWorkerContext(const TabPtr& root, const std::string& targetId,
                                         base::Duration limit) {
  if (!root || root->ctx->done()) return base::fail("the browser connection has ended");
  auto bounded = base::withTimeout(root->ctx, limit, base::Clock::real());
  auto attached = cdpCall(*root, *bounded.context, "Target.attachToTarget",
                          {{"targetId", targetId}, {"flatten", true}}, true);
  if (!attached) return base::fail(attached.error());
  const std::string sessionId = attached->value("sessionId", "");
  if (sessionId.empty()) return base::fail("attach to the worker: no session");
  return makeTab(root->client, targetId, sessionId, root->ctx, TabEnd::detach);
}

void gracefulClose(const TabPtr& root, base::Duration limit) {
  if (!root || !root->client) return;
  if (!root->client->closed()) {
    const auto deadline = base::Clock::real().now() + limit;
    (void)root->client->call("Browser.close", Json::object(), {}, limit);
    while (!root->client->closed() && base::Clock::real().now() < deadline)
      std::this_thread::sleep_for(20ms);
  }
  root->cancel();
}

namespace {

bool isElfExecutable(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0)
    return false;
  std::ifstream in(path, std::ios::binary);
  char magic[4] = {};
  return in.read(magic, 4) && std::memcmp(magic, "\x7f" "ELF", 4) == 0;
}

std::string realPathOf(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (real == nullptr) return "";
  std::string out(real);
  std::free(real);
  return out;
}

// A snap's programs all run through the snap launcher.
bool isSnap(const std::string& real) {
  return real.starts_with("/snap/") || real.ends_with("/snap");
}

}  // namespace

std::string chromeBinaryAmong(const std::vector<std::string>& candidates) {
  for (const auto& path : candidates) {
    if (isElfExecutable(path)) return path;
  }
  return "";
}

ChromeSearch findChromeBinary(const std::vector<std::string>& fixed, const std::string& pathEnv,
                              const std::string& snapLauncher) {
  ChromeSearch found;
  if (auto binary = chromeBinaryAmong(fixed); !binary.empty()) {
    found.binary = binary;
    return found;
  }
  found.snapOnly = !snapLauncher.empty() && isSnap(realPathOf(snapLauncher));
  for (const char* name : {"chromium", "chromium-browser", "google-chrome-stable", "google-chrome"}) {
    for (size_t at = 0; at <= pathEnv.size();) {
      const size_t colon = std::min(pathEnv.find(':', at), pathEnv.size());
      const std::string dir = pathEnv.substr(at, colon - at);
      at = colon + 1;
      if (dir.empty() || dir.front() != '/') continue;
      const std::string real = realPathOf(dir + "/" + name);
      if (real.empty()) continue;
      if (isSnap(real)) {
        found.snapOnly = true;
        continue;
      }
      // The names on PATH are mostly scripts that add switches of their own and
      // start the real program beside them or in its library folder; the switch set
      // must be exactly ours, so only that program counts.
      const std::string folder = real.substr(0, real.rfind('/'));
      const std::string base = real.substr(real.rfind('/') + 1);
      for (const std::string& candidate :
           {real, folder + "/chrome", folder + "/chromium", "/usr/lib/" + base + "/" + base}) {
        if (isElfExecutable(candidate) && !isSnap(realPathOf(candidate))) {
          found.binary = candidate;
          found.snapOnly = false;
          return found;
        }
      }
    }
  }
  return found;
}

std::string chromeBinary() { return chromeSearch().binary; }

ChromeSearch chromeSearch() {
  const char* path = std::getenv("PATH");
  return findChromeBinary({webhost::kChromiumBinary, "/opt/google/chrome/chrome"},
                          path ? path : "", "/snap/bin/chromium");
}

std::string nimbrookBrowserProfileDir() {
  auto data = appDataDir();
  return data.empty() ? std::string() : data + "/chrome-profile";
}

std::string tabHelperFolder(const std::string& profileDir) { return profileDir + "-tab-helper"; }

base::Result<int> freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail(base::Error::fromErrno("socket", errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int e = errno;
    ::close(fd);
    return base::fail(base::Error::fromErrno("listen on 127.0.0.1:0", e));
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

std::vector<pid_t> profileHolders(const std::string& profileDir) {
  std::vector<pid_t> holders;
  const pid_t self = ::getpid();
  // Only a browser holds the profile: a program that merely names the folder (an
  // archiver, a disk-usage count, an editor) is none of ours to end.
  const std::string asSwitch = "--user-data-dir=" + profileDir;
  const std::string ours = chromeBinary();
  for (pid_t pid : allPids()) {
    if (pid == self || !isBrowserExecutable(executableOf(pid), ours)) continue;
    const auto args = cmdlineOf(fmt::format("/proc/{}", pid));
    if (std::find(args.begin() + (args.empty() ? 0 : 1), args.end(), asSwitch) != args.end()) {
      holders.push_back(pid);
    }
  }
  std::sort(holders.begin(), holders.end());
  holders.erase(std::unique(holders.begin(), holders.end()), holders.end());
  return holders;
}

void removeStaleProfileLock(const std::string& profileDir) {
  const std::string lockPath = profileDir + "/SingletonLock";
  char target[512];
  const ssize_t n = ::readlink(lockPath.c_str(), target, sizeof target - 1);
  char host[256] = {};
  if (n <= 0 || ::gethostname(host, sizeof host - 1) != 0) return;
  // The lock names "<host>-<pid>" of the browser that held the profile. A browser that
  // was killed leaves it behind, and after a crash or a reboot its pid may be any
  // process of the person's, their own browser among them, which the browser we start
  // would take for the profile's holder and end. Only a browser on this profile holds
  // it; a lock of another computer sharing the folder is left to that one.
  const std::string lock(target, static_cast<size_t>(n));
  const auto dash = lock.rfind('-');
  if (dash == std::string::npos || lock.substr(0, dash) != host) return;
  const long pid = std::strtol(lock.c_str() + dash + 1, nullptr, 10);
  const auto holders = profileHolders(profileDir);
  if (pid > 0 && std::find(holders.begin(), holders.end(), pid) != holders.end()) return;
  ::unlink(lockPath.c_str());
}

void endProcesses(const std::vector<pid_t>& pids) {
  for (pid_t pid : pids) ::kill(pid, SIGINT);
  const auto until = std::chrono::steady_clock::now() + 2s;
  auto anyAlive = [&] { return std::any_of(pids.begin(), pids.end(), alive); };
  while (anyAlive() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
  for (pid_t pid : pids) {
    if (alive(pid)) ::kill(pid, SIGKILL);
  }
}

}  // namespace rizodiv::browser
