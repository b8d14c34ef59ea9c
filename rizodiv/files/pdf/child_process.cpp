// The PDF child's own side: what runs in the process the parent starts, in the
// small PDF executable or in the program's child mode. It uses the reader and
// the C and C++ libraries and nothing of the program's other services, so the
// small executable can be linked statically and start at once.
#include <malloc.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <optional>
#include <thread>

#include "platform/confine.h"
#include "rizodiv/files/pdf/child.h"
#include "rizodiv/files/pdf/extract.h"

namespace rizodiv::files::pdf {
namespace {

constexpr auto kWatchdogLimit = std::chrono::seconds(15);
constexpr auto kWatchdogTick = std::chrono::milliseconds(5);
constexpr size_t kHeapLimit = 268435456;
constexpr size_t kStackLimit = 33554432;
constexpr size_t kReadChunk = 64 * 1024;

std::optional<int64_t> positiveDecimal(const std::string& s) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 1) return std::nullopt;
  return v;
}

size_t heapInUse() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

// Everything `fd` holds from where it stands, or nothing when a read fails or
// the input passes `maxBytes`. Sized from the file's size when it has one, so
// a document is copied once; one byte past the limit is enough to know.
std::optional<std::string> readInput(int fd, size_t maxBytes) {
  const size_t limit = maxBytes + 1;
  struct stat st {};
  size_t expect = kReadChunk;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    expect = static_cast<size_t>(st.st_size) + 1;
  }
  std::string out(std::min(expect, limit), '\0');
  size_t got = 0;
  while (got < limit) {
    if (got == out.size()) out.resize(std::min(limit, std::max(got + kReadChunk, got * 2)));
    ssize_t n = ::read(fd, out.data() + got, std::min(out.size() - got, kReadChunk));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > maxBytes) return std::nullopt;
  out.resize(got);
  return out;
}

bool writeWhole(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

int runDocExtractPDFChild(int inFd, int outFd, const std::string& maxCharsText,
                          const std::string& pageLimitText) {
  auto maxChars = positiveDecimal(maxCharsText);
  auto pageLimit = positiveDecimal(pageLimitText);
  if (!maxChars || !pageLimit) return 2;

  struct rlimit rl;
  if (getrlimit(RLIMIT_STACK, &rl) == 0) {
    rl.rlim_cur = std::min<rlim_t>(rl.rlim_max, kStackLimit);
    setrlimit(RLIMIT_STACK, &rl);
  }
  // Freed memory goes back to the system promptly, so the heap figure the
  // watchdog reads stays close to what is live.
  mallopt(M_TRIM_THRESHOLD, 1 << 20);
  mallopt(M_MMAP_THRESHOLD, 1 << 20);

  // It holds its input and its output: a fault in the reader reaches nothing else.
  if (!platform::confineToHeldDescriptors()) return 3;

  std::thread([] {
    auto start = std::chrono::steady_clock::now();
    for (;;) {
      std::this_thread::sleep_for(kWatchdogTick);
      if (heapInUse() > kHeapLimit) _exit(75);
      if (std::chrono::steady_clock::now() - start > kWatchdogLimit) _exit(76);
    }
  }).detach();

  auto read = readInput(inFd, static_cast<size_t>(kPdfInputLimit));
  if (!read) return 3;

  // The extraction runs on a thread of its own with a stack sized for the
  // reader's deepest nesting. The document moves to the reader.
  struct Job {
    std::string input;
    int64_t maxChars, pageLimit;
    ChildReply reply;
  } job{std::move(*read), *maxChars, *pageLimit, {}};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackLimit);
  pthread_t th;
  auto body = [](void* p) -> void* {
    auto* j = static_cast<Job*>(p);
    j->reply = pdfChildExtractTaking(std::move(j->input), j->maxChars, j->pageLimit);
    return nullptr;
  };
  if (pthread_create(&th, &attr, body, &job) != 0) {
    job.reply = pdfChildExtractTaking(std::move(job.input), *maxChars, *pageLimit);
  } else {
    pthread_join(th, nullptr);
  }
  pthread_attr_destroy(&attr);

  return writeWhole(outFd, encodeChildReply(job.reply)) ? 0 : 4;
}

}  // namespace rizodiv::files::pdf
