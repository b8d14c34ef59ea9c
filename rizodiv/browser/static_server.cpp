#include "rizodiv/browser/static_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "base/hash.h"
#include "base/private_file.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/task_runner.h"
#include "internal/deployment/url.h"
#include "rizodiv/browser/loopback_http.h"
#include "rizodiv/app.h"
#include "rizodiv/app_data.h"
#include "rizodiv/dispatcher.h"
#include "rizodiv/files/regular_file.h"
#include "rizodiv/permissions/override_state.h"
#include "rizodiv/permissions/path_rules.h"

namespace rizodiv::browser {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr auto kStagedLifetime = std::chrono::hours(24);
constexpr size_t kMaxHead = 16 * 1024;
constexpr auto kHeadLimit = 15s;

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}



std::string contentType(const std::string& name) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
      {".xhtml", "application/xhtml+xml"},   {".svg", "image/svg+xml"},
      {".png", "image/png"},                 {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},               {".gif", "image/gif"},
      {".webp", "image/webp"},               {".avif", "image/avif"},
      {".bmp", "image/bmp"},                 {".ico", "image/vnd.microsoft.icon"},
      {".pdf", "application/pdf"},           {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"}, {".json", "application/json"},
      {".mp3", "audio/mpeg"},                {".m4a", "audio/mp4"},
      {".wav", "audio/wav"},                 {".ogg", "audio/ogg"},
      {".mp4", "video/mp4"},                 {".webm", "video/webm"},
      {".mov", "video/quicktime"},           {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
  };
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos) {
    if (auto it = types.find(base::asciiLower(name.substr(dot))); it != types.end()) return it->second;
  }
  return "application/octet-stream";
}

std::string htmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// One running server.
struct server {
  std::string root;
  base::UniqueFd pinned;
  std::function<bool(const std::string&)> check;
  std::string token;
  int listenFd = -1;
  int port = 0;
  base::TimePoint started{};
  base::TimerHandle timer;
  std::mutex mu;  // guards conns and stopped
  std::set<int> conns;
  bool stopped = false;

  ~server() {
    if (listenFd >= 0) ::close(listenFd);
  }

  void close() {
    std::lock_guard lock(mu);
    if (stopped) return;
    stopped = true;
    ::shutdown(listenFd, SHUT_RDWR);
    for (int fd : conns) ::shutdown(fd, SHUT_RDWR);
  }

  // The served folder is still the one pinned at start.
  bool sameRoot() const {
    struct stat held {}, now {};
    return ::fstat(pinned.get(), &held) == 0 && ::lstat(root.c_str(), &now) == 0 &&
           !S_ISLNK(now.st_mode) && sameFile(held, now);
  }

  bool allowed(const std::string& path) const {
    return permissions::pathWithinRoots(path, {root}) && (!check || check(path));
  }

  // Opens the request path (cleaned, relative to the root) from the pinned
  // handle; a folder or a regular file that passes `allowed`. Its canonical path
  // is stored in `canonical`.
  std::optional<base::UniqueFd> open(const std::string& requestPath, std::string& canonical,
                                     struct stat& info) const {
    const std::string clean = deployment::cleanPath("/" + requestPath);
    auto canon = permissions::canonicalPath(root + clean);
    if (!canon) return std::nullopt;
    if (!sameRoot()) return std::nullopt;
    std::string rel;
    if (*canon == root) {
      rel = ".";
    } else if (canon->starts_with(root + "/")) {
      rel = canon->substr(root.size() + 1);
    } else {
      return std::nullopt;
    }
    canonical = *canon;
    if (rel == ".") {
      if (!allowed(*canon)) return std::nullopt;
      const int fd = ::openat(pinned.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      if (fd < 0 || ::fstat(fd, &info) != 0) {
        if (fd >= 0) ::close(fd);
        return std::nullopt;
      }
      return base::UniqueFd(fd);
    }
    std::vector<std::string> parts;
    for (size_t start = 0;;) {
      const size_t slash = rel.find('/', start);
      parts.push_back(rel.substr(start, slash - start));
      if (slash == std::string::npos) break;
      start = slash + 1;
    }
    base::UniqueFd holder;
    int dir = pinned.get();
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
      struct stat seen {};
      if (::fstatat(dir, parts[i].c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(seen.st_mode)) {
        return std::nullopt;
      }
      auto next = files::openExpectedDirectory(dir, parts[i], seen, base::Error("changed"), "open");
      if (!next) return std::nullopt;
      holder = std::move(*next);
      dir = holder.get();
    }
    struct stat seen {};
    if (::fstatat(dir, parts.back().c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    if (!S_ISREG(seen.st_mode) && !S_ISDIR(seen.st_mode)) return std::nullopt;
    if (!allowed(*canon)) return std::nullopt;
    std::optional<base::UniqueFd> opened;
    if (S_ISDIR(seen.st_mode)) {
      const int fd = ::openat(dir, parts.back().c_str(),
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd < 0) return std::nullopt;
      opened.emplace(fd);
    } else {
      auto fd = files::openHistoryFile(dir, parts.back());
      if (!fd) return std::nullopt;
      opened.emplace(std::move(*fd));
    }
    if (::fstat(opened->get(), &info) != 0 || !sameFile(info, seen) ||
        (!S_ISREG(info.st_mode) && !S_ISDIR(info.st_mode))) {
      return std::nullopt;
    }
    return opened;
  }

  void serveFile(int client, int fd, const struct stat& info, const std::string& name, bool head) {
    std::string headers = "HTTP/1.1 200 OK\r\nContent-Type: " + contentType(name) +
                          "\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n"
                          "Content-Length: " +
                          std::to_string(info.st_size) + "\r\n\r\n";
    if (!sendAll(client, headers) || head) return;
    std::string buf(64 * 1024, '\0');
    for (off_t left = info.st_size; left > 0;) {
      const ssize_t n = ::read(fd, buf.data(), std::min<size_t>(buf.size(), static_cast<size_t>(left)));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 || !sendAll(client, std::string_view(buf.data(), static_cast<size_t>(n)))) return;
      left -= n;
    }
  }

  void serveListing(int client, int fd, const std::string& canonical, bool head) {
    std::vector<std::string> names;
    const int dup = ::dup(fd);
    if (DIR* d = dup >= 0 ? ::fdopendir(dup) : nullptr) {
      while (dirent* e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        const std::string path = canonical + "/" + name;
        if (!allowed(path)) continue;
        struct stat st {};
        const bool dir = ::fstatat(fd, name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
        names.push_back(dir ? name + "/" : name);
      }
      ::closedir(d);
    } else if (dup >= 0) {
      ::close(dup);
    }
    std::sort(names.begin(), names.end());
    std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const auto& n : names) {
      body += "<a href=\"" + htmlEscape(escapeSegment(n.ends_with('/') ? n.substr(0, n.size() - 1) : n) +
                                        (n.ends_with('/') ? "/" : "")) +
              "\">" + htmlEscape(n) + "</a>\n";
    }
    body += "</pre>\n";
    std::string headers =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n";
    (void)sendAll(client, head ? headers : headers + body);
  }

  void serveConn(int client) {
    // The head, within its limit.
    std::string head;
    const auto deadline = steady::now() + kHeadLimit;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      if (head.size() > kMaxHead) return answerPlain(client, 431, "Request Header Fields Too Large", "too large\n");
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady::now());
      pollfd p{client, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
      const ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) return;
      head.append(buf, static_cast<size_t>(n));
    }
    const size_t eol = head.find("\r\n");
    const std::string line = head.substr(0, eol);
    const size_t sp1 = line.find(' ');
    const size_t sp2 = line.find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) {
      return answerPlain(client, 400, "Bad Request", "400 Bad Request\n");
    }
    const std::string method = line.substr(0, sp1);
    const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    // Only this computer's own names: a page of a rebinding domain gets nothing.
    std::string host;
    for (size_t at = eol + 2; at < head.size();) {
      const size_t end = head.find("\r\n", at);
      const std::string field = head.substr(at, end - at);
      if (field.empty()) break;
      const size_t colon = field.find(':');
      if (colon != std::string::npos && base::asciiLower(field.substr(0, colon)) == "host") {
        host = std::string(base::trimSpace(field.substr(colon + 1)));
      }
      at = end + 2;
    }
    if (host.starts_with('[')) {
      host = host.substr(1, host.find(']') == std::string::npos ? std::string::npos : host.find(']') - 1);
    } else if (std::count(host.begin(), host.end(), ':') == 1) {
      host = host.substr(0, host.find(':'));
    }
    host = base::asciiLower(host);
    if (host != "127.0.0.1" && host != "localhost" && host != "::1") {
      return answerPlain(client, 403, "Forbidden", "forbidden\n");
    }
    if (method != "GET" && method != "HEAD") {
      return answerPlain(client, 405, "Method Not Allowed", "405 method not allowed\n");
    }
    const bool headOnly = method == "HEAD";
    const std::string rawPath = target.substr(0, target.find('?'));
    auto path = base::percentDecode(rawPath);
    const std::string prefix = "/" + token;
    if (!path || !(*path == prefix || path->starts_with(prefix + "/"))) {
      return answerPlain(client, 404, "Not Found", "404 page not found\n");
    }
    if (*path == prefix) {
      return answerPlain(client, 301, "Moved Permanently", "", "Location: " + prefix + "/\r\n");
    }
    const std::string rest = path->substr(prefix.size());
    std::string canonical;
    struct stat info {};
    auto fd = open(rest, canonical, info);
    if (!fd) return answerPlain(client, 404, "Not Found", "404 page not found\n");
    if (S_ISDIR(info.st_mode)) {
      if (!rawPath.ends_with('/')) {
        return answerPlain(client, 301, "Moved Permanently", "",
                      "Location: " + rawPath + "/\r\n");
      }
      std::string indexCanonical;
      struct stat indexInfo {};
      if (auto index = open(rest + "/index.html", indexCanonical, indexInfo);
          index && S_ISREG(indexInfo.st_mode)) {
        return serveFile(client, index->get(), indexInfo, "index.html", headOnly);
      }
      return serveListing(client, fd->get(), canonical, headOnly);
    }
    serveFile(client, fd->get(), info, canonical, headOnly);
  }
};

struct registry {
  std::mutex mu;
  std::vector<std::shared_ptr<server>> servers;  // oldest first
};

registry& servers() {
  static auto* r = new registry();
  return *r;
}

void serveLoop(std::shared_ptr<server> s) {
  for (;;) {
    const int client = ::accept4(s->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      break;
    }
    {
      std::lock_guard lock(s->mu);
      if (s->stopped) {
        ::close(client);
        break;
      }
      s->conns.insert(client);
    }
    base::spawnTask("static file request", [s, client] {
      s->serveConn(client);
      {
        std::lock_guard lock(s->mu);
        s->conns.erase(client);
      }
      ::close(client);
    });
  }
}

void armExpiry(const std::shared_ptr<server>& s, base::Duration after);

void expire(const std::weak_ptr<server>& weak) {
  auto s = weak.lock();
  if (!s) return;
  registry& r = servers();
  {
    std::lock_guard lock(r.mu);
    const auto left = s->started + kStaticServerLifetime - base::Clock::real().now();
    if (left > base::Duration::zero()) {
      armExpiry(s, left);
      return;
    }
    std::erase(r.servers, s);
  }
  s->close();
}

void armExpiry(const std::shared_ptr<server>& s, base::Duration after) {
  s->timer.cancel();
  std::weak_ptr<server> weak = s;
  s->timer = base::Clock::real().scheduleAfter(
      after, [weak] { base::spawnTask("static server expiry", [weak] { expire(weak); }); });
}

}  // namespace

std::string staticServer::base() const {
  return "http://127.0.0.1:" + std::to_string(port) + "/" + token + "/";
}

std::string nimbrookServeDir() {
  const std::string data = appDataDir();
  return (data.empty() ? std::string(".nimbrook") : data) + "/serve";
}

void reapStagedContent() {
  std::error_code ec;
  const auto now = std::filesystem::file_time_type::clock::now();
  for (std::filesystem::directory_iterator it(nimbrookServeDir(), ec), end; !ec && it != end;
       it.increment(ec)) {
    std::error_code entryEc;
    if (!it->is_directory(entryEc) || it->is_symlink(entryEc)) continue;
    const auto modified = it->last_write_time(entryEc);
    if (entryEc || now - modified <= kStagedLifetime) continue;
    std::filesystem::remove_all(it->path(), entryEc);
  }
}

std::string escapeSegment(const std::string& segment) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : segment) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == '!' || c == '$' ||
        c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' || c == ',' ||
        c == ';' || c == '=' || c == ':' || c == '@') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

void reapOldBrowserServers() {
  registry& r = servers();
  std::lock_guard lock(r.mu);
  const auto now = base::Clock::real().now();
  std::erase_if(r.servers, [&](const std::shared_ptr<server>& s) {
    if (now - s->started <= kStaticServerLifetime) return false;
    s->timer.cancel();
    s->close();
    return true;
  });
}

base::Result<staticServer> startStaticServer(const std::string& folder,
                                             std::function<bool(const std::string&)> servable) {
  auto canonical = permissions::canonicalPath(folder);
  if (!canonical) return base::fail(canonical.error());
  reapOldBrowserServers();
  registry& r = servers();
  std::lock_guard lock(r.mu);
  for (const auto& s : r.servers) {
    if (s->root == *canonical && s->sameRoot()) {
      s->started = base::Clock::real().now();
      armExpiry(s, kStaticServerLifetime);
      return staticServer{s->port, s->token};
    }
  }
  auto denied = [&] {
    return base::fail(base::Error::fromErrno("open " + *canonical, EACCES));
  };
  struct stat seen {};
  if (::lstat(canonical->c_str(), &seen) != 0 || !S_ISDIR(seen.st_mode)) return denied();
  const int pinnedFd = ::open(canonical->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (pinnedFd < 0) return base::fail(base::Error::fromErrno("open " + *canonical, errno));
  base::UniqueFd pinned(pinnedFd);
  struct stat held {};
  if (::fstat(pinned.get(), &held) != 0 || !sameFile(held, seen)) return denied();
  auto token = base::secureRandomBytes(16);
  if (!token) return base::fail(token.error());

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 64) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    base::Error err = base::Error::fromErrno("listen tcp 127.0.0.1:0", errno);
    if (fd >= 0) ::close(fd);
    return base::fail(std::move(err));
  }
  if (r.servers.size() >= kMaxStaticServers) {
    auto oldest = r.servers.front();
    r.servers.erase(r.servers.begin());
    oldest->timer.cancel();
    base::spawnTask("static server eviction", [oldest] { oldest->close(); });
  }
  auto s = std::make_shared<server>();
  s->root = *canonical;
  s->pinned = std::move(pinned);
  s->check = std::move(servable);
  s->token = base::hexLower(*token);
  s->listenFd = fd;
  s->port = ntohs(addr.sin_port);
  s->started = base::Clock::real().now();
  r.servers.push_back(s);
  armExpiry(s, kStaticServerLifetime);
  base::spawnTask("static server", [s] { serveLoop(s); });
  return staticServer{s->port, s->token};
}

size_t staticServerCount() {
  registry& r = servers();
  std::lock_guard lock(r.mu);
  return r.servers.size();
}

void closeStaticServers() {
  registry& r = servers();
  std::lock_guard lock(r.mu);
  for (auto& s : r.servers) {
    s->timer.cancel();
    s->close();
  }
  r.servers.clear();
}

bool servable(App& app, const std::string& path) {
  std::shared_ptr<permissions::overrideState> overrides;
  {
    std::lock_guard lock(app.mu);
    overrides = app.overrides;
  }
  auto open = [&](const std::string& kind) { return overrides && overrides->isActive(kind); };
  if (permissions::pathWithinRoots(path, {nimbrookServeDir()})) {
    return !overrides || permissions::matchSensitivePathRules(path, open, true).empty();
  }
  if (!isAllowed(app, path)) return false;
  return !overrides || permissions::matchSensitivePathRules(path, open, false).empty();
}

}  // namespace rizodiv::browser
