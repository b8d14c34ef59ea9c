// The private channel between the program and its helper children: a
// Unix-domain stream connection carrying one compact JSON value per line, with
// deadlines for reading and writing, and the helper descriptor that tells a
// child where the channel is and which session it serves.
#pragma once

#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "base/error.h"
#include "base/private_file.h"

namespace cliagents {

// One JSON value as a line: compact, with "<", ">" and "&" escaped, ended by a
// line feed.
std::string encodeFrame(const nlohmann::json& value);

// A connected stream with line framing. Reads come from one task at a time;
// writes are serialised by the connection itself.
class Channel {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Channel(base::UniqueFd fd) : fd_(std::move(fd)) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  int fd() const { return fd_.get(); }
  // Deadlines for what follows; nullopt clears one.
  void setReadDeadline(std::optional<Clock::time_point> when);
  void setWriteDeadline(std::optional<Clock::time_point> when);
  void setDeadline(std::optional<Clock::time_point> when) {
    setReadDeadline(when);
    setWriteDeadline(when);
  }

  // The next line, without its line feed. Fails at the end of input (code
  // "eof"), past the deadline (code "timeout"), for a line longer than
  // `maxLine`, or once the channel was shut down.
  base::Result<std::string> readLine(size_t maxLine);
  // The next line as one JSON value; an empty line or one that is not JSON
  // fails too.
  base::Result<nlohmann::json> decode(size_t maxLine);
  // Writes one value as one line.
  base::Status send(const nlohmann::json& value);
  base::Status writeAll(std::string_view data);
  // Wakes blocked readers and writers; the descriptor closes with the channel.
  void shutdown();

 private:
  base::Status waitFor(short events, std::optional<Clock::time_point> deadline);

  base::UniqueFd fd_;
  std::mutex writeMu_;
  std::mutex deadlineMu_;
  std::optional<Clock::time_point> readDeadline_, writeDeadline_;
  std::string buffer_;
  size_t scanned_ = 0;
};

struct Descriptor {
  std::string socket, sessionID, nonce;
};

// The child's reading of a descriptor file: no link in the last element, a
// regular file of mode exactly 0600 and at most 4096 bytes that does not change
// while it is read, an absolute socket path, a session id and a 64-character
// nonce. Any failure is the authority-ended error.
base::Result<Descriptor> readDescriptor(const std::string& path);
// Dials the control socket (3 s), sets a 5 s deadline and sends the hello.
base::Result<std::unique_ptr<Channel>> connectHelper(const Descriptor& d, const std::string& kind);

// The text in single quotes for /bin/sh; a NUL, CR or LF cannot be quoted.
base::Result<std::string> quoteArg(const std::string& text);

}  // namespace cliagents

namespace cliagents {

// One hook call of Claude Code as the hook child forwards it.
struct ClaudeHook {
  std::string SessionID, Event, TurnID, MessageID;
  int64_t Index = 0;
  bool Final = false;
  std::string Delta, ToolName;
};
// Fails for a value that is not an object or a known key of the wrong type.
base::Result<ClaudeHook> parseClaudeHook(const nlohmann::json& value);
nlohmann::json toJson(const ClaudeHook& h);

}  // namespace cliagents

namespace cliagents {
// Valid UTF-8 without control characters other than tab and line feed;
// invalid bytes become U+FFFD.
std::string cleanText(std::string_view text);
}  // namespace cliagents
