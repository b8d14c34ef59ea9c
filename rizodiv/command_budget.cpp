#include "rizodiv/command_budget.h"

#include <array>
#include <atomic>
#include <mutex>
#include <utility>

#include "base/json.h"
#include "rizodiv/lane_protocol.h"

namespace rizodiv {

namespace {

constexpr std::array<std::string_view, 4> kStopActions = {"rizodiv_stop", "rizodiv_stream_stop",
                                                          "cli_agent_stop", "app_stop"};

}  // namespace

// Shared with every release function, so that commands still running when the
// connection (and its writer) are gone release into the budget they came from.
struct commandBudget::State {
  // Guards every member below. A leaf lock: held for a few counter updates only,
  // never while anything else is taken or called.
  std::mutex mu;
  bool closed = false;
  int64_t active = 0;
  int64_t bytes = 0;
  int64_t stops = 0;
  int64_t stopBytes = 0;
};

bool isStopAction(std::string_view action) {
  for (std::string_view stop : kStopActions) {
    if (action == stop) return true;
  }
  return false;
}

commandBudget::commandBudget() : state_(std::make_shared<State>()) {}

commandBudget::Admission commandBudget::admit(size_t size, bool isStop) {
  // A size beyond int64 cannot fit any pool; clamp so the sums below cannot wrap.
  const int64_t n = size > static_cast<size_t>(kMaxActiveCommandBytes) ? kMaxActiveCommandBytes + 1
                                                                       : static_cast<int64_t>(size);
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return Admission{.release = {}, .closed = true};
    if (isStop) {
      if (state_->stops >= kMaxActiveStopCommands ||
          state_->stopBytes + n > kMaxActiveStopCommandBytes) {
        return {};
      }
      ++state_->stops;
      state_->stopBytes += n;
    } else {
      if (state_->active >= kMaxActiveCommands || state_->bytes + n > kMaxActiveCommandBytes) {
        return {};
      }
      ++state_->active;
      state_->bytes += n;
    }
  }
  // The counters are returned once even if a caller releases twice: a second
  // release would otherwise let more commands run than the pool allows.
  auto released = std::make_shared<std::atomic<bool>>(false);
  Admission admitted;
  admitted.release = [state = state_, released, isStop, n] {
    if (released->exchange(true)) return;
    std::lock_guard lock(state->mu);
    if (isStop) {
      --state->stops;
      state->stopBytes -= n;
    } else {
      --state->active;
      state->bytes -= n;
    }
  };
  return admitted;
}

void commandBudget::close() {
  std::lock_guard lock(state_->mu);
  state_->closed = true;
}

std::string commandBusyReply(const nlohmann::json& cmd) {
  std::string id;
  if (cmd.is_object()) {
    auto it = cmd.find("id");
    if (it != cmd.end() && it->is_string() &&
        it->get_ref<const std::string&>().size() <= kMaxBusyReplyIdBytes) {
      id = it->get<std::string>();
    }
  }
  nlohmann::ordered_json reply;
  reply["type"] = msg::kFsResult;
  reply["id"] = std::move(id);
  reply["ok"] = false;
  reply["code"] = kBusyCode;
  reply["error"] = kBusyError;
  reply["retry_ms"] = kBusyRetryMs;
  // Every part is a plain string, bool or integer, which always encodes.
  return base::dumpJson(reply).value_or(std::string());
}

}  // namespace rizodiv
