#include "rizodiv/webhost/frontend.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "base/log.h"

namespace rizodiv::webhost {

namespace {

// How long a detaching host waits for calls still inside it.
constexpr std::chrono::seconds kDetachWait{10};

// What a call reaches once its host is gone: a host without a window.
class NoWindow final : public Frontend {
 public:
  void emitEvent(const std::string&, const nlohmann::ordered_json&) override {}
  void show() override {}
  void hide() override {}
  void unminimise() override {}
  void quit() override {}
  base::Status openURL(const std::string& url) override {
    return base::fail("cannot open " + url + ": the window has closed");
  }
};

Frontend* noWindow() {
  static NoWindow host;
  return &host;
}

}  // namespace

struct FrontendRef::Use::State {
  std::mutex mu;
  std::condition_variable idle;
  Frontend* host = nullptr;
  int inside = 0;
};

FrontendRef::Use::Use(std::shared_ptr<State> state, Frontend* host)
    : state_(std::move(state)), host_(host) {}

FrontendRef::Use::Use(Use&& other) noexcept
    : state_(std::move(other.state_)), host_(other.host_) {}

FrontendRef::Use::~Use() {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  if (--state_->inside == 0) state_->idle.notify_all();
}

FrontendRef::FrontendRef(Frontend* host) {
  if (host) {
    state_ = std::make_shared<Use::State>();
    state_->host = host;
  }
}

FrontendRef& FrontendRef::operator=(Frontend* host) {
  *this = FrontendRef(host);
  return *this;
}

FrontendRef::operator bool() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return state_->host != nullptr;
}

bool FrontendRef::operator==(const Frontend* host) const {
  if (!state_) return host == nullptr;
  std::lock_guard lock(state_->mu);
  return state_->host == host;
}

FrontendRef::Use FrontendRef::use() const {
  if (!state_) return Use(nullptr, noWindow());
  std::lock_guard lock(state_->mu);
  if (!state_->host) return Use(nullptr, noWindow());
  ++state_->inside;
  return Use(state_, state_->host);
}

void FrontendRef::detach() const {
  if (!state_) return;
  std::unique_lock lock(state_->mu);
  state_->host = nullptr;
  if (state_->idle.wait_for(lock, kDetachWait, [&] { return state_->inside == 0; })) return;
  base::logf("webhost: a call into the window did not end %ds after the quit; ending without it",
             static_cast<int>(kDetachWait.count()));
  std::_Exit(0);
}

}  // namespace rizodiv::webhost
