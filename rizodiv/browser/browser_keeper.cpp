#include "rizodiv/browser/browser_keeper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <chrono>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "base/hash.h"
#include "base/private_file.h"
#include "base/process.h"
#include "platform/paths.h"
#include "rizodiv/browser/chrome_session.h"
#include "rizodiv/webhost/chromium_launch.h"

namespace rizodiv::browser {
namespace {

using Json = nlohmann::json;

// A message larger than this from a client ends that client; the browser's own are
// bounded by what the client accepts.
constexpr size_t kMaxClientMessage = 64u << 20;
// While this much waits for a slow client, the browser's pipe is not read.
constexpr size_t kClientBacklog = 64u << 20;

bool fillAddress(const std::string& path, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) return false;
  std::memcpy(addr.sun_path, path.data(), path.size());
  return true;
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Bytes queued for a non-blocking descriptor.
struct Outbox {
  std::string data;
  size_t sent = 0;

  size_t waiting() const { return data.size() - sent; }
  void add(std::string_view message) {
    data.append(message);
    data.push_back('\0');
  }
  void clear() {
    data.clear();
    sent = 0;
  }
  // False when the descriptor failed.
  bool flush(int fd, bool socket) {
    while (waiting() > 0) {
      ssize_t n = socket ? ::send(fd, data.data() + sent, waiting(), MSG_NOSIGNAL)
                         : ::write(fd, data.data() + sent, waiting());
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) break;
        return false;
      }
      sent += static_cast<size_t>(n);
    }
    if (sent == data.size()) {
      clear();
    } else if (sent > (1u << 20)) {
      data.erase(0, sent);
      sent = 0;
    }
    return true;
  }
};

// Splits NUL-ended messages off the front of `buffer`; `scanned` bytes are known to
// hold no NUL.
template <typename Fn>
void takeMessages(std::string& buffer, size_t& scanned, Fn&& each) {
  size_t start = 0;
  for (size_t end; (end = buffer.find('\0', std::max(start, scanned))) != std::string::npos;) {
    each(std::string_view(buffer).substr(start, end - start));
    start = end + 1;
  }
  buffer.erase(0, start);
  scanned = buffer.size();
}

class Keeper {
 public:
  Keeper(base::UniqueFd listener, base::UniqueFd toBrowser, base::UniqueFd fromBrowser)
      : listener_(std::move(listener)), to_(std::move(toBrowser)), from_(std::move(fromBrowser)) {
    setNonBlocking(listener_.get());
    setNonBlocking(to_.get());
    setNonBlocking(from_.get());
  }

  // Relays until the browser closes its end of the pipe.
  void run() {
    for (;;) {
      // A slow client holds the browser back rather than the keeper's memory growing.
      const bool backlog = client_.valid() && toClient_.waiting() > kClientBacklog;
      pollfd fds[4] = {
          {listener_.get(), POLLIN, 0},
          {backlog ? -1 : from_.get(), POLLIN, 0},
          {client_.valid() ? client_.get() : -1,
           static_cast<short>(POLLIN | (toClient_.waiting() > 0 ? POLLOUT : 0)), 0},
          {toBrowser_.waiting() > 0 ? to_.get() : -1, POLLOUT, 0},
      };
      if (::poll(fds, 4, -1) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      if (fds[1].revents != 0 && !readBrowser()) return;
      if (client_.valid() && toClient_.waiting() > 0 && !toClient_.flush(client_.get(), true)) {
        dropClient();
      }
      if (fds[3].revents != 0 && !toBrowser_.flush(to_.get(), false)) return;
      if (client_.valid() && fds[2].revents != 0) {
        const bool readable = (fds[2].revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        if (readable && !readClient()) {
          dropClient();
        } else if ((fds[2].revents & POLLOUT) != 0 && !toClient_.flush(client_.get(), true)) {
          dropClient();
        }
      }
      if (fds[0].revents != 0) accept();
      if (toBrowser_.waiting() > 0 && !toBrowser_.flush(to_.get(), false)) return;
    }
  }

 private:
  struct Pending {
    Json clientId;
    std::string method;
    std::string param;  // the browser context a dispose names
  };

  bool readBrowser() {
    char chunk[64 * 1024];
    for (;;) {
      ssize_t got = ::read(from_.get(), chunk, sizeof chunk);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
      if (got <= 0) return false;
      fromBrowser_.append(chunk, static_cast<size_t>(got));
      takeMessages(fromBrowser_, browserScanned_,
                   [&](std::string_view message) { fromBrowser(message); });
      if (static_cast<size_t>(got) < sizeof chunk) return true;
    }
  }

  bool readClient() {
    char chunk[64 * 1024];
    ssize_t got;
    do {
      got = ::recv(client_.get(), chunk, sizeof chunk, 0);
    } while (got < 0 && errno == EINTR);
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    if (got <= 0) return false;
    fromClient_.append(chunk, static_cast<size_t>(got));
    takeMessages(fromClient_, clientScanned_,
                 [&](std::string_view message) { fromClient(message); });
    return fromClient_.size() <= kMaxClientMessage;
  }

  void accept() {
    base::UniqueFd conn(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!conn.valid()) return;
    // The folder already keeps other users out; a connection that came through all
    // the same is not answered.
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
        cred.uid != ::geteuid()) {
      return;
    }
    if (client_.valid()) dropClient();
    client_ = std::move(conn);
  }

  int32_t nextId() {
    const int32_t id = next_;
    next_ = next_ == INT32_MAX ? 1 : next_ + 1;
    return id;
  }

  void toBrowser(const Json& message) { toBrowser_.add(message.dump()); }

  void fromClient(std::string_view text) {
    Json message = Json::parse(text, nullptr, false);
    if (!message.is_object() || !message.contains("id")) return;
    Pending pending{message["id"], message.value("method", ""), ""};
    if (pending.method == "Target.disposeBrowserContext" && message.contains("params") &&
        message["params"].is_object()) {
      pending.param = message["params"].value("browserContextId", "");
    }
    const int32_t id = nextId();
    message["id"] = id;
    pending_[id] = std::move(pending);
    toBrowser(message);
  }

  void fromBrowser(std::string_view text) {
    // The browser writes an answer as {"id":N,...} and an event as {"method":...};
    // anything laid out otherwise is read in full.
    static constexpr std::string_view kAnswer = "{\"id\":";
    if (text.starts_with(kAnswer)) {
      size_t end = kAnswer.size();
      int64_t id = 0;
      while (end < text.size() && end < kAnswer.size() + 11 && text[end] >= '0' &&
             text[end] <= '9') {
        id = id * 10 + (text[end] - '0');
        end++;
      }
      if (end > kAnswer.size() && end < text.size() && (text[end] == ',' || text[end] == '}')) {
        answer(id, text, end);
        return;
      }
    }
    if (!text.starts_with("{\"method\":")) {
      Json message = Json::parse(text, nullptr, false);
      if (!message.is_object()) return;
      if (message.contains("id")) {
        if (!message["id"].is_number_integer()) return;
        auto it = pending_.find(message["id"].get<int64_t>());
        if (it == pending_.end()) return;
        message["id"] = it->second.clientId;
        note(it->second, message);
        pending_.erase(it);
        if (client_.valid()) toClient_.add(message.dump());
        return;
      }
      event(message);
      if (client_.valid()) toClient_.add(text);
      return;
    }
    static constexpr std::string_view kAttached = "{\"method\":\"Target.attachedToTarget\"";
    static constexpr std::string_view kDetached = "{\"method\":\"Target.detachedFromTarget\"";
    if (text.starts_with(kAttached) || text.starts_with(kDetached)) {
      event(Json::parse(text, nullptr, false));
    }
    if (client_.valid()) toClient_.add(text);
  }

  // An answer whose id ends at `idEnd`: handed to the client under the id it sent.
  void answer(int64_t id, std::string_view text, size_t idEnd) {
    auto it = pending_.find(id);
    if (it == pending_.end()) return;  // the keeper's own, or a former client's
    const Pending pending = std::move(it->second);
    pending_.erase(it);
    if (pending.method == "Target.attachToTarget" ||
        pending.method == "Target.attachToBrowserTarget" ||
        pending.method == "Target.createBrowserContext" ||
        pending.method == "Target.disposeBrowserContext") {
      note(pending, Json::parse(text, nullptr, false));
    }
    if (!client_.valid()) return;
    std::string out = "{\"id\":" + pending.clientId.dump();
    out.append(text.substr(idEnd));
    toClient_.add(out);
  }

  // Keeps account of what the client made, from the answer to its command.
  void note(const Pending& pending, const Json& answer) {
    if (!answer.is_object() || !answer.contains("result") || !answer["result"].is_object()) return;
    const Json& result = answer["result"];
    if (pending.method == "Target.attachToTarget" ||
        pending.method == "Target.attachToBrowserTarget") {
      if (auto id = result.value("sessionId", ""); !id.empty()) sessions_.insert(id);
    } else if (pending.method == "Target.createBrowserContext") {
      if (auto id = result.value("browserContextId", ""); !id.empty()) contexts_.insert(id);
    } else if (pending.method == "Target.disposeBrowserContext") {
      contexts_.erase(pending.param);
    }
  }

  // Sessions the browser attached on its own (auto-attach) and the ones that ended.
  void event(const Json& message) {
    if (!message.is_object() || !message.contains("params") || !message["params"].is_object()) {
      return;
    }
    const std::string method = message.value("method", "");
    const std::string id = message["params"].value("sessionId", "");
    if (id.empty()) return;
    if (method == "Target.attachedToTarget") sessions_.insert(id);
    if (method == "Target.detachedFromTarget") sessions_.erase(id);
  }

  // The client left (or another took its place): what it set up on the browser ends.
  void dropClient() {
    client_.reset();
    fromClient_.clear();
    clientScanned_ = 0;
    toClient_.clear();
    pending_.clear();
    for (const auto& id : sessions_) {
      toBrowser({{"id", nextId()},
                 {"method", "Target.detachFromTarget"},
                 {"params", {{"sessionId", id}}}});
    }
    for (const auto& id : contexts_) {
      toBrowser({{"id", nextId()},
                 {"method", "Target.disposeBrowserContext"},
                 {"params", {{"browserContextId", id}}}});
    }
    toBrowser({{"id", nextId()},
               {"method", "Target.setAutoAttach"},
               {"params", {{"autoAttach", false}, {"waitForDebuggerOnStart", false}}}});
    toBrowser({{"id", nextId()},
               {"method", "Target.setDiscoverTargets"},
               {"params", {{"discover", false}}}});
    sessions_.clear();
    contexts_.clear();
  }

  base::UniqueFd listener_, to_, from_, client_;
  std::string fromBrowser_, fromClient_;
  size_t browserScanned_ = 0, clientScanned_ = 0;
  Outbox toBrowser_, toClient_;
  int32_t next_ = 1;
  std::map<int64_t, Pending> pending_;
  std::set<std::string> sessions_, contexts_;
};

constexpr std::string_view kBrowserUserFlag = "--browser-user=";

int runKeeper(const std::string& socketPath, int browserUser,
              const std::vector<std::string>& browserArgv) {
  ::signal(SIGPIPE, SIG_IGN);
  // A terminal's signals never reach the keeper; it ends with its browser.
  ::signal(SIGINT, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  sockaddr_un addr;
  if (!fillAddress(socketPath, addr)) return 2;
  base::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!listener.valid()) return 1;
  // A socket left by a keeper that ended without removing it; the program decided
  // that nothing answers there before it started this one.
  ::unlink(socketPath.c_str());
  const mode_t old = ::umask(077);
  const bool bound = ::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::umask(old);
  if (!bound || ::listen(listener.get(), 4) != 0) return 1;
  struct stat mine {};
  ::lstat(socketPath.c_str(), &mine);

  int toBrowser[2], fromBrowser[2];
  if (::pipe2(toBrowser, O_CLOEXEC) != 0) return 1;
  if (::pipe2(fromBrowser, O_CLOEXEC) != 0) return 1;
  base::UniqueFd toRead(toBrowser[0]), toWrite(toBrowser[1]);
  base::UniqueFd fromRead(fromBrowser[0]), fromWrite(fromBrowser[1]);
  base::SpawnOptions options;
  options.argv = browserArgv;
  // The browser reads commands on its descriptor 3 and answers on 4.
  options.extraFds = {toRead.get(), fromWrite.get()};
  // In the keeper's group, so that ending the group ends both; and ended with the
  // keeper, so that no browser is left that nothing can reach.
  options.newProcessGroup = false;
  options.killOnParentDeath = true;
  base::Result<base::Process> browser = base::fail("the browser has no profile folder");
  if (browserUser < 0) {
    browser = base::Process::spawn(options);
  } else {
    constexpr std::string_view kProfile = "--user-data-dir=";
    for (const auto& arg : browserArgv) {
      if (!arg.starts_with(kProfile)) continue;
      const std::string profile = arg.substr(kProfile.size());
      auto given =
          webhost::runAsBrowserUser(options, browserUser, {profile, tabHelperFolder(profile)});
      browser = given ? base::Process::spawn(options) : base::fail(given.error());
      break;
    }
  }
  toRead.reset();
  fromWrite.reset();
  int code = 0;
  if (browser) {
    Keeper(std::move(listener), std::move(toWrite), std::move(fromRead)).run();
  } else {
    // The program that started the keeper reads why on its error stream.
    const std::string why = browser.error().message() + "\n";
    [[maybe_unused]] const bool told = base::writeAll(STDERR_FILENO, why);
    code = 1;
  }
  // The socket goes with the keeper, unless another keeper has taken the name.
  struct stat now {};
  if (::lstat(socketPath.c_str(), &now) == 0 && now.st_ino == mine.st_ino &&
      now.st_dev == mine.st_dev) {
    ::unlink(socketPath.c_str());
  }
  if (browser && !browser->waitFor(std::chrono::seconds(10))) (void)browser->kill(SIGKILL);
  return code;
}

}  // namespace

base::Result<std::string> browserKeeperSocket(const std::string& profileDir) {
  auto folder = platform::privateRuntimeFolder("nimbrook-rizodiv-browser");
  if (!folder) return base::fail(folder.error());
  // A socket path has room for about a hundred bytes.
  return *folder + "/" + base::hexLower(base::sha256(profileDir)).substr(0, 32) + ".sock";
}

std::vector<std::string> browserKeeperArguments(const std::string& program,
                                                const std::string& socketPath,
                                                const std::vector<std::string>& browserArgv,
                                                int browserUser) {
  std::vector<std::string> args = {program, kBrowserKeeperFlag, socketPath};
  if (browserUser >= 0) args.push_back(std::string(kBrowserUserFlag) + std::to_string(browserUser));
  args.push_back("--");
  args.insert(args.end(), browserArgv.begin(), browserArgv.end());
  return args;
}

std::optional<int> takeBrowserKeeperMode(const std::vector<std::string>& args) {
  if (args.empty() || args[0] != kBrowserKeeperFlag) return std::nullopt;
  if (args.size() < 4) return 2;
  size_t next = 2;
  int browserUser = -1;
  if (args[next].starts_with(kBrowserUserFlag)) {
    const std::string number = args[next].substr(kBrowserUserFlag.size());
    char* end = nullptr;
    const long uid = std::strtol(number.c_str(), &end, 10);
    if (number.empty() || *end != '\0' || uid <= 0 || uid > INT32_MAX) return 2;
    browserUser = static_cast<int>(uid);
    next++;
  }
  if (args.size() < next + 2 || args[next] != "--") return 2;
  return runKeeper(args[1], browserUser,
                   std::vector<std::string>(args.begin() + static_cast<long>(next) + 1, args.end()));
}

base::Result<std::unique_ptr<base::DevToolsTransport>> dialBrowserKeeper(
    const std::string& socketPath) {
  sockaddr_un addr;
  if (!fillAddress(socketPath, addr)) return base::fail("browser keeper: socket path too long");
  base::UniqueFd conn(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!conn.valid()) return base::fail(base::Error::fromErrno("browser keeper: socket", errno));
  if (::connect(conn.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return base::fail(base::Error::fromErrno("browser keeper: connect", errno));
  }
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(conn.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 ||
      cred.uid != ::geteuid()) {
    return base::fail("browser keeper: the listener is not this user's");
  }
  base::UniqueFd other(::fcntl(conn.get(), F_DUPFD_CLOEXEC, 0));
  if (!other.valid()) return base::fail(base::Error::fromErrno("browser keeper: dup", errno));
  return std::unique_ptr<base::DevToolsTransport>(
      std::make_unique<base::PipeTransport>(std::move(conn), std::move(other)));
}

}  // namespace rizodiv::browser
