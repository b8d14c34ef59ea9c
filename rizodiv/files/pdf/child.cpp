#include "rizodiv/files/pdf/child.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "base/process.h"
#include "platform/executable.h"
#include "rizodiv/files/child_modes.h"
#include "rizodiv/files/pdf/extract.h"

namespace rizodiv::files::pdf {
namespace {

constexpr char kNoExecutableMsg[] = "PDF text is read by the server, not on this computer.";
constexpr char kTimeoutMsg[] = "The PDF took too long to read on this computer.";
constexpr char kTooMuchTextMsg[] = "The PDF produced more text than the computer will hold.";
constexpr char kTooComplexMsg[] = "The PDF is too complex to read on this computer.";

constexpr auto kChildDeadline = std::chrono::seconds(15);
constexpr auto kKillGrace = std::chrono::seconds(2);

struct ChildRun {
  bool started = false;
  bool timedOut = false;  // the deadline passed or the command ended while it ran
  bool over = false;      // the output passed its cap
  std::string out;
  std::optional<base::ExitStatus> status;
};

// Runs the child to its end: the open PDF `pdfFd` handed over as its
// descriptor 3, output kept up to `cap` bytes. The child is killed with its
// group when `deadline` passes or `ctx` ends; its output is then read for at
// most the grace period more.
ChildRun runChild(const base::Context& ctx, base::SpawnOptions opts, int pdfFd, size_t cap,
                  std::chrono::steady_clock::time_point deadline) {
  ChildRun run;
  opts.stdinMode = base::StdioMode::kNull;
  opts.stdoutMode = base::StdioMode::kPipe;
  opts.stderrMode = base::StdioMode::kNull;
  opts.newProcessGroup = true;
  opts.extraFds = {pdfFd};
  auto proc = base::Process::spawn(opts);
  if (!proc) return run;
  run.started = true;
  int out = proc->stdoutFd().get();
  std::optional<std::chrono::steady_clock::time_point> graceEnd;
  char buf[65536];
  for (;;) {
    auto now = std::chrono::steady_clock::now();
    if (!run.timedOut && (ctx.done() || now >= deadline)) {
      run.timedOut = true;
      (void)proc->killGroup();
      graceEnd = now + kKillGrace;
    }
    if (graceEnd && now >= *graceEnd) break;
    struct pollfd pfd {
      out, POLLIN, 0
    };
    int rc = ::poll(&pfd, 1, 20);
    if (rc < 0 && errno != EINTR) break;
    if (rc <= 0) continue;
    ssize_t n = ::read(out, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      break;
    }
    if (n == 0) break;
    if (run.out.size() + static_cast<size_t>(n) > cap) {
      run.over = true;  // this write is refused whole; later ones may still fit
    } else {
      run.out.append(buf, static_cast<size_t>(n));
    }
  }
  auto st = proc->waitFor(std::chrono::duration_cast<std::chrono::milliseconds>(kKillGrace));
  if (!st) {
    (void)proc->killGroup();
    st = proc->wait();
  }
  run.status = st;
  return run;
}

}  // namespace

DocResult<pdfTextResult> pdfTextWith(const base::Context& ctx, int pdfFd, int64_t maxChars,
                                     const std::string& executable) {
  using Steady = std::chrono::steady_clock;
  // The command's own deadline, on whichever clock it was set, counts through
  // ctx.done(); the child's 15 seconds are measured here.
  auto deadline = Steady::now() + kChildDeadline;
  if (ctx.done()) return std::unexpected(docExtractError{"timeout", kTimeoutMsg});

  base::SpawnOptions opts;
  opts.argv = {executable, kPdfChildFlag, std::to_string(maxChars), std::to_string(kPdfPageLimit)};
  opts.env = std::vector<std::string>{};
  std::error_code ec;
  opts.workingDir = std::filesystem::temp_directory_path(ec).string();
  if (ec) opts.workingDir = "/tmp";
  size_t cap = static_cast<size_t>(std::min<int64_t>(maxChars, INT64_MAX / 8) * 6 + 65536);
  ChildRun run = runChild(ctx, opts, pdfFd, cap, deadline);

  if (run.timedOut || ctx.done() || Steady::now() >= deadline) {
    return std::unexpected(docExtractError{"timeout", kTimeoutMsg});
  }
  if (!run.started) return std::unexpected(docExtractError{"unreadable", kUnreadableMsg});
  if (run.over) return std::unexpected(docExtractError{"unreadable", kTooMuchTextMsg});

  ChildReply reply;
  bool decoded = false;
  try {
    auto j = nlohmann::json::parse(run.out);
    if (j.is_object()) {
      if (j.contains("text")) reply.text = j.at("text").get<std::string>();
      if (j.contains("truncated")) reply.truncated = j.at("truncated").get<bool>();
      if (j.contains("pages")) reply.pages = j.at("pages").get<int64_t>();
      if (j.contains("code")) reply.code = j.at("code").get<std::string>();
      if (j.contains("msg")) reply.msg = j.at("msg").get<std::string>();
      decoded = true;
    }
  } catch (const std::exception&) {
    decoded = false;
  }
  if (!decoded) {
    int code = run.status && run.status->exited ? run.status->code : -1;
    if (code == 75 || code == 76) {
      return std::unexpected(docExtractError{"too_large", kTooComplexMsg});
    }
    return std::unexpected(docExtractError{"unreadable", kUnreadableMsg});
  }
  if (!reply.code.empty()) return std::unexpected(docExtractError{reply.code, reply.msg});
  return pdfTextResult{std::move(reply.text), reply.truncated};
}

DocResult<pdfTextResult> pdfText(const base::Context& ctx, int pdfFd, int64_t maxChars) {
  auto exe = platform::executablePath();
  if (!exe || exe->empty()) {
    return std::unexpected(docExtractError{"unsupported_type", kNoExecutableMsg});
  }
  return pdfTextWith(ctx, pdfFd, maxChars, pdfChildExecutable(*exe));
}

std::string pdfChildExecutable(const std::string& program) {
  return executableBeside(program, kPdfChildExecutable);
}

}  // namespace rizodiv::files::pdf
