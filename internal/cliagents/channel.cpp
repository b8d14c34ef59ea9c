#include "internal/cliagents/channel.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/cliagents/contracts.h"

namespace cliagents {
namespace {

using namespace std::chrono_literals;

constexpr char kAuthorityEnded[] = "CLI session authority ended or does not match";
constexpr auto kDialTimeout = 3s;
constexpr auto kHelloDeadline = 5s;

}  // namespace

std::string encodeFrame(const nlohmann::json& value) {
  std::string raw = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Outside strings JSON never holds these characters, so every one is inside a
  // string and may be written as its escape.
  std::string out;
  out.reserve(raw.size() + 1);
  for (char c : raw) {
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else out += c;
  }
  out += '\n';
  return out;
}

void Channel::setReadDeadline(std::optional<Clock::time_point> when) {
  std::lock_guard lock(deadlineMu_);
  readDeadline_ = when;
}

void Channel::setWriteDeadline(std::optional<Clock::time_point> when) {
  std::lock_guard lock(deadlineMu_);
  writeDeadline_ = when;
}

base::Status Channel::waitFor(short events, std::optional<Clock::time_point> deadline) {
  while (true) {
    int timeout = -1;
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      if (left.count() <= 0) return base::fail("i/o timeout", "timeout");
      timeout = static_cast<int>(std::min<int64_t>(left.count(), 1000));
    } else {
      timeout = 1000;
    }
    pollfd p{fd_.get(), events, 0};
    int r = ::poll(&p, 1, timeout);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return base::fail(base::Error::fromErrno("poll", errno));
    if (r > 0) return {};
    // Deadlines may change while waiting; look again.
    std::lock_guard lock(deadlineMu_);
    deadline = (events & POLLIN) ? readDeadline_ : writeDeadline_;
  }
}

base::Result<std::string> Channel::readLine(size_t maxLine) {
  while (true) {
    size_t nl = buffer_.find('\n', scanned_);
    if (nl != std::string::npos) {
      if (nl > maxLine) return base::fail("line too long");
      std::string line = buffer_.substr(0, nl);
      buffer_.erase(0, nl + 1);
      scanned_ = 0;
      return line;
    }
    scanned_ = buffer_.size();
    if (buffer_.size() > maxLine) return base::fail("line too long");
    std::optional<Clock::time_point> deadline;
    {
      std::lock_guard lock(deadlineMu_);
      deadline = readDeadline_;
    }
    if (auto ok = waitFor(POLLIN, deadline); !ok) return base::fail(ok.error());
    char buf[kFrameStartBuffer];
    ssize_t n = ::recv(fd_.get(), buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return base::fail(base::Error::fromErrno("read", errno));
    if (n == 0) return base::fail("EOF", "eof");
    buffer_.append(buf, static_cast<size_t>(n));
  }
}

base::Result<nlohmann::json> Channel::decode(size_t maxLine) {
  auto line = readLine(maxLine);
  if (!line) return base::fail(line.error());
  if (line->empty()) return base::fail("empty line");
  auto value = nlohmann::json::parse(*line, nullptr, false);
  if (value.is_discarded()) return base::fail("invalid JSON line");
  return value;
}

base::Status Channel::writeAll(std::string_view data) {
  std::lock_guard lock(writeMu_);
  while (!data.empty()) {
    std::optional<Clock::time_point> deadline;
    {
      std::lock_guard dl(deadlineMu_);
      deadline = writeDeadline_;
    }
    if (auto ok = waitFor(POLLOUT, deadline); !ok) return ok;
    ssize_t n = ::send(fd_.get(), data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return base::fail(base::Error::fromErrno("write", errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

base::Status Channel::send(const nlohmann::json& value) { return writeAll(encodeFrame(value)); }

void Channel::shutdown() { ::shutdown(fd_.get(), SHUT_RDWR); }

base::Result<Descriptor> readDescriptor(const std::string& path) {
  auto refused = [] { return base::fail(kAuthorityEnded); };
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return refused();
  base::UniqueFd file(fd);
  struct stat before {};
  if (::fstat(fd, &before) != 0 || !S_ISREG(before.st_mode) || (before.st_mode & 07777) != 0600 ||
      before.st_size > static_cast<off_t>(kMaxDescriptorBytes))
    return refused();
  std::string data;
  char buf[1024];
  while (data.size() <= kMaxDescriptorBytes) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, kMaxDescriptorBytes + 1 - data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return refused();
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  struct stat after {};
  if (::fstat(fd, &after) != 0 || after.st_ino != before.st_ino || after.st_dev != before.st_dev ||
      after.st_size != before.st_size || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
      after.st_mtim.tv_nsec != before.st_mtim.tv_nsec ||
      data.size() != static_cast<size_t>(before.st_size))
    return refused();
  auto j = nlohmann::json::parse(data, nullptr, false);
  if (!j.is_object()) return refused();
  auto text = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  Descriptor d{text(kKeySocket), text(kKeySessionID), text(kKeyNonce)};
  if (d.socket.empty() || d.socket[0] != '/' || d.sessionID.empty() ||
      d.nonce.size() != kNonceLength)
    return refused();
  return d;
}

base::Result<std::unique_ptr<Channel>> connectHelper(const Descriptor& d, const std::string& kind) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (d.socket.size() >= sizeof addr.sun_path) return base::fail("control socket path too long");
  std::memcpy(addr.sun_path, d.socket.data(), d.socket.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::fail(base::Error::fromErrno("socket", errno));
  base::UniqueFd sock(fd);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN)
      return base::fail(base::Error::fromErrno("dial unix " + d.socket, errno));
    pollfd p{fd, POLLOUT, 0};
    int r = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kDialTimeout).count()));
    if (r <= 0) return base::fail("dial unix " + d.socket + ": i/o timeout");
    int err = 0;
    socklen_t len = sizeof err;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
    if (err != 0) return base::fail(base::Error::fromErrno("dial unix " + d.socket, err));
  }
  auto ch = std::make_unique<Channel>(std::move(sock));
  ch->setDeadline(Channel::Clock::now() + kHelloDeadline);
  nlohmann::json hello = {{kKeySocket, d.socket},
                          {kKeySessionID, d.sessionID},
                          {kKeyNonce, d.nonce},
                          {kKeyKind, kind}};
  if (auto ok = ch->send(hello); !ok) return base::fail(ok.error());
  return ch;
}

base::Result<std::string> quoteArg(const std::string& text) {
  if (text.find_first_of(std::string_view("\0\r\n", 3)) != std::string::npos)
    return base::fail("invalid launcher path");
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\"'\"'";
    else out += c;
  }
  out += "'";
  return out;
}

}  // namespace cliagents

namespace cliagents {

base::Result<ClaudeHook> parseClaudeHook(const nlohmann::json& v) {
  if (!v.is_object()) return base::fail("hook is not an object");
  ClaudeHook h;
  auto text = [&](const char* key, std::string& out) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  bool ok = text("session_id", h.SessionID) && text("hook_event_name", h.Event) &&
            text("turn_id", h.TurnID) && text("message_id", h.MessageID) &&
            text("delta", h.Delta) && text("tool_name", h.ToolName);
  if (auto it = v.find("index"); ok && it != v.end() && !it->is_null()) {
    if (it->is_number_integer()) h.Index = it->get<int64_t>();
    else ok = false;
  }
  if (auto it = v.find("final"); ok && it != v.end() && !it->is_null()) {
    if (it->is_boolean()) h.Final = it->get<bool>();
    else ok = false;
  }
  if (!ok) return base::fail("hook field of the wrong type");
  return h;
}

nlohmann::json toJson(const ClaudeHook& h) {
  nlohmann::json j = {{"session_id", h.SessionID}, {"hook_event_name", h.Event}};
  if (!h.TurnID.empty()) j["turn_id"] = h.TurnID;
  if (!h.MessageID.empty()) j["message_id"] = h.MessageID;
  if (h.Index != 0) j["index"] = h.Index;
  if (h.Final) j["final"] = true;
  if (!h.Delta.empty()) j["delta"] = h.Delta;
  if (!h.ToolName.empty()) j["tool_name"] = h.ToolName;
  return j;
}

}  // namespace cliagents

namespace cliagents {

std::string cleanText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    auto b = static_cast<unsigned char>(text[i]);
    size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    uint32_t cp = 0;
    bool ok = len > 0 && i + len <= text.size();
    if (ok) {
      cp = len == 1 ? b : len == 2 ? (b & 0x1f) : len == 3 ? (b & 0x0f) : (b & 0x07);
      for (size_t k = 1; k < len && ok; ++k) {
        auto c = static_cast<unsigned char>(text[i + k]);
        ok = (c & 0xc0) == 0x80;
        cp = (cp << 6) | (c & 0x3f);
      }
      // Overlong forms, surrogates and values past U+10FFFF are invalid.
      static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      ok = ok && cp >= kMin[len] && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
    }
    if (!ok) {
      out += "\xef\xbf\xbd";
      ++i;
      continue;
    }
    bool control =
        (cp <= 0x08) || (cp >= 0x0b && cp <= 0x1f) || cp == 0x7f || (cp >= 0x80 && cp <= 0x9f);
    if (!control) out.append(text.substr(i, len));
    i += len;
  }
  constexpr size_t kMaxCleanText = 131072;
  if (out.size() > kMaxCleanText) out.resize(kMaxCleanText);
  return out;
}

}  // namespace cliagents
