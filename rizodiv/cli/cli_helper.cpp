#include "rizodiv/cli/cli_helper.h"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>

#include "base/json.h"
#include "base/accept_pause.h"
#include "base/private_file.h"
#include "internal/cliagents/contracts.h"
#include "platform/display.h"
#include "rizodiv/cli/cli_providers.h"

namespace rizodiv::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using cliagents::Channel;

constexpr auto kHelloDeadline = 5s;
constexpr auto kHookReadDeadline = 3s;
constexpr auto kReadyWait = 20s;
constexpr auto kStopWriteDeadline = 1s;
constexpr auto kStopReadDeadline = 5s;
constexpr char kTerminalEmulator[] = "x-terminal-emulator";
// How often a terminal window tied to a session looks whether the session ended,
// and how long it is given to close before it is killed.
constexpr std::chrono::milliseconds kTerminalPoll{200};
constexpr std::chrono::milliseconds kTerminalEndGrace{2000};

Channel::Clock::time_point after(std::chrono::milliseconds d) { return Channel::Clock::now() + d; }

// Equal length and bytes, every byte looked at whatever the outcome.
bool sameSecret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// Only this user's own processes may speak on the socket; its 0700 folder
// already keeps others out, this holds even if the folder is opened up.
bool peerIsOurUser(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && len == sizeof cred &&
         cred.uid == ::geteuid();
}

}  // namespace

base::Result<std::shared_ptr<helperServer>> helperServer::listen(Manager& manager,
                                                                const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::fail(base::Error::fromErrno("socket", errno));
  base::UniqueFd sock(fd);
  // A file left at the path by an earlier run of this folder is no listener.
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(path.c_str());
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return base::fail(base::Error::fromErrno("listen unix " + path, errno));
  if (::chmod(path.c_str(), 0600) != 0) {
    auto err = base::Error::fromErrno("chmod " + path, errno);
    ::unlink(path.c_str());
    return base::fail(err);
  }
  if (::listen(fd, 64) != 0) {
    auto err = base::Error::fromErrno("listen unix " + path, errno);
    ::unlink(path.c_str());
    return base::fail(err);
  }
  std::shared_ptr<helperServer> s(new helperServer());
  s->manager_ = &manager;
  s->listener_ = std::move(sock);
  s->path_ = path;
  s->acceptor_ = std::thread([raw = s.get()] { raw->accept(); });
  return s;
}

helperServer::~helperServer() { Close(); }

void helperServer::Close() {
  if (closed_.exchange(true)) return;
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<task> tasks;
  {
    std::lock_guard lock(mu_);
    for (const auto& c : connections_) c->shutdown();
    tasks.swap(tasks_);
  }
  for (auto& t : tasks)
    if (t.thread.joinable()) t.thread.join();
  listener_.reset();
  ::unlink(path_.c_str());
}

void helperServer::accept() {
  base::AcceptPause pause;
  while (!closed_) {
    pollfd p{listener_.get(), POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    if (r < 0 && errno != EINTR) return;
    if (r <= 0) continue;
    int fd = ::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (!pause.rideOut(errno)) return;
      continue;
    }
    pause.accepted();
    base::UniqueFd conn(fd);
    if (!peerIsOurUser(fd)) {
      logf("refused a helper connection from another user");
      continue;
    }
    auto ch = std::make_shared<Channel>(std::move(conn));
    std::vector<task> ended;
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      // Ended tasks are joined as new ones arrive, so the list stays short.
      std::erase_if(tasks_, [&](task& t) {
        if (!t.done->load()) return false;
        ended.push_back(std::move(t));
        return true;
      });
      connections_.insert(ch);
      auto done = std::make_shared<std::atomic<bool>>(false);
      tasks_.push_back({std::thread([this, ch, done] {
                          serve(ch);
                          ch->shutdown();
                          {
                            std::lock_guard l(mu_);
                            connections_.erase(ch);
                          }
                          done->store(true);
                        }),
                        done});
    }
    for (auto& t : ended) t.thread.join();
  }
}

void helperServer::serve(const std::shared_ptr<Channel>& conn) {
  conn->setDeadline(after(kHelloDeadline));
  auto hello = conn->decode(cliagents::kMaxFrameLine);
  if (!hello || !hello->is_object()) return;
  auto s = manager_->find(base::jsonString(*hello, cliagents::kKeySessionID));
  if (!s) return;
  if (!sameSecret(base::jsonString(*hello, cliagents::kKeyNonce), s->nonce)) return;
  Binding b;
  {
    std::lock_guard lock(s->mu);
    b = s->binding;
  }
  if (!manager_->authorize(s->ctx.context, b)) return;
  conn->setDeadline(std::nullopt);
  const std::string kind = base::jsonString(*hello, cliagents::kKeyKind);
  if (kind == cliagents::kKindHook) {
    conn->setReadDeadline(after(kHookReadDeadline));
    auto value = conn->decode(cliagents::kMaxFrameLine);
    if (!value) return;
    auto hook = cliagents::parseClaudeHook(*value);
    if (hook && s->eng && s->eng->acceptHook(*hook)) (void)conn->send({{"ok", true}});
  } else if (kind == cliagents::kKindTerminal) {
    serveTerminal(s, conn);
  } else if (kind == cliagents::kKindMCP) {
    if (s->eng) s->eng->serveMCP(s->ctx.context, conn);
  }
}

void helperServer::serveTerminal(const std::shared_ptr<session>& s,
                                 const std::shared_ptr<Channel>& conn) {
  nlohmann::json plan;
  {
    std::lock_guard lock(s->mu);
    if (s->planExecutable.empty() || s->terminalAttached) return;
    s->terminalAttached = true;
    plan = {{cliagents::kPlanExecutable, s->planExecutable},
            {cliagents::kPlanArgs, s->planArgs},
            {cliagents::kPlanCwd, s->planCwd}};
  }
  if (!conn->send(plan)) return;
  conn->setReadDeadline(after(kReadyWait));
  auto ready = conn->decode(cliagents::kMaxFrameLine);
  if (!ready || !ready->is_object() || ready->value("type", "") != cliagents::kTerminalReady)
    return;
  conn->setReadDeadline(std::nullopt);
  s->terminalReady.raise();

  oneShot watcherDone;
  std::thread watcher([s, conn, &watcherDone] {
    auto line = conn->decode(cliagents::kMaxFrameLine);
    if (line && line->is_object() && line->value("type", "") == cliagents::kTerminalExit) {
      bool ended = s->ctx.context->done();
      s->terminalExitAcknowledged();
      if (!ended) {
        Event e;
        e.Type = "exit";
        e.State = "exited";
        s->emit(e);
        s->finish("exited");
      }
    }
    watcherDone.raise();
  });
  while (!watcherDone.raised() && !s->terminalStop.raised())
    (void)watcherDone.waitUntil(*base::background(), std::chrono::steady_clock::now() + 100ms);
  if (!watcherDone.raised()) {
    conn->setWriteDeadline(after(kStopWriteDeadline));
    (void)conn->send({{"type", cliagents::kTerminalStop}});
    conn->setReadDeadline(after(kStopReadDeadline));
  }
  watcher.join();
}

namespace {

// The desktop's terminal program; none without a desktop that answers (a
// display variable alone may be left over from a session that has ended).
std::optional<std::string> terminalProgram() {
  if (!platform::displayAnswers()) return std::nullopt;
  if (auto found = base::lookPath(kTerminalEmulator)) return *found;
  if (const char* t = std::getenv("TERMINAL"); t != nullptr && *t != '\0') return t;
  return std::nullopt;
}

}  // namespace

bool PlatformTerminal::Available() { return terminalProgram().has_value(); }

std::string codexRemoteAddress(const std::string& mode, const std::string& sessionDir) {
  std::string address = cliagents::kUnixScheme;
  if (mode != "attach") address += (fs::path(sessionDir) / cliagents::kCodexSocket).string();
  return address;
}

base::Status PlatformTerminal::Launch(const base::ContextPtr&, const TerminalRequest& req) {
  auto program = terminalProgram();
  if (!program) return base::fail(kErrCapability);
  base::SpawnOptions opts;
  opts.argv = {*program, "-e", req.CommandFile};
  opts.newSession = true;
  auto child = base::Process::spawn(opts);
  if (!child) return base::fail(child.error());
  auto p = std::make_shared<base::Process>(std::move(*child));
  if (!req.EndWith) {
    // The terminal lives on its own; reap it whenever it ends.
    std::thread([p] { p->wait(); }).detach();
    return {};
  }
  // Reaped when it ends; when what it belongs to ends first, its group is asked
  // to end, then killed.
  std::thread([p, until = req.EndWith] {
    while (!p->waitFor(kTerminalPoll)) {
      if (!until->done()) continue;
      (void)p->killGroup(SIGTERM);
      if (!p->waitFor(kTerminalEndGrace)) {
        (void)p->killGroup(SIGKILL);
        p->wait();
      }
      return;
    }
  }).detach();
  return {};
}

base::Status killProcessGroup(base::Process* p) {
  if (p == nullptr) return {};
  auto group = p->killGroup();
  auto self = p->kill();
  return group ? group : self;
}

// --- Manager ---

base::Result<std::shared_ptr<helperServer>> Manager::ensureHelper() {
  std::lock_guard lock(mu_);
  if (closed_) return base::fail(kErrAuthorityEnded);
  if (helper_) return helper_;
  std::string path = (fs::path(dir_) / cliagents::kControlSocket).string();
  if (path.size() > cliagents::kMaxSocketPath)
    return base::fail("CLI runtime directory is too long for private transport");
  auto server = helperServer::listen(*this, path);
  if (!server) return server;
  helper_ = *server;
  return helper_;
}

base::Result<std::string> Manager::descriptor(session& s) {
  auto server = ensureHelper();
  if (!server) return base::fail(server.error());
  std::string path = (fs::path(s.dir) / cliagents::kHelperDescriptor).string();
  nlohmann::json d = {{cliagents::kKeySocket, (*server)->path()},
                      {cliagents::kKeySessionID, s.id},
                      {cliagents::kKeyNonce, s.nonce}};
  if (auto ok = base::writePrivateFile(path, d.dump()); !ok) return base::fail(ok.error());
  return path;
}

base::Result<std::string> Manager::helperScript(session& s, const char* mode,
                                                std::string_view rest) {
  const std::string& self = options_.HelperExecutable;
  if (self.empty() || self[0] != '/') return base::fail("CLI helper executable is unavailable");
  auto desc = descriptor(s);
  if (!desc) return base::fail(desc.error());
  auto quotedSelf = cliagents::quoteArg(self);
  if (!quotedSelf) return base::fail(quotedSelf.error());
  auto quotedDesc = cliagents::quoteArg(*desc);
  if (!quotedDesc) return base::fail(quotedDesc.error());
  return std::string("#!/bin/sh\nexec ") + *quotedSelf + " " + mode + " " + *quotedDesc +
         std::string(rest) + "\n";
}

base::Result<std::string> Manager::peersCommand(session& s) {
  auto script = helperScript(s, cliagents::kModePeers, " \"$@\"");
  if (!script) return script;
  std::string file = (fs::path(s.dir) / cliagents::kPeersCommandFile).string();
  if (auto ok = base::writeFileAtomic(file, *script, 0700); !ok) return base::fail(ok.error());
  return file;
}

namespace {

PlatformTerminal& platformTerminal() {
  static PlatformTerminal terminal;
  return terminal;
}

}  // namespace

bool Manager::terminalAvailable() {
  return options_.Terminal ? options_.Terminal->Available() : platformTerminal().Available();
}

base::Status Manager::showCodexTerminal(const base::ContextPtr& ctx, session& s) {
  if (!terminalAvailable()) return base::fail(kErrCapability);
  std::string mode, provider, nativeID, cwd;
  Binding b;
  {
    std::lock_guard lock(s.mu);
    mode = s.mode;
    provider = s.provider;
    nativeID = s.nativeID;
    cwd = s.cwd;
    b = s.binding;
  }
  if (provider != cliagents::kCodexProvider || !matchesNativeSessionID(nativeID))
    return base::fail(kErrCapability);
  auto program = executable(ctx, cliagents::kCodexProvider);
  if (!program) return base::fail(program.error());
  std::vector<std::string> words = {cwd,
                                    *program,
                                    cliagents::kCodexRemote,
                                    codexRemoteAddress(mode, s.dir),
                                    cliagents::kCodexResume,
                                    nativeID};
  for (std::string& word : words) {
    auto quoted = cliagents::quoteArg(word);
    if (!quoted) return base::fail(quoted.error());
    word = *quoted;
  }
  std::string script = "#!/bin/sh\ncd " + words[0] + " && exec";
  for (size_t i = 1; i < words.size(); ++i) script += " " + words[i];
  const std::string file = (fs::path(s.dir) / cliagents::kShowCommandFile).string();
  if (auto ok = base::writeFileAtomic(file, script + "\n", 0700); !ok) return ok;
  if (auto ok = authorize(ctx, b); !ok) return ok;
  TerminalLauncher& launcher = options_.Terminal ? *options_.Terminal : platformTerminal();
  // The window shows this session's thread: it goes when the session goes.
  if (auto ok = launcher.Launch(ctx, {file, s.ctx.context}); !ok)
    return base::fail(
        base::Error::wrap("visible Terminal launch failed: " + ok.error().message(), ok.error()));
  return {};
}

base::Status Manager::launchTerminal(const base::ContextPtr& ctx, session& s,
                                     const std::string& executable,
                                     const std::vector<std::string>& args,
                                     const std::string& cwd) {
  auto script = helperScript(s, cliagents::kModeTerminal, "");
  if (!script) return base::fail(script.error());
  Binding b;
  {
    std::lock_guard lock(s.mu);
    s.planExecutable = executable;
    s.planArgs = args;
    s.planCwd = cwd;
    s.terminalRequired = true;
    b = s.binding;
  }
  std::string file = (fs::path(s.dir) / cliagents::kCommandFile).string();
  if (auto ok = base::writeFileAtomic(file, *script, 0700); !ok) return ok;
  if (auto ok = authorize(ctx, b); !ok) return ok;
  TerminalLauncher& launcher = options_.Terminal ? *options_.Terminal : platformTerminal();
  if (auto ok = launcher.Launch(ctx, {file}); !ok)
    return base::fail(base::Error::wrap("visible Terminal launch failed: " + ok.error().message(), ok.error()));
  const auto deadline = std::chrono::steady_clock::now() + kReadyWait;
  while (!s.terminalReady.raised()) {
    if (ctx && ctx->done()) return base::fail(*ctx->err());
    if (s.ctx.context->done()) return base::fail(kErrAuthorityEnded);
    if (std::chrono::steady_clock::now() >= deadline)
      return base::fail("visible_terminal_not_ready: native Terminal did not start the CLI helper");
    (void)s.terminalReady.waitUntil(*s.ctx.context,
                                    std::min(deadline, std::chrono::steady_clock::now() + 100ms));
  }
  return {};
}

base::Result<std::pair<std::string, std::string>> Manager::writeManagedSkill(session& s,
                                                                             bool plugin) {
  fs::path root = fs::path(s.dir) / cliagents::kPluginFolder;
  fs::path skillDir = root / "skills" / cliagents::kSkillName;
  for (const fs::path& p : {root, root / "skills", skillDir}) {
    if (::mkdir(p.c_str(), 0700) != 0 && errno != EEXIST)
      return base::fail(base::Error::fromErrno("mkdir " + p.string(), errno));
  }
  fs::path skill = skillDir / cliagents::kSkillFile;
  if (auto ok = base::writePrivateFile(skill.string(), managedSkillFile()); !ok)
    return base::fail(ok.error());
  if (plugin) {
    fs::path manifestDir = root / cliagents::kPluginManifestFolder;
    if (::mkdir(manifestDir.c_str(), 0700) != 0)
      return base::fail(base::Error::fromErrno("mkdir " + manifestDir.string(), errno));
    nlohmann::json manifest = {{"name", "nimbrook-roundhouse"},
                               {"version", "1.0.0"},
                               {"description", "Scoped Nimbrook peer collaboration"}};
    if (auto ok = base::writePrivateFile((manifestDir / cliagents::kPluginManifest).string(),
                                         manifest.dump());
        !ok)
      return base::fail(ok.error());
  }
  return std::make_pair(skill.string(), root.string());
}

}  // namespace rizodiv::cli
