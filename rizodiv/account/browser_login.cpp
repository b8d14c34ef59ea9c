#include "rizodiv/account/browser_login.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include "base/base64.h"
#include "base/go_format.h"
#include "base/hash.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/log.h"
#include "base/random.h"
#include "base/strings.h"
#include "internal/deployment/deployment.h"
#include "rizodiv/account/account.h"
#include "rizodiv/account/adoption.h"
#include "rizodiv/account/auth_client.h"
#include "rizodiv/account/cloud_web.h"
#include "rizodiv/account/fingerprint.h"
#include "rizodiv/account/login.h"
#include "platform/loopback_front.h"
#include "rizodiv/account/loopback_acceptor.h"
#include "rizodiv/account/portal_handoff.h"
#include "rizodiv/account/server_url.h"
#include "rizodiv/account/tokens.h"
#include "rizodiv/app.h"
#include "rizodiv/cloud_lane.h"
#include "rizodiv/localrt/local_runtime.h"
#include "rizodiv/service_api.h"
#include "rizodiv/token_claims.h"

namespace rizodiv::account {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr char kCallbackPath[] = "/callback";
constexpr size_t kStateBytes = 24;
constexpr size_t kVerifierBytes = 32;
// The exchange answer is read this far; a longer one is cut, as a refusal page
// from a proxy may be.
constexpr size_t kExchangeBodyLimit = size_t{64} << 10;
// A callback request is a GET with a short query; anything far larger is not one.
constexpr uint32_t kCallbackHeaderLimit = 16 << 10;
constexpr uint64_t kCallbackBodyLimit = 64 << 10;
// Open connections of the callback listener at most; more are closed as they come.
constexpr size_t kCallbackConnections = 64;

constexpr char kPageNote[] =
    "This page comes from the Nimbrook Rizodiv app on your own computer, which just received "
    "your sign-in.";

// The refusal of the code exchange that carries the service's own sentence.
const base::Error& appLoginRefused() {
  static const base::Error* refused = new base::Error(base::Error::sentinel("app login refused"));
  return *refused;
}

// The browser could not be opened: the login ends before it began, and the person
// is told in their language (the cause goes to the app log).
const base::Error& browserNotOpened() {
  static const base::Error* notOpened =
      new base::Error(base::Error::sentinel("could not open the browser"));
  return *notOpened;
}

base::Result<std::string> randomURLString(size_t n) {
  auto bytes = base::secureRandomBytes(n);
  if (!bytes) return base::fail(bytes.error());
  return base::base64RawUrlEncode(*bytes);
}

std::string pkceChallenge(std::string_view verifier) {
  auto digest = base::sha256(verifier);
  return base::base64RawUrlEncode(
      std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// The loopback listener of one browser login. Every connection is served on the
// listener's own I/O thread; the login's thread waits for the code, records the
// outcome and shuts the listener down.
class callbackServer : public std::enable_shared_from_this<callbackServer> {
 public:
  callbackServer(base::Clock& clock, std::string state, std::string server,
                 base::ContextPtr loginCtx, std::function<bool()> alive)
      : clock_(clock),
        state_(std::move(state)),
        server_(std::move(server)),
        loginCtx_(std::move(loginCtx)),
        alive_(std::move(alive)),
        acceptor_(io_),
        work_(asio::make_work_guard(io_)) {}

  base::Status listen() {
    auto listening = listenLoopback(acceptor_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    if (!listening) return listening;
    port_ = acceptor_.local_endpoint().port();
    return {};
  }
  int port() const { return port_; }

  void start() {
    auto self = shared_from_this();
    loginDone_ = loginCtx_->onDone([weak = weak_from_this()] {
      if (auto server = weak.lock()) {
        asio::post(server->io_, [server] { server->answerWaiters(std::nullopt); });
      }
    });
    asio::post(io_, [self] { self->accept(); });
    thread_ = std::thread([self] { self->io_.run(); });
  }

  // The code of the first valid callback, or none once `ctx` ended first.
  std::optional<std::string> waitCode(const base::Context& ctx) {
    DoneRegistration wake = ctx.onDone([this] {
      std::lock_guard lock(mu_);
      changed_.notify_all();
    });
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return code_.has_value() || ctx.done(); });
    if (ctx.done()) return std::nullopt;
    return code_;
  }

  // The login ended with `outcome`: callbacks waiting for it are answered.
  void finish(const std::string& outcome) {
    {
      std::lock_guard lock(mu_);
      if (finished_) return;
      finished_ = true;
      outcome_ = outcome;
    }
    asio::post(io_, [self = shared_from_this(), outcome] { self->answerWaiters(outcome); });
  }

  // Closes the listener: connections still being answered get the grace, every
  // other one is closed at once. Call after finish().
  void shutdown() {
    finish(kOutcomeFailed);
    loginDone_.release();
    auto self = shared_from_this();
    asio::post(io_, [self] {
      self->closing_ = true;
      boost::system::error_code ignored;
      self->acceptor_.close(ignored);
      self->acceptRetry_.cancel();
      std::vector<std::shared_ptr<conn>> idle;
      for (const auto& c : self->conns_) {
        if (!c->answering) idle.push_back(c);
      }
      for (const auto& c : idle) self->closeConn(c);
    });
    base::TimerHandle grace =
        clock_.scheduleAfter(kCallbackShutdownGrace, [weak = weak_from_this()] {
          if (auto server = weak.lock()) {
            std::lock_guard lock(server->mu_);
            server->graceOver_ = true;
            server->changed_.notify_all();
          }
        });
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return liveConns_ == 0 || graceOver_; });
    }
    grace.cancel();
    asio::post(io_, [self] {
      auto all = self->conns_;
      for (const auto& c : all) self->closeConn(c);
    });
    // With every socket closed the I/O thread runs out of work and ends.
    work_.reset();
    if (thread_.joinable()) thread_.join();
  }

 private:
  struct conn {
    explicit conn(asio::io_context& io) : socket(io) {}
    tcp::socket socket;
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    std::array<char, 256> sink{};
    base::TimerHandle timer;
    bool done = false;       // either answered or closed; nothing more is written
    bool waiting = false;    // a good callback waiting for the outcome
    bool answering = false;  // has its request and is (or will be) answered
    bool redirect = false;
  };
  using DoneRegistration = base::DoneRegistration;

  void accept() {
    auto self = shared_from_this();
    acceptInto<callbackServer, conn>(self, acceptor_, acceptRetry_, kCallbackConnections,
                                     conns_, closing_, io_,
                                     [self](const std::shared_ptr<conn>& c) {
                                       {
                                         std::lock_guard lock(self->mu_);
                                         ++self->liveConns_;
                                       }
                                       self->readRequest(c);
                                     });
  }

  void readRequest(const std::shared_ptr<conn>& c) {
    c->parser.header_limit(kCallbackHeaderLimit);
    c->parser.body_limit(kCallbackBodyLimit);
    c->timer = clock_.scheduleAfter(kCallbackHeaderTimeout, closeLater(c));
    http::async_read(c->socket, c->buffer, c->parser,
                     [self = shared_from_this(), c](boost::system::error_code ec, size_t) {
                       c->timer.cancel();
                       if (ec || c->done) return self->closeConn(c);
                       self->handle(c);
                     });
  }

  std::function<void()> closeLater(const std::shared_ptr<conn>& c) {
    // Holds the server weakly: a timer that fires after the listener closed
    // must not keep it alive through its own I/O queue.
    return [weak = weak_from_this(), c] {
      if (auto self = weak.lock()) {
        asio::post(self->io_, [weak, c] {
          if (auto server = weak.lock()) server->closeConn(c);
        });
      }
    };
  }

  void handle(const std::shared_ptr<conn>& c) {
    const auto& request = c->parser.get();
    std::string_view target(request.target().data(), request.target().size());
    size_t question = target.find('?');
    std::string_view path = target.substr(0, question);
    std::string_view query =
        question == std::string_view::npos ? std::string_view() : target.substr(question + 1);
    c->answering = true;
    if (path != kCallbackPath) return notFound(c);

    auto values = firstQueryValues(query);
    c->redirect = values["done"] == "1";
    const std::string& code = values["code"];
    if (values["state"] != state_ || code.empty()) return answer(c, kOutcomeFailed);

    std::optional<std::string> finishedWith;
    {
      std::lock_guard lock(mu_);
      if (!code_) {
        code_ = code;
        changed_.notify_all();
      }
      if (finished_) finishedWith = outcome_;
    }
    if (finishedWith) return answer(c, alive_() ? *finishedWith : kOutcomeFailed);
    if (loginCtx_->done()) return answer(c, kOutcomeFailed);
    c->waiting = true;
    waiters_.push_back(c);
    c->timer = clock_.scheduleAfter(kCallbackOutcomeWait, [weak = weak_from_this(), c] {
      if (auto self = weak.lock()) {
        asio::post(self->io_, [weak, c] {
          auto server = weak.lock();
          if (server && c->waiting) server->answer(c, kOutcomeFailed);
        });
      }
    });
    watchForDrop(c);
  }

  // A browser that gives up on a waiting callback is not answered.
  void watchForDrop(const std::shared_ptr<conn>& c) {
    c->socket.async_read_some(asio::buffer(c->sink),
                              [self = shared_from_this(), c](boost::system::error_code ec, size_t) {
                                if (c->done || !c->waiting) return;
                                if (ec) return self->closeConn(c);
                                self->watchForDrop(c);
                              });
  }

  // Answers every waiting callback: with the login's outcome when it finished
  // while still current, else "failed".
  void answerWaiters(std::optional<std::string> outcome) {
    auto waiters = std::exchange(waiters_, {});
    const bool alive = outcome && alive_();
    for (const auto& c : waiters) {
      if (c->waiting && !c->done) answer(c, alive ? *outcome : kOutcomeFailed);
    }
  }

  void notFound(const std::shared_ptr<conn>& c) {
    auto response =
        std::make_shared<http::response<http::string_body>>(http::status::not_found, 11);
    response->set(http::field::content_type, "text/plain; charset=utf-8");
    response->set("X-Content-Type-Options", "nosniff");
    response->body() = "404 page not found\n";
    write(c, response);
  }

  void answer(const std::shared_ptr<conn>& c, const std::string& outcome) {
    c->waiting = false;
    c->timer.cancel();
    auto response = std::make_shared<http::response<http::string_body>>();
    response->version(11);
    response->set(http::field::cache_control, "no-store");
    response->set("Referrer-Policy", "no-referrer");
    if (c->redirect) {
      response->result(http::status::found);
      response->set(http::field::location, deployment::Current().NormalizeServer(server_) +
                                               std::string(service::kAppLoginDone) +
                                               "?r=" + outcome);
    } else {
      struct pageText {
        const char* title;
        const char* message;
      };
      pageText text = {"The sign-in did not finish", "Start again from Nimbrook Rizodiv."};
      if (outcome == kOutcomeOK) {
        text = {"You're signed in to Nimbrook Rizodiv",
                "You can close this tab: the app has opened your Nimbrook."};
      } else if (outcome == kOutcomeExpired) {
        text = {"That sign-in took too long", "Start again from Nimbrook Rizodiv."};
      }
      response->result(outcome == kOutcomeOK ? http::status::ok : http::status::bad_request);
      response->set(http::field::content_type, "text/html; charset=utf-8");
      response->body() = browserPage(text.title, text.message, kPageNote);
    }
    write(c, response);
  }

  void write(const std::shared_ptr<conn>& c,
             const std::shared_ptr<http::response<http::string_body>>& response) {
    if (c->done) return;
    c->done = true;
    response->keep_alive(false);
    response->prepare_payload();
    c->timer = clock_.scheduleAfter(kCallbackOutcomeWait, closeLater(c));
    http::async_write(c->socket, *response,
                      [self = shared_from_this(), c, response](boost::system::error_code, size_t) {
                        self->closeConn(c);
                      });
  }

  void closeConn(const std::shared_ptr<conn>& c) {
    c->done = true;
    c->waiting = false;
    c->timer.cancel();
    boost::system::error_code ignored;
    c->socket.shutdown(tcp::socket::shutdown_both, ignored);
    c->socket.close(ignored);
    if (conns_.erase(c) == 0) return;
    std::lock_guard lock(mu_);
    --liveConns_;
    changed_.notify_all();
  }

  base::Clock& clock_;
  const std::string state_;
  const std::string server_;
  const base::ContextPtr loginCtx_;
  const std::function<bool()> alive_;

  asio::io_context io_;
  tcp::acceptor acceptor_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  int port_ = 0;
  DoneRegistration loginDone_;
  // Only touched on the I/O thread.
  bool closing_ = false;
  AcceptRetry acceptRetry_{io_};
  std::set<std::shared_ptr<conn>> conns_;
  std::vector<std::shared_ptr<conn>> waiters_;

  std::mutex mu_;  // guards the members below; never held while calling out
  std::condition_variable changed_;
  std::optional<std::string> code_;
  bool finished_ = false;
  std::string outcome_;
  size_t liveConns_ = 0;
  bool graceOver_ = false;
};

// Runs `fn` when the scope ends.
template <class F>
class scopeExit {
 public:
  explicit scopeExit(F fn) : fn_(std::move(fn)) {}
  ~scopeExit() { fn_(); }
  scopeExit(const scopeExit&) = delete;
  scopeExit& operator=(const scopeExit&) = delete;

 private:
  F fn_;
};

base::Error cancellation(const base::Context& ctx) {
  if (auto err = ctx.err()) return *err;
  return base::kCanceled;
}

// ---- runs and the process-wide slot ----

class browserSigninRun;

// The browser sign-in mutex and what it guards: the current run of each App and
// the one browser login of the process. Taken before the App mutex, never held
// across a network call.
struct signinRegistry {
  std::mutex mu;
  std::map<const App*, std::shared_ptr<browserSigninRun>> runs;
  bool slotHeld = false;
  base::CancelFn slotCancel;
  uint64_t slotSequence = 0;
};

signinRegistry& registry() {
  static signinRegistry* r = new signinRegistry;
  return *r;
}

// One browser sign-in started from an App.
class browserSigninRun : public std::enable_shared_from_this<browserSigninRun> {
 public:
  browserSigninRun(App& owner, uint64_t startedAt, base::CancelableContext runCtx)
      : app(owner),
        generation(startedAt),
        ctx(std::move(runCtx.context)),
        cancel(std::move(runCtx.cancel)) {}

  // True while the run is not ended and no newer sign-in moved the generation.
  bool owns() const { return !ctx->done() && nativeLoginCurrent(app, generation); }

  void startWatch() {
    auto stop = base::withCancel(ctx);
    stopWatch_ = stop.cancel;
    watch_ = std::thread([self = shared_from_this(), stopCtx = stop.context] {
      base::Ticker ticker(*self->app.clock, kOwnershipWatchPeriod);
      while (ticker.wait(*stopCtx)) {
        if (!self->owns()) {
          self->cancel();
          break;
        }
      }
    });
  }

  // Stops the ownership watch (once) and waits for it to end.
  void joinWatch() {
    std::call_once(stopOnce_, [this] {
      stopWatch_();
      if (watch_.joinable()) watch_.join();
    });
  }

  // Ends the run, its watch and its registration.
  void finish();

  App& app;
  const uint64_t generation;
  const base::ContextPtr ctx;
  const base::CancelFn cancel;

 private:
  base::CancelFn stopWatch_;
  std::thread watch_;
  std::once_flag stopOnce_;
};

void browserSigninRun::finish() {
  cancel();
  joinWatch();
  auto& r = registry();
  std::lock_guard lock(r.mu);
  auto it = r.runs.find(&app);
  if (it != r.runs.end() && it->second.get() == this) r.runs.erase(it);
}

base::ContextPtr appContext(App& app) {
  if (auto window = app.windowContext(); window && window->ctx) return window->ctx;
  return base::background();
}

std::shared_ptr<browserSigninRun> newBrowserSigninRun(App& app, uint64_t generation) {
  auto run = std::make_shared<browserSigninRun>(app, generation, base::withCancel(appContext(app)));
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    if (run->owns()) {
      auto& slot = r.runs[&app];
      if (slot) slot->cancel();
      slot = run;
    } else {
      run->cancel();
    }
  }
  run->startWatch();
  return run;
}

base::Status openBrowser(App& app, const std::string& url) {
  auto window = app.windowContext();
  if (!window || !window->frontend) return base::fail("no window to open the browser from");
  return window->frontend->openURL(url);
}

// Makes the exchanged token the sign-in, unless a newer sign-in won meanwhile.
// An upgrade restarts a cloud lane that was running, since the adoption ended it.
bool completeBrowserSignin(App& app, browserSigninRun& run, const std::string& server,
                           const browserLoginResult& result, bool upgrade) {
  bool laneWasRunning = false;
  {
    std::lock_guard lock(app.mu);
    laneWasRunning = static_cast<bool>(app.cancel);
  }
  if (!run.owns()) return false;
  if (!adoptTokenGeneration(app, server, result.token, run.generation)) return false;
  std::unique_lock session(app.grantSession);
  std::shared_ptr<localrt::localSyncer> syncer;
  {
    std::lock_guard lock(app.mu);
    if (run.ctx->done() || app.cloudWebLoginGeneration != run.generation + 1 ||
        app.server != server || app.token != result.token) {
      return false;
    }
    syncer = app.sync;
  }
  setCloudWeb(app, cloudWebFromWire(result.web));
  if (upgrade) {
    if (laneWasRunning) startTunnel(app);
    if (syncer) syncer->wake.post();
  }
  app.bringToFront();
  return true;
}

// Runs one browser sign-in for `app` at the validated `server` under the
// sign-in generation `generation`; `accept` may refuse the exchanged result with
// a sentence before it is adopted.
std::string runBrowserSignin(App& app, uint64_t generation, const std::string& server, bool upgrade,
                             const std::function<std::string(const browserLoginResult&)>& accept) {
  auto run = newBrowserSigninRun(app, generation);
  scopeExit finishRun([&] { run->finish(); });

  auto result = browserLogin(
      run->ctx, *app.clock, server, /*device=*/true, /*web=*/false,
      [&app](const std::string& url) { return openBrowser(app, url); },
      [run] { return run->owns(); });
  // The watch must not cancel the run while it completes.
  run->joinWatch();
  if (!result && result.error().is(browserNotOpened())) {
    base::logf("browser sign-in: %s", result.error().message());
    return loginText(app, kErrBrowserOpen);
  }
  if (!result) return result.error().message();
  if (accept) {
    if (std::string refusal = accept(*result); !refusal.empty()) return refusal;
  }
  if (completeBrowserSignin(app, *run, server, *result, upgrade)) return "";
  return loginText(app, kErrPairingCancelled);
}

}  // namespace

// ---- the login ----

base::Result<browserLoginResult> browserLogin(const base::ContextPtr& parent, base::Clock& clock,
                                              const std::string& server, bool device, bool web,
                                              const browserOpener& open,
                                              const std::function<bool()>& stillOwns) {
  auto valid = validatedServerURL(server);
  if (!valid) return base::fail(valid.error());
  auto [ctx, cancel] = base::withTimeout(parent, kBrowserLoginTimeout, clock);
  auto alive = [ctx, stillOwns] { return !ctx->done() && (!stillOwns || stillOwns()); };

  uint64_t sequence = 0;
  {
    auto& r = registry();
    std::lock_guard lock(r.mu);
    if (!alive()) {
      cancel();
      return base::fail(cancellation(*ctx));
    }
    if (r.slotHeld) r.slotCancel();
    r.slotHeld = true;
    r.slotCancel = cancel;
    sequence = ++r.slotSequence;
  }
  scopeExit releaseSlot([&, cancel = cancel] {
    cancel();
    auto& r = registry();
    std::lock_guard lock(r.mu);
    if (r.slotHeld && r.slotSequence == sequence) {
      r.slotHeld = false;
      r.slotCancel = {};
    }
  });

  auto state = randomURLString(kStateBytes);
  if (!state) return base::fail(state.error());
  auto verifier = randomURLString(kVerifierBytes);
  if (!verifier) return base::fail(verifier.error());

  auto listener = std::make_shared<callbackServer>(clock, *state, *valid, ctx, alive);
  if (auto listening = listener->listen(); !listening) return base::fail(listening.error());
  listener->start();
  scopeExit closeListener([&] { listener->shutdown(); });

  std::string url = *valid + std::string(service::kAppLogin) + "?";
  const std::pair<const char*, std::string> query[] = {
      {"challenge", pkceChallenge(*verifier)},
      {"device", device ? "1" : "0"},
      {"fp", deviceFingerprint()},
      {"port", std::to_string(listener->port())},
      {"state", *state},
      {"web", web ? "1" : "0"},
  };
  bool first = true;
  for (const auto& [key, value] : query) {
    if (!first) url += '&';
    first = false;
    url += key;
    url += '=';
    url += base::queryEscape(value);
  }
  if (!alive()) return base::fail(cancellation(*ctx));
  // Without a browser nobody can finish the sign-in: say so rather than wait.
  if (auto opened = open(url); !opened) {
    return base::fail(base::Error::wrap("could not open the browser: " + opened.error().message(),
                                        browserNotOpened()));
  }

  auto code = listener->waitCode(*ctx);
  if (!code) return base::fail(kBrowserNotFinished);
  if (!alive()) return base::fail(cancellation(*ctx));

  base::Result<browserLoginResult> result = exchangeBrowserCode(ctx, *valid, *code, *verifier);
  if (result && !alive()) {
    result = base::fail(cancellation(*ctx));
  } else if (result && device && tokenKind(result->token) != kTokenDevice) {
    result = base::fail(kBrowserNotDeviceToken);
  }
  listener->finish(loginOutcome(result ? nullptr : &result.error()));
  return result;
}

base::Result<browserLoginResult> exchangeBrowserCode(const base::ContextPtr& ctx,
                                                     const std::string& server,
                                                     const std::string& code,
                                                     const std::string& verifier) {
  auto valid = validatedServerURL(server);
  if (!valid) return base::fail(valid.error());
  if (auto allowed = credentialsMayGoTo(*valid, "browser sign-in"); !allowed) {
    return base::fail(allowed.error());
  }
  base::HttpRequest request = jsonPost(*valid + std::string(service::kAppLoginExchange),
                                       {
                                           {"code", code},
                                           {"fingerprint", deviceFingerprint()},
                                           {"verifier", verifier},
                                       });
  request.timeout = kBrowserExchangeTimeout;
  request.maxResponseBytes = kExchangeBodyLimit;
  request.truncateBody = true;
  request.proxy = base::ProxyMode::kFromEnvironment;
  request.cancel = ctx.get();
  auto response = base::httpDo(request);
  if (!response) return base::fail(response.error());
  if (ctx->done()) return base::fail(cancellation(*ctx));
  auto answer = base::parseJsonObject(response->body);
  if (response->status == 200) {
    browserLoginResult result;
    if (!answer || !base::readJsonString(*answer, "token", result.token)) {
      return base::fail("the server's sign-in answer could not be read");
    }
    auto webSession = answer->find("web");
    if (webSession != answer->end() && webSession->is_object()) result.web = *webSession;
    return result;
  }
  if (answer) {
    auto detail = answer->find("detail");
    if (detail != answer->end() && detail->is_object()) {
      const std::string sentence = base::jsonString(*detail, "error");
      if (!sentence.empty()) {
        return base::fail(base::Error::wrap(sentence, appLoginRefused())
                              .withCode(base::jsonString(*detail, "code")));
      }
    }
  }
  return base::fail(base::sprintf("the server answered %d", response->status));
}

std::string loginOutcome(const base::Error* error) {
  if (!error) return kOutcomeOK;
  for (const base::Error* e = error; e; e = e->cause()) {
    if (e->is(appLoginRefused()) && e->code() == kAppLoginExpiredCode) return kOutcomeExpired;
  }
  return kOutcomeFailed;
}

base::Status listenLoopback(tcp::acceptor& acceptor, const tcp::endpoint& endpoint) {
  auto listening = platform::listenOnLoopback(asio::socket_base::max_listen_connections,
                                              endpoint.address().to_string(), endpoint.port());
  if (!listening) return base::fail(listening.error());
  boost::system::error_code ec;
  acceptor.assign(endpoint.protocol(), listening->fd, ec);
  if (!ec) return {};
  ::close(listening->fd);
  return base::fail("listen tcp " + endpoint.address().to_string() + ": " + ec.message());
}

void AcceptRetry::failed(const boost::system::error_code& ec, std::function<void()> again) {
  if (ec.category() != boost::system::system_category()) return;
  const auto pause = pause_.failed(ec.value());
  if (!pause) return;
  if (pause->count() == 0) return again();
  timer_.expires_after(*pause);
  timer_.async_wait([again = std::move(again)](boost::system::error_code waited) {
    if (!waited) again();
  });
}

void acceptLoopback(tcp::acceptor& acceptor, AcceptRetry& retry,
                    std::shared_ptr<const LoopbackAccepting> how) {
  acceptor.async_accept([&acceptor, &retry, how](boost::system::error_code ec, tcp::socket socket) {
    if (how->closing()) {
      // Accepted just before the listener closed: nobody will answer it.
      boost::system::error_code ignored;
      socket.close(ignored);
      return;
    }
    if (ec) return retry.failed(ec, [&acceptor, &retry, how] { acceptLoopback(acceptor, retry, how); });
    retry.accepted();
    if (!platform::servesLoopbackConnection(socket.native_handle(), how->open(), how->cap)) {
      boost::system::error_code ignored;
      socket.close(ignored);
    } else {
      how->take(std::move(socket));
    }
    acceptLoopback(acceptor, retry, how);
  });
}

std::map<std::string, std::string> firstQueryValues(std::string_view query) {
  std::map<std::string, std::string> values;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = base::percentDecode(pair.substr(0, eq), /*plusIsSpace=*/true);
    auto value = base::percentDecode(
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!key || !value) continue;
    values.emplace(std::move(*key), std::move(*value));
  }
  return values;
}

std::string browserPage(std::string_view title, std::string_view message, std::string_view note) {
  return base::sprintf(
      R"(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Nimbrook Rizodiv</title>
<style>
html,body{margin:0;height:100%%;background:#0f1115;color:#e8eaf0;font-family:system-ui,-apple-system,"Segoe UI",Roboto,sans-serif}
body{display:flex;align-items:center;justify-content:center;padding:24px;box-sizing:border-box}
.card{max-width:440px;width:100%%;background:#181b22;border:1px solid #262a33;border-radius:14px;padding:32px 28px;text-align:center;box-shadow:0 10px 30px rgba(0,0,0,.35)}
.mark{display:block;margin:0 auto 18px}
h1{font-size:20px;line-height:1.35;margin:0 0 12px}
p{font-size:15px;line-height:1.5;margin:0 0 16px;color:#c9ccd6}
p.note{font-size:12px;color:#8a8f9c;margin:0}
</style>
</head>
<body>
<div class="card">
<svg class="mark" width="72" height="24" viewBox="0 0 72 24" aria-hidden="true"><circle cx="12" cy="12" r="10" fill="#f28c28"/><circle cx="36" cy="12" r="10" fill="#3b82f6"/><circle cx="60" cy="12" r="10" fill="#8b5cf6"/></svg>
<h1>%s</h1>
<p>%s</p>
<p class="note">%s</p>
</div>
</body>
</html>
)",
      base::htmlEscape(title), base::htmlEscape(message), base::htmlEscape(note));
}

// ---- bound methods ----

std::string LoginWithBrowser(App& app, const std::string& server) {
  const uint64_t generation = beginNativeLogin(app);
  auto valid = validatedServerURL(server);
  if (!valid) return valid.error().message();
  return runBrowserSignin(app, generation, *valid, /*upgrade=*/false, nullptr);
}

std::string UpgradeSignIn(App& app) {
  const uint64_t generation = beginNativeLogin(app);
  auto [server, current] = serverAndToken(app);
  auto valid = validatedServerURL(server);
  if (!valid) return valid.error().message();
  return runBrowserSignin(
      app, generation, *valid, /*upgrade=*/true,
      [&app, current = current](const browserLoginResult& result) -> std::string {
        bool same = sameAccount(current, result.token);
        if (same && result.web.is_object()) {
          same = sameAccount(current, base::jsonString(result.web, "token"));
        }
        return same ? "" : loginText(app, kErrOtherAccount);
      });
}

bool sameAccount(std::string_view a, std::string_view b) {
  const std::string subA = decodeTokenClaims(a).Sub;
  const std::string subB = decodeTokenClaims(b).Sub;
  if (subA.empty() || subB.empty()) return true;
  return subA == subB;
}

void CancelBrowserLogin(App& app) {
  auto& r = registry();
  std::lock_guard lock(r.mu);
  if (auto it = r.runs.find(&app); it != r.runs.end()) {
    const auto& run = it->second;
    run->cancel();
    std::lock_guard appLock(app.mu);
    if (app.cloudWebLoginGeneration == run->generation) ++app.cloudWebLoginGeneration;
  } else if (r.slotHeld) {
    r.slotCancel();
  }
}

}  // namespace rizodiv::account
