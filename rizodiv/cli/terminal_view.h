// Terminal views of connected chats: a second Codex client of a session run on
// a pseudo-terminal of the size the chat shows, its output kept in a bounded
// ring of numbered chunks that the chat reads by cursor, and the chat's typing
// written into it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/process.h"
#include "platform/pty.h"

namespace rizodiv::cli {

// The refusal for a terminal that has closed.
inline constexpr char kTerminalClosed[] =
    "terminal_closed: that Codex terminal is no longer open; run Find sessions again";

class Manager;

inline constexpr int kTerminalMinCols = 20, kTerminalMaxCols = 300;
inline constexpr int kTerminalMinRows = 5, kTerminalMaxRows = 150;
inline constexpr size_t kTerminalRingBytes = size_t{1} << 20;
inline constexpr size_t kTerminalReadBytes = 16384;
inline constexpr size_t kTerminalPageBytes = 65535;
inline constexpr size_t kTerminalInputBytes = 8192;
inline constexpr size_t kTerminalInputBase64 = 12000;
inline constexpr std::chrono::seconds kTerminalIdle{30};
inline constexpr std::chrono::seconds kTerminalIdleCheck{10};

// One answer of a view: output after the reader's cursor.
struct TerminalViewPage {
  std::string ViewID;
  std::string Data;  // raw bytes; standard base64 in JSON
  uint64_t Next = 0;
  bool Closed = false;
  bool Truncated = false;
};
nlohmann::json toJson(const TerminalViewPage& p);

// "invalid terminal dimensions" outside 20-300 columns and 5-150 rows.
base::Status checkTerminalSize(int cols, int rows);

// One open terminal: the program on its pseudo-terminal, the reader that fills
// the ring, the waiter that closes the view when the program ends, and the
// idle watchdog.
class terminalView : public std::enable_shared_from_this<terminalView> {
 public:
  // Takes over a started program and starts the three tasks. The view closes
  // when `sessionCtx` ends.
  static std::shared_ptr<terminalView> start(std::string id, platform::PtyProcess program,
                                             int cols, int rows, base::Clock& clock,
                                             const base::ContextPtr& sessionCtx);
  ~terminalView();
  terminalView(const terminalView&) = delete;
  terminalView& operator=(const terminalView&) = delete;

  const std::string& id() const { return id_; }
  // Output after `after`, resizing the terminal to `cols` by `rows` first.
  base::Result<TerminalViewPage> read(uint64_t after, int cols, int rows);
  // Types `input` into the terminal.
  base::Status write(const std::string& input);
  // Ends the program and the terminal; the output held stays readable.
  void close();
  bool closed() const;

 private:
  terminalView(std::string id, platform::PtyProcess program, int cols, int rows,
               base::Clock& clock, const base::ContextPtr& sessionCtx);
  void readLoop();
  void waitLoop();
  void watchLoop();

  const std::string id_;
  base::Clock& clock_;
  base::Process process_;
  base::UniqueFd terminal_;     // our side; closed by the reader when it ends
  std::mutex fdMu_;             // guards terminal_ against that close
  base::UniqueFd wakeRead_, wakeWrite_;  // tells the reader to stop
  base::CancelableContext viewCtx_;      // ends with the session or at close

  mutable std::mutex mu_;  // guards everything below
  std::deque<std::pair<uint64_t, std::string>> chunks_;
  uint64_t seq_ = 0;
  size_t bytes_ = 0;
  bool closed_ = false;
  bool readerDone_ = false;
  std::condition_variable readerEnded_;
  base::TimePoint lastRead_;
  int cols_, rows_;

  std::once_flag once_;
  std::thread reader_, waiter_, watchdog_;
};

// The terminal views of one manager's sessions, at most one per session.
class TerminalViews {
 public:
  // Starts a view's program on a pseudo-terminal; tests may hand in another.
  using Starter = std::function<base::Result<platform::PtyProcess>(const base::SpawnOptions&,
                                                                   int cols, int rows)>;

  explicit TerminalViews(Manager& manager, base::Clock& clock = base::Clock::real(),
                         Starter starter = platform::startOnPty);
  ~TerminalViews();
  TerminalViews(const TerminalViews&) = delete;
  TerminalViews& operator=(const TerminalViews&) = delete;

  base::Result<TerminalViewPage> Open(const base::ContextPtr& ctx, const std::string& sessionID,
                                      const std::string& owner, uint64_t generation, int cols,
                                      const std::string& connectionID,
                                      const std::string& connectionGeneration, int rows);
  base::Result<TerminalViewPage> Read(const base::ContextPtr& ctx, const std::string& sessionID,
                                      const std::string& owner, uint64_t generation,
                                      uint64_t after, const std::string& viewID, int cols,
                                      int rows);
  base::Status Write(const base::ContextPtr& ctx, const std::string& sessionID,
                     const std::string& owner, uint64_t generation, const std::string& viewID,
                     const std::string& input);
  base::Status Close(const base::ContextPtr& ctx, const std::string& sessionID,
                     const std::string& owner, uint64_t generation, const std::string& viewID);

 private:
  struct slot {
    std::mutex viewMu;  // held for a whole open, so opens of one session never overlap
    std::shared_ptr<terminalView> view;
  };
  std::shared_ptr<slot> slotFor(const std::string& sessionID);
  base::Result<std::shared_ptr<terminalView>> viewFor(const base::ContextPtr& ctx,
                                                      const std::string& sessionID,
                                                      const std::string& owner,
                                                      uint64_t generation,
                                                      const std::string& viewID);

  Manager& manager_;
  base::Clock& clock_;
  Starter starter_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<slot>> slots_;
};

}  // namespace rizodiv::cli
