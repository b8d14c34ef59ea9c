// A small libpq client for the sync: one connection, statements with
// positional text arguments, LISTEN waits, all driven through libpq's
// asynchronous calls so that a context ending stops any wait at once.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace rizodiv::localrt {

// NULL is nothing; every other value is its text form.
using pgValue = std::optional<std::string>;
using pgRow = std::vector<pgValue>;

// The error a query that must answer one row gives when it answers none.
inline const base::Error& kPgNoRows = *new base::Error(base::Error::sentinel("no rows in result set"));

// One statement with its arguments as $1, $2, ...
struct pgStatement {
  std::string_view sql;
  std::span<const pgValue> args;
};

class pgConn {
 public:
  ~pgConn();
  pgConn(const pgConn&) = delete;
  pgConn& operator=(const pgConn&) = delete;

  // Connects with a libpq connection string; gives up when `ctx` ends.
  static base::Result<std::unique_ptr<pgConn>> connect(const base::Context& ctx,
                                                       const std::string& dsn);

  // Runs one statement with its arguments as $1, $2, ... (never spliced into
  // the text) and answers its rows. A context that ends cancels the statement
  // and leaves the connection unusable.
  base::Result<std::vector<pgRow>> query(const base::Context& ctx, std::string_view sql,
                                         const std::vector<pgValue>& args = {});
  base::Status exec(const base::Context& ctx, std::string_view sql,
                    const std::vector<pgValue>& args = {});
  // Runs `statements` between BEGIN and COMMIT, all sent at once so the
  // transaction costs one round trip; the first failure rolls back and is
  // returned.
  base::Status transaction(const base::Context& ctx, std::span<const pgStatement> statements);
  // The first column of the only row; kPgNoRows without a row.
  base::Result<pgValue> queryValue(const base::Context& ctx, std::string_view sql,
                                   const std::vector<pgValue>& args = {});

  // Waits for the next notification on a channel this connection listens to;
  // fails when `ctx` ends or the connection breaks.
  base::Status waitNotification(const base::Context& ctx);

  // The backend's process id, for tests that end it from outside.
  int backendPID() const;

 private:
  struct state;
  explicit pgConn(std::unique_ptr<state> s);
  // Sends `statements` and reads every answer: the rows of the last one, or
  // the first failure.
  base::Result<std::vector<pgRow>> run(const base::Context& ctx, std::span<const pgStatement> statements);
  std::unique_ptr<state> s_;
};

// Runs `step` inside BEGIN ... COMMIT on `conn`; any failure rolls back and is
// returned.
template <class Step>
base::Status pgTransaction(pgConn& conn, const base::Context& ctx, Step&& step) {
  if (auto begun = conn.exec(ctx, "BEGIN"); !begun) return begun;
  base::Status done = step();
  if (done) done = conn.exec(ctx, "COMMIT");
  if (!done) (void)conn.exec(*base::background(), "ROLLBACK");
  return done;
}

}  // namespace rizodiv::localrt
