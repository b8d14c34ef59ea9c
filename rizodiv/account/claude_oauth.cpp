#include "rizodiv/account/claude_oauth.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "base/socket_owner.h"
#include "base/strings.h"
#include "rizodiv/account/browser_login.h"
#include "rizodiv/account/loopback_acceptor.h"
#include "rizodiv/app.h"

namespace rizodiv::account {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr auto kHeaderReadLimit = std::chrono::seconds(10);
constexpr auto kShutdownGrace = std::chrono::seconds(3);
constexpr uint32_t kHeaderBytes = 16 << 10;
constexpr uint64_t kBodyBytes = 64 << 10;
constexpr size_t kProviderErrorBytes = 200;
// Open connections at most; more are closed as they come.
constexpr size_t kMaxConnections = 64;

enum class pageKind { received, notGiven, wrong };

struct pageText {
  const char* title;
  const char* message;
};

pageText textOf(pageKind kind, bool ro) {
  switch (kind) {
    case pageKind::received:
      return ro ? pageText{"Autorizarea Claude a fost primită",
                           "Nimbrook finalizează conectarea. Poți închide această filă."}
                : pageText{"Claude authorization received",
                           "Nimbrook is finishing the connection. You can close this tab."};
    case pageKind::notGiven:
      return ro ? pageText{"Autorizarea Claude nu a fost acordată",
                           "Poți închide această filă și încerca din nou din Nimbrook."}
                : pageText{"Claude authorization was not given",
                           "You can close this tab and try again from Nimbrook."};
    case pageKind::wrong:
      break;
  }
  return ro ? pageText{"Aceasta nu este autorizarea pe care o așteaptă Nimbrook",
                       "Începe din nou din Nimbrook."}
            : pageText{"This is not the authorization Nimbrook is waiting for",
                       "Start again from Nimbrook."};
}

const char* noteOf(bool ro) {
  return ro ? "Această pagină vine de la aplicația Nimbrook Rizodiv de pe calculatorul tău, care "
              "tocmai a primit autorizarea Claude."
            : "This page comes from the Nimbrook Rizodiv app on your own computer, which just "
              "received your Claude authorization.";
}

// Equal texts, in a time that does not depend on where they first differ.
bool sameSecret(std::string_view a, std::string_view b) {
  unsigned char diff = a.size() == b.size() ? 0 : 1;
  const size_t n = std::max(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    const unsigned char y = i < b.size() ? static_cast<unsigned char>(b[i]) : 0;
    diff |= static_cast<unsigned char>(x ^ y);
  }
  return diff == 0;
}

using response = http::response<http::string_body>;

class listener final : public claudeOAuthListener,
                       public std::enable_shared_from_this<listener> {
 public:
  listener(std::string lang, std::function<void()> raise)
      : ro_(base::asciiLower(lang) == "ro"),
        raise_(std::move(raise)),
        v4_(io_),
        v6_(io_),
        limit_(io_),
        grace_(io_),
        work_(asio::make_work_guard(io_)) {}

  ~listener() override {
    if (!thread_.joinable()) return;
    // The I/O thread holds the listener while it runs, so the last owner may be
    // that thread itself.
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }

  base::Status open() {
    auto v4 = listenLoopback(v4_, tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
    if (!v4) return v4;
    port_ = v4_.local_endpoint().port();
    // Optional: the authorization goes on without it.
    const auto port = static_cast<unsigned short>(port_);
    (void)listenLoopback(v6_, tcp::endpoint(asio::ip::make_address_v6("::1"), port));
    return {};
  }

  void start(std::chrono::milliseconds limit) {
    auto self = shared_from_this();
    asio::post(io_, [self, limit] {
      self->accept(self->v4_, self->v4Retry_);
      if (self->v6_.is_open()) self->accept(self->v6_, self->v6Retry_);
      self->limit_.expires_after(limit);
      self->limit_.async_wait([weak = std::weak_ptr<listener>(self)](boost::system::error_code ec) {
        auto me = weak.lock();
        if (!ec && me) me->finish({{"error", "timeout"}}, false);
      });
    });
    thread_ = std::thread([self] { self->io_.run(); });
  }

  int port() const override { return port_; }
  bool onIPv6() const override { return v6_.is_open(); }

  base::Status arm(const std::string& state) override {
    std::lock_guard lock(mu_);
    if (finished_) return base::fail(kClaudeOAuthNotCurrent);
    if (state.empty()) return base::fail("empty state");
    state_ = state;
    armed_ = true;
    return {};
  }

  base::Result<claudeOAuthResult> wait() override {
    std::unique_lock lock(mu_);
    done_.wait(lock, [&] { return finished_; });
    if (cancelled_) return base::fail(kClaudeOAuthCancelled);
    return result_;
  }

  bool finish(const claudeOAuthResult& result, bool cancelled) override {
    {
      std::lock_guard lock(mu_);
      if (finished_) return false;
      finished_ = true;
      cancelled_ = cancelled;
      if (!cancelled) result_ = result;
    }
    done_.notify_all();
    asio::post(io_, [self = shared_from_this()] { self->shutdown(); });
    return true;
  }

 private:
  struct conn {
    explicit conn(asio::io_context& io) : socket(io), timer(io) {}
    tcp::socket socket;
    asio::steady_timer timer;
    beast::flat_buffer buffer;
    http::request_parser<http::string_body> parser;
    bool answering = false;
  };

  void accept(tcp::acceptor& acceptor, AcceptRetry& retry) {
    auto self = shared_from_this();
    acceptInto<listener, conn>(self, acceptor, retry, kMaxConnections, conns_, closing_, io_,
                               [self](const std::shared_ptr<conn>& c) { self->read(c); });
  }

  void read(const std::shared_ptr<conn>& c) {
    c->parser.header_limit(kHeaderBytes);
    c->parser.body_limit(kBodyBytes);
    c->timer.expires_after(kHeaderReadLimit);
    c->timer.async_wait([self = shared_from_this(), c](boost::system::error_code ec) {
      if (!ec && !c->answering) self->close(c);
    });
    http::async_read(c->socket, c->buffer, c->parser,
                     [self = shared_from_this(), c](boost::system::error_code ec, size_t) {
                       if (ec || self->conns_.count(c) == 0) return self->close(c);
                       c->timer.cancel();
                       c->answering = true;
                       self->write(c, self->handle(c->parser.get()));
                     });
  }

  std::shared_ptr<response> handle(const http::request<http::string_body>& request) {
    auto out = std::make_shared<response>(http::status::ok, 11);
    out->set(http::field::cache_control, "no-store");
    out->set("Referrer-Policy", "no-referrer");
    std::string_view target(request.target().data(), request.target().size());
    const size_t question = target.find('?');
    if (target.substr(0, question) != "/callback") {
      out->result(http::status::not_found);
      out->set(http::field::content_type, "text/plain; charset=utf-8");
      out->body() = "404 page not found\n";
      return out;
    }
    if (request.method() != http::verb::get) {
      out->result(http::status::method_not_allowed);
      out->set(http::field::allow, "GET");
      out->set(http::field::content_type, "text/plain; charset=utf-8");
      out->body() = "method not allowed\n";
      return out;
    }
    auto values = firstQueryValues(question == std::string_view::npos ? std::string_view()
                                                                      : target.substr(question + 1));
    const std::string& state = values["state"];
    bool valid;
    {
      std::lock_guard lock(mu_);
      valid = armed_ && !finished_ && !state.empty() && sameSecret(state, state_);
    }
    out->set(http::field::content_type, "text/html; charset=utf-8");
    if (!valid) return page(out, http::status::bad_request, pageKind::wrong);
    const std::string& code = values["code"];
    const std::string& error = values["error"];
    claudeOAuthResult result;
    pageKind kind;
    if (!code.empty()) {
      result = {{"code", code}, {"state", state}};
      kind = pageKind::received;
    } else if (!error.empty()) {
      result = {{"error", error.substr(0, kProviderErrorBytes)}};
      kind = pageKind::notGiven;
    } else {
      return page(out, http::status::bad_request, pageKind::wrong);
    }
    if (!finish(result, false)) return page(out, http::status::bad_request, pageKind::wrong);
    if (kind == pageKind::received && raise_) raise_();
    return page(out, http::status::ok, kind);
  }

  std::shared_ptr<response> page(const std::shared_ptr<response>& out, http::status status,
                                 pageKind kind) {
    const pageText text = textOf(kind, ro_);
    std::string body = browserPage(text.title, text.message, noteOf(ro_));
    // The page is written in English; the answer may be Romanian.
    if (size_t html = body.find("<html lang=\"en\">"); ro_ && html != std::string::npos) {
      body.replace(html, 16, "<html lang=\"ro\">");
    }
    out->result(status);
    out->body() = std::move(body);
    return out;
  }

  void write(const std::shared_ptr<conn>& c, const std::shared_ptr<response>& out) {
    out->keep_alive(false);
    out->prepare_payload();
    http::async_write(c->socket, *out, [self = shared_from_this(), c, out](boost::system::error_code, size_t) {
      self->close(c);
    });
  }

  void close(const std::shared_ptr<conn>& c) {
    boost::system::error_code ignored;
    c->timer.cancel();
    c->socket.shutdown(tcp::socket::shutdown_both, ignored);
    c->socket.close(ignored);
    conns_.erase(c);
    if (closing_ && conns_.empty()) grace_.cancel();
  }

  // Stops listening; answers already being written get the grace period.
  void shutdown() {
    if (closing_) return;
    closing_ = true;
    boost::system::error_code ignored;
    v4_.close(ignored);
    v6_.close(ignored);
    v4Retry_.cancel();
    v6Retry_.cancel();
    limit_.cancel();
    std::vector<std::shared_ptr<conn>> idle;
    for (const auto& c : conns_) {
      if (!c->answering) idle.push_back(c);
    }
    for (const auto& c : idle) close(c);
    work_.reset();
    if (conns_.empty()) return;
    grace_.expires_after(kShutdownGrace);
    grace_.async_wait([self = shared_from_this()](boost::system::error_code) {
      auto all = self->conns_;
      for (const auto& c : all) self->close(c);
    });
  }

  const bool ro_;
  const std::function<void()> raise_;
  int port_ = 0;

  asio::io_context io_;
  tcp::acceptor v4_, v6_;
  asio::steady_timer limit_, grace_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
  // Only touched on the I/O thread.
  std::set<std::shared_ptr<conn>> conns_;
  bool closing_ = false;
  AcceptRetry v4Retry_{io_}, v6Retry_{io_};

  std::mutex mu_;
  std::condition_variable done_;
  std::string state_;
  bool armed_ = false;
  bool finished_ = false;
  bool cancelled_ = false;
  claudeOAuthResult result_;
};

std::mutex currentMu;
std::shared_ptr<listener> current;

}  // namespace

base::Result<std::shared_ptr<claudeOAuthListener>> startClaudeOAuth(const std::string& lang,
                                                                    std::chrono::milliseconds limit,
                                                                    std::function<void()> raise) {
  auto made = std::make_shared<listener>(lang, std::move(raise));
  if (auto opened = made->open(); !opened) return base::fail(opened.error());
  std::shared_ptr<listener> previous;
  {
    std::lock_guard lock(currentMu);
    previous = std::exchange(current, made);
  }
  if (previous) previous->finish({}, true);
  made->start(limit);
  return std::shared_ptr<claudeOAuthListener>(made);
}

std::shared_ptr<claudeOAuthListener> currentClaudeOAuth(int port) {
  std::lock_guard lock(currentMu);
  if (current && current->port() == port) return current;
  return nullptr;
}

base::Result<int> ClaudeOAuthListen(App& app, const std::string& lang) {
  auto started = startClaudeOAuth(lang, kClaudeOAuthTimeLimit, [&app] { app.bringToFront(); });
  if (!started) return base::fail(started.error());
  return (*started)->port();
}

base::Status ClaudeOAuthArm(int port, const std::string& state) {
  auto l = currentClaudeOAuth(port);
  if (!l) return base::fail(kClaudeOAuthNotCurrent);
  return l->arm(state);
}

base::Result<claudeOAuthResult> ClaudeOAuthWait(int port) {
  auto l = currentClaudeOAuth(port);
  if (!l) return base::fail(kClaudeOAuthNotCurrent);
  return l->wait();
}

void ClaudeOAuthCancel(int port) {
  if (auto l = currentClaudeOAuth(port)) l->finish({}, true);
}

}  // namespace rizodiv::account
