#include "rizodiv/browser/website/website_world.h"

#include <openssl/crypto.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/embedded.h"
#include "base/log.h"
#include "rizodiv/browser/browser_controller.h"
#include "rizodiv/browser/browser_gate.h"
#include "rizodiv/browser/website/website_seal.h"

namespace rizodiv::browser::website {
namespace {

using namespace std::chrono_literals;

constexpr auto kDialogAnswer = 2s;

std::string_view runnerScript() {
  static const std::string_view script = base::embeddedFile(kRunnerPath).value_or("");
  return script;
}

}  // namespace

base::Result<websiteWorldHandle> websiteWorld(browserController& controller, const Tab& tab,
                                              const base::Context& ctx) {
  if (auto checked = controller.checkInterface(tab, ctx); !checked) {
    if (checked.error().is(kInterfaceProtected)) return base::fail(kWorldInterfaceProtected);
    return base::fail(checked.error());
  }
  auto tree = cdpCall(tab, ctx, "Page.getFrameTree");
  if (!tree) return base::fail(tree.error());
  const std::string frameId = tree->value("/frameTree/frame/id"_json_pointer, std::string());
  auto world =
      cdpCall(tab, ctx, "Page.createIsolatedWorld",
              {{"frameId", frameId}, {"worldName", kWorldName}, {"grantUniveralAccess", false}});
  if (!world) return base::fail(world.error());
  auto id = world->find("executionContextId");
  if (id == world->end() || !id->is_number_integer()) {
    return base::fail("isolated world without an execution context");
  }
  return websiteWorldHandle{id->get<int64_t>(), tab.targetId};
}

base::Result<Json> websiteEvaluate(const Tab& tab, const base::Context& ctx, int64_t id,
                                   const std::string& expression) {
  auto answer = cdpCall(tab, ctx, "Runtime.evaluate",
                        {{"expression", expression},
                         {"contextId", id},
                         {"returnByValue", true},
                         {"awaitPromise", true},
                         {"silent", true},
                         {"allowUnsafeEvalBlockedByCSP", true}});
  if (!answer || answer->contains("exceptionDetails") || !answer->contains("result") ||
      !(*answer)["result"].is_object()) {
    return base::fail("website_execution_failed", "website_execution_failed");
  }
  const Json& result = (*answer)["result"];
  auto value = result.find("value");
  if (value == result.end() || !value->is_object()) {
    return base::fail("website_invalid_result", "website_invalid_result");
  }
  return *value;
}

base::Result<Json> websiteCall(const Tab& tab, const base::Context& ctx, int64_t id,
                               std::string_view operation, const Json& argument,
                               std::string* encodedOut) {
  std::string encoded;
  try {
    encoded = argument.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception&) {
    return base::fail("website_invalid_request", "website_invalid_request");
  }
  std::string expression;
  expression.reserve(runnerScript().size() + encoded.size() + operation.size() + 8);
  expression += '(';
  expression += runnerScript();
  expression += ").";
  expression += operation;
  expression += '(';
  expression += encoded;
  expression += ')';
  auto result = websiteEvaluate(tab, ctx, id, expression);
  // Both buffers may hold a person's values.
  wipe(expression);
  if (!encoded.empty()) OPENSSL_cleanse(encoded.data(), encoded.size());
  if (encodedOut) *encodedOut = encoded;
  encoded.clear();
  return result;
}

Json websiteWorldFailure(const base::Error& err, const std::string& fallbackCode) {
  if (err.is(kWorldInterfaceProtected)) {
    return {{"ok", false},
            {"code", "nimbrook_interface_protected"},
            {"error", "nimbrook_interface_protected"}};
  }
  return {{"ok", false}, {"code", fallbackCode}, {"error", fallbackCode}};
}

// --- dialogs ---

websiteDialogs::websiteDialogs(TabPtr tab, std::string host)
    : tab_(std::move(tab)), state_(std::make_shared<State>()) {
  auto state = state_;
  TabPtr t = tab_;
  subscription_ = tab_->client->on(
      "Page.javascriptDialogOpening", tab_->sessionId,
      [state, t, host](const Json& p, const std::string&) {
        const std::string type = p.value("type", "");
        const bool accept = type == "alert" || type == "beforeunload";
        state->running++;
        // Answered beside event delivery, which must never wait on it.
        std::thread([state, t, host, type, accept] {
          auto ctx = base::withTimeout(t->ctx, kDialogAnswer, base::Clock::real());
          if (cdpCall(*t, *ctx.context, "Page.handleJavaScriptDialog", {{"accept", accept}})) {
            state->answered++;
            base::logf("website: answered a %s dialog while opening %s", type, host);
          }
          state->running--;
        }).detach();
      });
}

websiteDialogs::~websiteDialogs() { stop(); }

void websiteDialogs::stop() {
  if (stopped_) return;
  stopped_ = true;
  tab_->client->off(subscription_);
  // An answer in flight ends within its own 2 s bound.
  for (auto until = std::chrono::steady_clock::now() + kDialogAnswer + 1s;
       state_->running.load() > 0 && std::chrono::steady_clock::now() < until;) {
    std::this_thread::sleep_for(10ms);
  }
}

bool websiteDialogs::cleared(const base::Error& navigationError) {
  if (tab_->ctx->done()) return false;
  if (navigationError.is(base::kDeadlineExceeded)) return dismissLeftover();
  return state_->answered.load() > 0;
}

bool websiteDialogs::dismissLeftover() {
  auto ctx = base::withTimeout(tab_->ctx, kDialogAnswer, base::Clock::real());
  if (!cdpCall(*tab_, *ctx.context, "Page.handleJavaScriptDialog", {{"accept", false}})) {
    return false;
  }
  state_->answered++;
  return true;
}

// --- navigation ---

base::Status websiteNavigate(const Tab& tab, const base::Context& ctx, const std::string& url) {
  struct Seen {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::pair<std::string, std::string>> events;  // (kind, loader or frame id)
  };
  auto seen = std::make_shared<Seen>();
  auto note = [seen](std::string kind, std::string id) {
    std::lock_guard lock(seen->mu);
    seen->events.emplace_back(std::move(kind), std::move(id));
    seen->cv.notify_all();
  };
  auto& client = *tab.client;
  std::vector<uint64_t> subs = {
      client.on("Page.lifecycleEvent", tab.sessionId,
                [note](const Json& p, const std::string&) {
                  if (p.value("name", "") == "init") note("init", p.value("loaderId", ""));
                }),
      client.on("Page.loadEventFired", tab.sessionId,
                [note](const Json&, const std::string&) { note("load", ""); }),
      client.on(
          "Page.frameStoppedLoading", tab.sessionId,
          [note](const Json& p, const std::string&) { note("stopped", p.value("frameId", "")); }),
      client.on(
          "Page.navigatedWithinDocument", tab.sessionId,
          [note](const Json& p, const std::string&) { note("within", p.value("frameId", "")); }),
  };
  struct Unsubscribe {
    base::DevToolsClient& client;
    std::vector<uint64_t>& subs;
    ~Unsubscribe() {
      for (auto id : subs) client.off(id);
    }
  } unsubscribe{client, subs};

  if (auto on = cdpCall(tab, ctx, "Page.setLifecycleEventsEnabled", {{"enabled", true}}); !on) {
    return base::fail(on.error());
  }
  auto answer = cdpCall(tab, ctx, "Page.navigate", {{"url", url}});
  if (!answer) return base::fail(answer.error());
  if (auto text = answer->value("errorText", std::string()); !text.empty()) {
    return base::fail("page load error " + text);
  }
  const std::string loader = answer->value("loaderId", "");
  const std::string frame = answer->value("frameId", "");
  std::unique_lock lock(seen->mu);
  for (;;) {
    bool init = false;
    for (const auto& [kind, id] : seen->events) {
      if (kind == "within" && loader.empty()) return {};
      if (kind == "init" && id == loader) init = true;
      if (init && (kind == "load" || (kind == "stopped" && id == frame))) return {};
    }
    if (ctx.done()) return base::fail(ctx.err().value_or(base::kCanceled));
    seen->cv.wait_for(lock, 50ms);
  }
}

}  // namespace rizodiv::browser::website
