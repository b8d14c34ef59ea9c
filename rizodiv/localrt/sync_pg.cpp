#include "rizodiv/localrt/sync_pg.h"

#include <libpq-fe.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include "base/go_format.h"
#include "base/private_file.h"
#include "base/socket_owner.h"

namespace rizodiv::localrt {

struct pgConn::state {
  PGconn* conn = nullptr;
  bool broken = false;
  ~state() {
    if (conn) PQfinish(conn);
  }
};

namespace {

std::string trimmed(const char* text) {
  std::string out = text ? text : "";
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

base::Error connError(PGconn* conn, std::string_view fallback) {
  std::string text = trimmed(PQerrorMessage(conn));
  return base::Error(text.empty() ? std::string(fallback) : text);
}

base::Error resultError(const PGresult* res) {
  const char* severity = PQresultErrorField(res, PG_DIAG_SEVERITY);
  const char* primary = PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY);
  const char* sqlstate = PQresultErrorField(res, PG_DIAG_SQLSTATE);
  if (!primary) return base::Error(trimmed(PQresultErrorMessage(res)));
  return base::Error(base::sprintf("%s: %s (SQLSTATE %s)", severity ? severity : "ERROR", primary,
                                   sqlstate ? sqlstate : ""),
                     sqlstate ? sqlstate : "");
}

// Waits until `fd` is ready for `events` or `ctx` ends (an eventfd written by
// the context's end callback wakes the poll).
base::Status waitSocket(const base::Context& ctx, int fd, short events) {
  if (auto err = ctx.err()) return std::unexpected(*err);
  base::UniqueFd ended(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!ended.valid()) return std::unexpected(base::Error::fromErrno("eventfd", errno));
  const int endedFd = ended.get();
  base::DoneRegistration reg = ctx.onDone([endedFd] {
    uint64_t one = 1;
    (void)!write(endedFd, &one, sizeof one);
  });
  pollfd fds[2] = {{fd, events, 0}, {endedFd, POLLIN, 0}};
  for (;;) {
    int n = poll(fds, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(base::Error::fromErrno("poll", errno));
    break;
  }
  reg.release();
  if (auto err = ctx.err()) return std::unexpected(*err);
  return {};
}

}  // namespace

pgConn::pgConn(std::unique_ptr<state> s) : s_(std::move(s)) {}
pgConn::~pgConn() = default;

base::Result<std::unique_ptr<pgConn>> pgConn::connect(const base::Context& ctx,
                                                       const std::string& dsn) {
  auto s = std::make_unique<state>();
  s->conn = PQconnectStart(dsn.c_str());
  if (!s->conn) return base::fail("out of memory for a database connection");
  if (PQstatus(s->conn) == CONNECTION_BAD) return std::unexpected(connError(s->conn, "cannot connect"));
  PostgresPollingStatusType polled = PGRES_POLLING_WRITING;
  for (;;) {
    if (polled == PGRES_POLLING_OK) break;
    if (polled == PGRES_POLLING_FAILED) return std::unexpected(connError(s->conn, "cannot connect"));
    // libpq has a connection to the next address it tries, made at once or
    // after a wait, and sends its first message (an encryption request or the
    // sign-in: user, database, later the password) on the next poll. On this
    // computer that goes only to a server of the person, root or a system
    // account, never to another user's program that took the port; a
    // connection whose ends cannot be read goes nowhere. A Unix socket passes
    // (its folder's rights guard it).
    if (PQstatus(s->conn) == CONNECTION_MADE) {
      if (auto allowed = base::checkDialedSocket(PQsocket(s->conn)); !allowed) {
        return std::unexpected(allowed.error());
      }
    }
    short events = polled == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    if (auto ready = waitSocket(ctx, PQsocket(s->conn), events); !ready) return std::unexpected(ready.error());
    polled = PQconnectPoll(s->conn);
  }
  if (PQsetnonblocking(s->conn, 1) != 0) return std::unexpected(connError(s->conn, "cannot connect"));
  return std::unique_ptr<pgConn>(new pgConn(std::move(s)));
}

base::Result<std::vector<pgRow>> pgConn::query(const base::Context& ctx, std::string_view sql,
                                               const std::vector<pgValue>& args) {
  const pgStatement one{sql, args};
  return run(ctx, {&one, 1});
}

base::Status pgConn::transaction(const base::Context& ctx, std::span<const pgStatement> statements) {
  std::vector<pgStatement> all;
  all.reserve(statements.size() + 2);
  all.push_back({"BEGIN", {}});
  all.insert(all.end(), statements.begin(), statements.end());
  all.push_back({"COMMIT", {}});
  auto done = run(ctx, all);
  if (done) return {};
  if (!s_->broken) (void)exec(*base::background(), "ROLLBACK");
  return std::unexpected(done.error());
}

base::Result<std::vector<pgRow>> pgConn::run(const base::Context& ctx, std::span<const pgStatement> statements) {
  if (auto err = ctx.err()) return std::unexpected(*err);
  if (s_->broken || PQstatus(s_->conn) != CONNECTION_OK) return base::fail("conn closed");
  // More than one statement go out together in pipeline mode and cost one
  // round trip; after a failure the server skips the rest up to the sync.
  const bool pipeline = statements.size() > 1;
  if (pipeline && !PQenterPipelineMode(s_->conn)) {
    return std::unexpected(connError(s_->conn, "cannot send the statements"));
  }
  for (const pgStatement& st : statements) {
    std::vector<const char*> values;
    values.reserve(st.args.size());
    for (const pgValue& a : st.args) values.push_back(a ? a->c_str() : nullptr);
    const std::string text(st.sql);
    if (!PQsendQueryParams(s_->conn, text.c_str(), static_cast<int>(values.size()), nullptr,
                           values.data(), nullptr, nullptr, 0)) {
      s_->broken = true;
      return std::unexpected(connError(s_->conn, "cannot send the statement"));
    }
  }
  if (pipeline && !PQpipelineSync(s_->conn)) {
    s_->broken = true;
    return std::unexpected(connError(s_->conn, "cannot send the statements"));
  }
  auto abandon = [&](base::Error err) -> base::Result<std::vector<pgRow>> {
    // A statement left running would block every later one: ask the server to
    // stop it and give the connection up.
    if (PGcancel* cancel = PQgetCancel(s_->conn)) {
      char buf[256];
      PQcancel(cancel, buf, sizeof buf);
      PQfreeCancel(cancel);
    }
    s_->broken = true;
    return std::unexpected(std::move(err));
  };
  for (;;) {
    int flushed = PQflush(s_->conn);
    if (flushed == 0) break;
    if (flushed < 0) {
      s_->broken = true;
      return std::unexpected(connError(s_->conn, "cannot send the statement"));
    }
    if (auto ready = waitSocket(ctx, PQsocket(s_->conn), POLLIN | POLLOUT); !ready) return abandon(ready.error());
    if (!PQconsumeInput(s_->conn)) {
      s_->broken = true;
      return std::unexpected(connError(s_->conn, "connection lost"));
    }
  }
  std::optional<base::Error> failure;
  std::vector<pgRow> rows;
  // Each statement's results end with a null; a pipeline then ends with its
  // sync result.
  size_t ended = 0;
  for (;;) {
    while (PQisBusy(s_->conn)) {
      if (auto ready = waitSocket(ctx, PQsocket(s_->conn), POLLIN); !ready) return abandon(ready.error());
      if (!PQconsumeInput(s_->conn)) {
        s_->broken = true;
        return std::unexpected(connError(s_->conn, "connection lost"));
      }
    }
    PGresult* res = PQgetResult(s_->conn);
    if (!res) {
      if (!pipeline || PQstatus(s_->conn) != CONNECTION_OK || ++ended > statements.size()) break;
      continue;
    }
    const ExecStatusType status = PQresultStatus(res);
    switch (status) {
      case PGRES_TUPLES_OK: {
        const int n = PQntuples(res), cols = PQnfields(res);
        rows.clear();
        rows.reserve(static_cast<size_t>(n));
        for (int r = 0; r < n; ++r) {
          pgRow row;
          row.reserve(static_cast<size_t>(cols));
          for (int c = 0; c < cols; ++c) {
            if (PQgetisnull(res, r, c)) {
              row.emplace_back();
            } else {
              row.emplace_back(std::string(PQgetvalue(res, r, c), static_cast<size_t>(PQgetlength(res, r, c))));
            }
          }
          rows.push_back(std::move(row));
        }
        break;
      }
      case PGRES_COMMAND_OK:
      case PGRES_EMPTY_QUERY:
      case PGRES_PIPELINE_SYNC:
      case PGRES_PIPELINE_ABORTED:
        break;
      default:
        if (!failure) failure = resultError(res);
        break;
    }
    PQclear(res);
    if (status == PGRES_PIPELINE_SYNC) break;
  }
  if (pipeline && PQstatus(s_->conn) == CONNECTION_OK && !PQexitPipelineMode(s_->conn)) s_->broken = true;
  if (PQstatus(s_->conn) != CONNECTION_OK) s_->broken = true;
  if (failure) return std::unexpected(*failure);
  if (pipeline && ended != statements.size()) return base::fail("connection lost");
  return rows;
}

base::Status pgConn::exec(const base::Context& ctx, std::string_view sql, const std::vector<pgValue>& args) {
  auto rows = query(ctx, sql, args);
  if (!rows) return std::unexpected(rows.error());
  return {};
}

base::Result<pgValue> pgConn::queryValue(const base::Context& ctx, std::string_view sql,
                                         const std::vector<pgValue>& args) {
  auto rows = query(ctx, sql, args);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty() || rows->front().empty()) return std::unexpected(kPgNoRows);
  return rows->front().front();
}

base::Status pgConn::waitNotification(const base::Context& ctx) {
  for (;;) {
    if (s_->broken || PQstatus(s_->conn) != CONNECTION_OK) return base::fail("conn closed");
    if (PGnotify* note = PQnotifies(s_->conn)) {
      PQfreemem(note);
      return {};
    }
    if (auto ready = waitSocket(ctx, PQsocket(s_->conn), POLLIN); !ready) return ready;
    if (!PQconsumeInput(s_->conn)) {
      s_->broken = true;
      return std::unexpected(connError(s_->conn, "connection lost"));
    }
  }
}

int pgConn::backendPID() const { return PQbackendPID(s_->conn); }

}  // namespace rizodiv::localrt
