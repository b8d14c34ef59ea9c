// Admission of one lane connection's agent commands: how many may run at once and
// how many bytes they may hold, with a small pool of its own for the commands
// that stop things, so a stop still gets in while ordinary work fills the lane.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace rizodiv {

inline constexpr int64_t kMaxActiveCommands = 16;
inline constexpr int64_t kMaxActiveCommandBytes = int64_t{64} << 20;
inline constexpr int64_t kMaxActiveStopCommands = 2;
inline constexpr int64_t kMaxActiveStopCommandBytes = int64_t{64} << 10;

inline constexpr char kBusyCode[] = "busy";
inline constexpr char kBusyError[] = "This computer has too many active commands. Retry shortly.";
inline constexpr int kBusyRetryMs = 250;
// A longer "id" is not echoed in the busy reply.
inline constexpr size_t kMaxBusyReplyIdBytes = 256;

// True for the actions that stop something already running (desktop control, a
// screen stream, a CLI agent, an app).
bool isStopAction(std::string_view action);

class commandBudget {
 public:
  struct Admission {
    // Empty when refused. Called once the command has finished and its answer is
    // queued; it still works after close() and after the budget itself is gone,
    // and a second call does nothing.
    std::function<void()> release;
    // Refused because the connection has ended: drop the command, send nothing.
    bool closed = false;
  };

  commandBudget();
  commandBudget(const commandBudget&) = delete;
  commandBudget& operator=(const commandBudget&) = delete;

  // `size` is the byte length of the whole message that carried the command.
  // Refused with `closed` false when the pool is full: answer commandBusyReply.
  Admission admit(size_t size, bool isStop);
  // No further admissions; running commands go on and release normally.
  void close();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// {"type":"fs.result","id":...,"ok":false,"code":"busy","error":...,"retry_ms":250}
// as compact JSON; "id" is the command's own when it is a text of at most 256
// bytes, else "".
std::string commandBusyReply(const nlohmann::json& cmd);

}  // namespace rizodiv
