// Private D-Bus session buses for tests, and fake services on them built with
// python3-dbusmock. A bus started here has no service activation: nothing is
// started on it except what the test starts, so a test never reaches the
// desktop's own notification server, keyring or anything else.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/process.h"

typedef struct _GDBusConnection GDBusConnection;
typedef struct _GVariant GVariant;

namespace testing_peers {

// A connection of the test's own to a test bus, closed when it goes.
class BusConnection {
 public:
  static base::Result<BusConnection> open(const std::string& address);
  BusConnection(BusConnection&& other) noexcept : c_(std::exchange(other.c_, nullptr)) {}
  BusConnection& operator=(BusConnection&&) = delete;
  ~BusConnection();

  // Calls a method (a floating `params` is consumed) and answers its reply,
  // which the caller unrefs; `replyType` checks the reply's type when given.
  base::Result<GVariant*> call(const char* dest, const char* path, const char* iface,
                               const char* method, GVariant* params, const char* replyType);

 private:
  explicit BusConnection(GDBusConnection* c) : c_(c) {}
  GDBusConnection* c_;
};

// A dbus-daemon listening in `dir` + "/run", configured by `dir` + "/bus.conf"
// (both made here; `dir` must exist). The daemon is killed when this is
// destroyed.
struct PrivateBus {
  base::Process daemon;
  std::string address;
};
base::Result<PrivateBus> startPrivateBus(const std::string& dir);

// Starts `/usr/bin/python3 -m dbusmock --session -t <templateName>` on the bus at
// `address`, with template parameters as JSON when given, and waits until
// `busName` has an owner. The service ends with the process answered.
base::Result<base::Process> startMockService(
    const std::string& address, const std::string& templateName, const std::string& busName,
    const std::optional<std::string>& parametersJson = std::nullopt);

// One method call a dbusmock object recorded. Each argument is its text when it
// is a string, else GVariant's printed form without type annotations ("5000",
// "[]").
struct MockCall {
  std::vector<std::string> args;
};

// A bus of its own for one test, in a temporary folder removed at the end, with
// the fake services the test starts on it.
class DbusSession {
  struct Key {
    explicit Key() = default;
  };

 public:
  static base::Result<std::unique_ptr<DbusSession>> start();
  explicit DbusSession(Key) {}
  // Stops the fake services, then the bus.
  ~DbusSession();
  DbusSession(const DbusSession&) = delete;
  DbusSession& operator=(const DbusSession&) = delete;

  const std::string& address() const { return bus_->address; }

  // startMockService on this bus.
  base::Status startMockTemplate(const std::string& templateName, const std::string& busName,
                                 const std::optional<std::string>& parametersJson = std::nullopt);

  // Has the dbusmock object at `path` of `busName` emit the signal `interface`.`name`
  // with `signature`, its arguments given as GVariant text of an array of variants
  // ("[<uint32 1>, <'default'>]").
  base::Status emitMockSignal(const std::string& busName, const std::string& path,
                              const std::string& interface, const std::string& name,
                              const std::string& signature, const std::string& argsText);

  // Stops every fake service started so far (their names vanish from the bus).
  void stopMocks() { mocks_.clear(); }

  // The calls of `method` recorded by the dbusmock object at `path` of `busName`.
  base::Result<std::vector<MockCall>> mockCalls(const std::string& busName, const std::string& path,
                                                const std::string& method);

 private:
  std::string dir_;
  std::optional<PrivateBus> bus_;
  std::vector<base::Process> mocks_;
};

}  // namespace testing_peers
