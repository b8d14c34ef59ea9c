#include "rizodiv/browser/static_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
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
#include "platform/loopback_front.h"
#include "rizodiv/app.h"
#include "rizodiv/app_data.h"
#include "rizodiv/dispatcher.h"
#include "rizodiv/files/regular_file.h"
#include "rizodiv/permissions/key_content.h"
#include "rizodiv/permissions/override_state.h"
#include "rizodiv/permissions/path_rules.h"

namespace rizodiv::browser {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

constexpr auto kStagedLifetime = std::chrono::hours(24);
constexpr size_t kMaxHead = 16 * 1024;
// A file is judged for a private key a window at a time; each window repeats the
// end of the one before, longer than any key's text, so none falls between two.
constexpr int64_t kJudgedWindow = 1 << 20;
constexpr size_t kJudgedOverlap = permissions::kPrivateKeyScanBytes;

// Fills `out` from `fd` at `offset`; the bytes it got (fewer at the end of the file).
size_t readAt(int fd, std::string& out, int64_t offset) {
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(fd, out.data() + got, out.size() - got,
                              static_cast<off_t>(offset + static_cast<int64_t>(got)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}
constexpr auto kHeadLimit = 15s;

// Every answer runs as a sandboxed document of an opaque origin: pages an agent
// wrote (or any file of a shared folder) share the host 127.0.0.1 with every other
// web app of this computer, and cookies ignore the port, so without it such a page
// would read another local app's cookies and send it requests carrying them.
// Scripts, forms, pop-ups (sandboxed in turn), dialogs and downloads still work.
constexpr char kSandboxHeader[] =
    "Content-Security-Policy: sandbox allow-scripts allow-forms allow-popups allow-modals "
    "allow-downloads\r\n";

void answerSandboxed(int fd, int status, std::string_view reason, std::string_view body,
                     const std::string& extraHeaders = {}) {
  platform::answerPlain(fd, status, reason, body, kSandboxHeader + extraHeaders);
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

std::string contentType(const std::string& name) {
  static const std::map<std::string, std::string> types = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".xhtml", "application/xhtml+xml"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".avif", "image/avif"},
      {".bmp", "image/bmp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".pdf", "application/pdf"},
      {".txt", "text/plain; charset=utf-8"},
      {".md", "text/markdown; charset=utf-8"},
      {".json", "application/json"},
      {".mp3", "audio/mpeg"},
      {".m4a", "audio/mp4"},
      {".wav", "audio/wav"},
      {".ogg", "audio/ogg"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
      {".mov", "video/quicktime"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
  };
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos) {
    if (auto it = types.find(base::asciiLower(name.substr(dot))); it != types.end())
      return it->second;
  }
  return "application/octet-stream";
}

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string httpDate(time_t t) {
  struct tm tm {};
  ::gmtime_r(&t, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char out[40];
  std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return out;
}

// The three date forms HTTP allows; nothing for any other text.
std::optional<time_t> parseHttpDate(const std::string& text) {
  for (const char* form :
       {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT", "%a %b %e %H:%M:%S %Y"}) {
    struct tm tm {};
    const char* end = ::strptime(text.c_str(), form, &tm);
    if (end != nullptr && *end == '\0') return ::timegm(&tm);
  }
  return std::nullopt;
}

struct byteRange {
  int64_t start = 0, length = 0;
};

// The ranges of a "bytes=" Range header over `size` bytes, those that start
// beyond the end left out; nothing when the header is malformed.
std::optional<std::vector<byteRange>> parseRanges(std::string_view header, int64_t size,
                                                  bool& noOverlap) {
  noOverlap = false;
  if (!header.starts_with("bytes=")) return std::nullopt;
  std::vector<byteRange> out;
  bool overlapSeen = false, any = false;
  std::string_view rest = header.substr(6);
  while (!rest.empty() || !any) {
    const size_t comma = rest.find(',');
    std::string_view part = base::trimSpace(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    any = true;
    if (part.empty()) {
      if (rest.empty()) break;
      continue;
    }
    const size_t dash = part.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto number = [](std::string_view digits) -> std::optional<int64_t> {
      digits = base::trimSpace(digits);
      if (digits.empty() || digits.size() > 18) return std::nullopt;
      int64_t v = 0;
      for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
      }
      return v;
    };
    byteRange r;
    if (base::trimSpace(part.substr(0, dash)).empty()) {
      // The last N bytes.
      auto n = number(part.substr(dash + 1));
      if (!n) return std::nullopt;
      if (*n == 0) continue;
      r.length = std::min(*n, size);
      r.start = size - r.length;
    } else {
      auto first = number(part.substr(0, dash));
      if (!first) return std::nullopt;
      if (*first >= size) continue;
      r.start = *first;
      if (base::trimSpace(part.substr(dash + 1)).empty()) {
        r.length = size - r.start;
      } else {
        auto last = number(part.substr(dash + 1));
        if (!last || *first > *last) return std::nullopt;
        r.length = std::min(*last, size - 1) - r.start + 1;
      }
    }
    overlapSeen = true;
    out.push_back(r);
  }
  noOverlap = !overlapSeen;
  return out;
}

std::string htmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// One running server.
struct server {
  std::string root;
  base::UniqueFd pinned;
  std::function<bool(const std::string&)> check;
  std::function<bool(std::string_view)> checkContent;
  std::string token;
  int listenFd = -1;
  int port = 0;
  base::TimePoint started{};
  base::TimerHandle timer;
  // Accepts, holds connections until their heads are in, and ends them all
  // when the server closes.
  std::unique_ptr<platform::LoopbackFront> front;

  ~server() {
    front.reset();
    if (listenFd >= 0) ::close(listenFd);
  }

  void close() {
    if (front) front->stop();
    ::shutdown(listenFd, SHUT_RDWR);
  }

  // The served folder is still the one pinned at start.
  bool sameRoot() const {
    struct stat held {
    }, now{};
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
      if (::fstatat(dir, parts[i].c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0 ||
          !S_ISDIR(seen.st_mode)) {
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
      const int fd =
          ::openat(dir, parts.back().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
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

  // A file, with its modification time for caches, a byte range when one was
  // asked for, and 304/412 for conditional requests.
  void serveFile(int client, int fd, const struct stat& info, const std::string& name, bool head,
                 const std::map<std::string, std::string>& fields) {
    auto field = [&](const char* key) -> const std::string* {
      auto it = fields.find(key);
      return it == fields.end() ? nullptr : &it->second;
    };
    const time_t modified = info.st_mtim.tv_sec;
    const std::string lastModified = "Last-Modified: " + httpDate(modified) + "\r\n";
    // There is no entity tag, so only "*" matches one.
    if (const std::string* ifMatch = field("if-match")) {
      if (base::trimSpace(*ifMatch) != "*")
        return answerSandboxed(client, 412, "Precondition Failed", "");
    } else if (const std::string* since = field("if-unmodified-since")) {
      if (auto t = parseHttpDate(*since); t && modified > *t) {
        return answerSandboxed(client, 412, "Precondition Failed", "");
      }
    }
    bool notModified = false;
    if (const std::string* ifNone = field("if-none-match")) {
      notModified = base::trimSpace(*ifNone) == "*";
    } else if (const std::string* since = field("if-modified-since")) {
      auto t = parseHttpDate(*since);
      notModified = t && modified <= *t;
    }
    if (notModified) {
      (void)platform::sendAll(client, "HTTP/1.1 304 Not Modified\r\n" + lastModified +
                                          kSandboxHeader + "Connection: close\r\n\r\n");
      return;
    }

    const int64_t size = info.st_size;
    int64_t start = 0, length = size;
    std::string status = "200 OK", extra;
    const std::string* range = field("range");
    if (range != nullptr) {
      // A range against another version of the file gets the whole file.
      if (const std::string* ifRange = field("if-range")) {
        auto t = parseHttpDate(*ifRange);
        if (!t || *t != modified) range = nullptr;
      }
    }
    if (range != nullptr) {
      bool noOverlap = false;
      auto ranges = parseRanges(*range, size, noOverlap);
      if (!ranges || noOverlap) {
        return answerSandboxed(client, 416, "Requested Range Not Satisfiable",
                               ranges ? "invalid range: failed to overlap\n" : "invalid range\n",
                               "Content-Range: bytes */" + std::to_string(size) + "\r\n");
      }
      // One range is answered as asked; several get the whole file, as a
      // server may.
      if (ranges->size() == 1) {
        start = ranges->front().start;
        length = ranges->front().length;
        status = "206 Partial Content";
        extra = "Content-Range: bytes " + std::to_string(start) + "-" +
                std::to_string(start + length - 1) + "/" + std::to_string(size) + "\r\n";
      }
    }
    // The whole file is judged before a byte goes out, a window at a time, each
    // window holding the end of the one before so no key falls between two. Its
    // first window is sent from what was judged.
    std::string judged;
    if (checkContent) {
      std::string window;
      for (int64_t at = 0; at < size;) {
        const int64_t from = at == 0 ? 0 : at - static_cast<int64_t>(kJudgedOverlap);
        window.resize(static_cast<size_t>(std::min<int64_t>(size - from, kJudgedWindow)));
        const size_t got = readAt(fd, window, from);
        window.resize(got);
        if (!checkContent(window)) return answerSandboxed(client, 403, "Forbidden", "forbidden\n");
        if (at == 0) judged = window;
        if (got == 0 || from + static_cast<int64_t>(got) <= at) break;
        at = from + static_cast<int64_t>(got);
      }
    }
    std::string headers = "HTTP/1.1 " + status + "\r\nContent-Type: " + contentType(name) +
                          "\r\nX-Content-Type-Options: nosniff\r\nAccept-Ranges: bytes\r\n" +
                          lastModified + kSandboxHeader + extra +
                          "Connection: close\r\nContent-Length: " + std::to_string(length) +
                          "\r\n\r\n";
    if (!platform::sendAll(client, headers) || head) return;
    std::string buf(64 * 1024, '\0');
    for (int64_t at = start, left = length; left > 0;) {
      if (at < static_cast<int64_t>(judged.size())) {
        const size_t from = static_cast<size_t>(at);
        const std::string_view part = std::string_view(judged).substr(
            from, std::min(judged.size() - from, static_cast<size_t>(left)));
        if (!platform::sendAll(client, part)) return;
        left -= static_cast<int64_t>(part.size());
        at += static_cast<int64_t>(part.size());
        continue;
      }
      const ssize_t n =
          ::pread(fd, buf.data(), std::min<size_t>(buf.size(), static_cast<size_t>(left)),
                  static_cast<off_t>(at));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0 ||
          !platform::sendAll(client, std::string_view(buf.data(), static_cast<size_t>(n))))
        return;
      left -= n;
      at += n;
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
    std::string body =
        "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const auto& n : names) {
      body += "<a href=\"" +
              htmlEscape(escapeSegment(n.ends_with('/') ? n.substr(0, n.size() - 1) : n) +
                         (n.ends_with('/') ? "/" : "")) +
              "\">" + htmlEscape(n) + "</a>\n";
    }
    body += "</pre>\n";
    std::string headers =
        "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nConnection: close\r\n" +
        std::string(kSandboxHeader) + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
    (void)platform::sendAll(client, head ? headers : headers + body);
  }

  // One request; `head` holds what the client sent so far. Only heads are
  // read: a body is never asked for, and every answer closes the connection.
  void serveConn(int client, const std::string& head) {
    // The front hands over a whole head, or one too large.
    if (head.find("\r\n\r\n") == std::string::npos) {
      return answerSandboxed(client, 431, "Request Header Fields Too Large", "too large\n");
    }
    const size_t eol = head.find("\r\n");
    const std::string line = head.substr(0, eol);
    const size_t sp1 = line.find(' ');
    const size_t sp2 = line.find(' ', sp1 == std::string::npos ? 0 : sp1 + 1);
    if (sp1 == std::string::npos || sp2 == std::string::npos) {
      return answerSandboxed(client, 400, "Bad Request", "400 Bad Request\n");
    }
    const std::string method = line.substr(0, sp1);
    const std::string target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    // Only this computer's own names: a page of a rebinding domain gets nothing.
    // The first value of each field, by its lower-case name.
    std::map<std::string, std::string> fields;
    for (size_t at = eol + 2; at < head.size();) {
      const size_t end = head.find("\r\n", at);
      const std::string field = head.substr(at, end - at);
      if (field.empty()) break;
      const size_t colon = field.find(':');
      if (colon != std::string::npos) {
        fields.emplace(base::asciiLower(field.substr(0, colon)),
                       std::string(base::trimSpace(field.substr(colon + 1))));
      }
      at = end + 2;
    }
    std::string host = fields.count("host") != 0 ? fields["host"] : "";
    if (host.starts_with('[')) {
      host = host.substr(
          1, host.find(']') == std::string::npos ? std::string::npos : host.find(']') - 1);
    } else if (std::count(host.begin(), host.end(), ':') == 1) {
      host = host.substr(0, host.find(':'));
    }
    host = base::asciiLower(host);
    if (host != "127.0.0.1" && host != "localhost" && host != "::1") {
      return answerSandboxed(client, 403, "Forbidden", "forbidden\n");
    }
    if (method != "GET" && method != "HEAD") {
      return answerSandboxed(client, 405, "Method Not Allowed", "405 method not allowed\n");
    }
    const bool headOnly = method == "HEAD";
    const std::string rawPath = target.substr(0, target.find('?'));
    auto path = base::percentDecode(rawPath);
    const std::string prefix = "/" + token;
    if (!path || !(*path == prefix || path->starts_with(prefix + "/"))) {
      return answerSandboxed(client, 404, "Not Found", "404 page not found\n");
    }
    if (*path == prefix) {
      return answerSandboxed(client, 301, "Moved Permanently", "", "Location: " + prefix + "/\r\n");
    }
    const std::string rest = path->substr(prefix.size());
    std::string canonical;
    struct stat info {};
    auto fd = open(rest, canonical, info);
    if (!fd) return answerSandboxed(client, 404, "Not Found", "404 page not found\n");
    if (S_ISDIR(info.st_mode)) {
      if (!rawPath.ends_with('/')) {
        return answerSandboxed(client, 301, "Moved Permanently", "",
                               "Location: " + rawPath + "/\r\n");
      }
      std::string indexCanonical;
      struct stat indexInfo {};
      if (auto index = open(rest + "/index.html", indexCanonical, indexInfo);
          index && S_ISREG(indexInfo.st_mode)) {
        return serveFile(client, index->get(), indexInfo, "index.html", headOnly, fields);
      }
      return serveListing(client, fd->get(), canonical, headOnly);
    }
    serveFile(client, fd->get(), info, canonical, headOnly, fields);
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

// Requests of every static server being answered at once; more wait for a
// thread. A client that stops reading is let go after kSendIdle, so a few slow
// readers hold up the others for that long at most.
constexpr size_t kRequestThreads = 32;
constexpr auto kSendIdle = 60s;

base::TaskRunner& requestRunner() {
  // Never destroyed: requests may still be served while the process exits.
  static auto* runner = new base::TaskRunner("static request", kRequestThreads);
  return *runner;
}

platform::LoopbackFront::Handlers frontHandlers(const std::shared_ptr<server>& shared) {
  std::weak_ptr<server> weak = shared;
  platform::LoopbackFront::Handlers h;
  h.accepted = [](int client) {
    const timeval idle{std::chrono::duration_cast<std::chrono::seconds>(kSendIdle).count(), 0};
    (void)::setsockopt(client, SOL_SOCKET, SO_SNDTIMEO, &idle, sizeof idle);
  };
  h.ready = [weak](int client, std::string head) {
    auto s = weak.lock();
    if (!s) {
      // The server is going: the front closes what is left with it.
      ::shutdown(client, SHUT_RDWR);
      return;
    }
    // The head is all of the request this server reads.
    s->front->requestRead(client);
    const bool posted = requestRunner().post([s, client, head = std::move(head)] {
      s->serveConn(client, head);
      s->front->close(client);
    });
    if (!posted) s->front->close(client);
  };
  h.headLimit = [] { return base::Duration(kHeadLimit); };
  return h;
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

base::Result<staticServer> startStaticServer(
    const std::string& folder, std::function<bool(const std::string&)> servable,
    std::function<bool(std::string_view)> servableContent) {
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
  auto denied = [&] { return base::fail(base::Error::fromErrno("open " + *canonical, EACCES)); };
  struct stat seen {};
  if (::lstat(canonical->c_str(), &seen) != 0 || !S_ISDIR(seen.st_mode)) return denied();
  const int pinnedFd = ::open(canonical->c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (pinnedFd < 0) return base::fail(base::Error::fromErrno("open " + *canonical, errno));
  base::UniqueFd pinned(pinnedFd);
  struct stat held {};
  if (::fstat(pinned.get(), &held) != 0 || !sameFile(held, seen)) return denied();
  auto token = base::secureRandomBytes(16);
  if (!token) return base::fail(token.error());

  auto listener = platform::listenOnLoopback(64);
  if (!listener) return base::fail(listener.error());
  auto s = std::make_shared<server>();
  s->root = *canonical;
  s->pinned = std::move(pinned);
  s->check = std::move(servable);
  s->checkContent = std::move(servableContent);
  s->token = base::hexLower(*token);
  s->listenFd = listener->fd;
  s->port = listener->port;
  s->started = base::Clock::real().now();
  s->front = std::make_unique<platform::LoopbackFront>("static server", listener->fd, kMaxHead,
                                                       kMaxStaticConnections, frontHandlers(s));
  if (auto started = s->front->start(); !started) return base::fail(started.error());
  if (r.servers.size() >= kMaxStaticServers) {
    auto oldest = r.servers.front();
    r.servers.erase(r.servers.begin());
    oldest->timer.cancel();
    base::spawnTask("static server eviction", [oldest] { oldest->close(); });
  }
  r.servers.push_back(s);
  armExpiry(s, kStaticServerLifetime);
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

bool servableContent(App& app, std::string_view bytes) {
  std::shared_ptr<permissions::overrideState> overrides;
  {
    std::lock_guard lock(app.mu);
    overrides = app.overrides;
  }
  auto open = [&](const std::string& kind) { return overrides && overrides->isActive(kind); };
  return !overrides || permissions::sensitiveContentKind(bytes, open).empty();
}

}  // namespace rizodiv::browser
