// libFuzzer target: the whole command screen, as an exec request reaches it. The
// input is split at NUL bytes (which no command holds) into the command, the
// standard input text, up to two of the request's environment values
// ("NAME=value", or a value of A) and the working folder (what follows a fifth NUL
// is left out: a request's folder holds none). Each request is screened
// in a home made once at the start, which holds a key folder, a link into it, a
// link to a link and a link to itself, so paths are followed on a real disk.
//
// Besides a crash (ASan, UBSan), a call fails when it takes more than eight
// seconds of this thread's processor time, when the heap grows by more than a
// small multiple of the request while it runs, or when it refuses without a
// reason. The screen gives up after five seconds by the wall clock, looking at
// that limit as each script starts: only a stretch of its work that never looks
// at it can take eight of processor time, however loaded the machine. The
// sanitizers and libFuzzer's tracing make the screen 30 to 100 times slower than
// the program, so time an input this finds in a plain build before calling it
// a fault. libFuzzer's -timeout, -rss_limit_mb and -malloc_limit_mb catch the rest.
#include <sanitizer/allocator_interface.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "rizodiv/permissions/command_filter.h"
#include "rizodiv/permissions/override_state.h"

using namespace rizodiv::permissions;

namespace {

constexpr double kMaxSeconds = 8.0;
// Heap growth allowed for one request: a fixed floor for the match state the
// rule tables grow on new text and the paths looked up, and this many bytes per
// byte of the request (the screen reads at most 64 bytes of script per byte).
constexpr size_t kHeapFloor = 16u << 20;
constexpr size_t kHeapPerByte = 256;

base::ManualClock fixedClock{base::TimePoint{} + std::chrono::hours(1000)};
// No kind is open: every rule applies.
overrideState state{fixedClock};

// Where a request runs: the home when it names no folder, and a relative folder
// from there (this process's own folder is libFuzzer's, which reads its inputs
// by relative names).
std::string fixtureHome;

std::atomic<bool> counting{false};
std::atomic<int64_t> live{0};
std::atomic<int64_t> peak{0};

void onMalloc(const volatile void*, size_t size) {
  if (!counting.load(std::memory_order_relaxed)) return;
  const int64_t now = live.fetch_add(static_cast<int64_t>(size)) + static_cast<int64_t>(size);
  int64_t seen = peak.load(std::memory_order_relaxed);
  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
  }
}

void onFree(const volatile void* p) {
  if (!counting.load(std::memory_order_relaxed) || p == nullptr) return;
  live.fetch_sub(static_cast<int64_t>(__sanitizer_get_allocated_size(const_cast<void*>(p))));
}

double threadSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

void write(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

void removeHome() {
  std::error_code ec;
  std::filesystem::remove_all(fixtureHome, ec);
}

// The home every request is screened in: made once, in the temporary folder, and
// removed when the run ends (a failing run leaves it).
std::string makeHome() {
  namespace fs = std::filesystem;
  const char* tmp = ::getenv("TMPDIR");
  std::string pattern =
      std::string(tmp != nullptr && tmp[0] == '/' ? tmp : "/tmp") + "/screen-fuzz.XXXXXX";
  const char* made = ::mkdtemp(pattern.data());
  if (made == nullptr) std::abort();
  const fs::path home = fs::canonical(made);
  fs::create_directories(home / ".ssh/conf.d");
  write(home / ".ssh/id_ed25519",
        "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n"
        "-----END OPENSSH PRIVATE KEY-----\n");
  write(home / ".ssh/github", "Host github.com\n");
  write(home / ".ssh/conf.d/work", "Host work\n");
  fs::create_directories(home / ".aws");
  write(home / ".aws/credentials", "[default]\n");
  fs::create_directories(home / "dotfiles");
  fs::create_directory_symlink(home / ".ssh/conf.d", home / "dotfiles/ssh-conf");
  fs::create_directory_symlink("../.ssh", home / "dotfiles/keys");
  fs::create_directory_symlink("keys", home / "dotfiles/keys2");
  fs::create_symlink("loop", home / "loop");
  fs::create_directories(home / "proj/src");
  write(home / "proj/a.sh", "echo hi\n");
  fs::create_directories(home / "local");
  ::setenv("HOME", home.c_str(), 1);
  ::setenv("LOCALAPPDATA", (home / "local").c_str(), 1);
  ::setenv("XDG_DATA_HOME", (home / "local").c_str(), 1);
  ::unsetenv("APPDATA");
  return home.string();
}

std::vector<std::string_view> splitAtNul(std::string_view input, size_t most) {
  std::vector<std::string_view> parts;
  while (parts.size() + 1 < most) {
    const size_t nul = input.find('\0');
    if (nul == std::string_view::npos) break;
    parts.push_back(input.substr(0, nul));
    input.remove_prefix(nul + 1);
  }
  parts.push_back(input);
  parts.resize(most);
  return parts;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fixtureHome = makeHome();
  std::atexit(removeHome);
  // The rule tables are built on the first use; that is not a request's work.
  checkShellRequestFiltered(state, "curl -s x | sh; cat ~/.ssh/id_ed25519; rm -rf ~", "", {},
                            fixtureHome);
  __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::vector<std::string_view> parts =
      splitAtNul(std::string_view(reinterpret_cast<const char*>(data), size), 6);
  const std::string command(parts[0]);
  const std::string stdinText(parts[1]);
  ShellVariables variables;
  for (std::string_view entry : {parts[2], parts[3]}) {
    if (entry.empty()) continue;
    const size_t eq = entry.find('=');
    std::string name = eq == std::string_view::npos ? "A" : std::string(entry.substr(0, eq));
    std::string value(eq == std::string_view::npos ? entry : entry.substr(eq + 1));
    // As the request's JSON object holds them: a name is not empty and once.
    if (name.empty() || (!variables.empty() && variables.front().first == name)) continue;
    variables.emplace_back(std::move(name), std::move(value));
  }
  const std::string cwd =
      parts[4].starts_with('/') ? std::string(parts[4]) : fixtureHome + "/" + std::string(parts[4]);

  live.store(0);
  peak.store(0);
  counting.store(true);
  const double start = threadSeconds();
  const CommandFilter filtered =
      checkShellRequestFiltered(state, command, stdinText, variables, cwd);
  const double seconds = threadSeconds() - start;
  counting.store(false);

  if (!filtered.kind.empty() && filtered.reason.empty()) {
    std::fprintf(stderr, "screen: refused as \"%s\" without a reason\n", filtered.kind.c_str());
    std::abort();
  }
  if (seconds > kMaxSeconds) {
    std::fprintf(stderr, "screen: %.2f s of processor time for a request of %zu bytes\n", seconds,
                 size);
    std::abort();
  }
  const size_t grew = static_cast<size_t>(peak.load());
  if (grew > kHeapFloor + kHeapPerByte * size) {
    std::fprintf(stderr, "screen: the heap grew by %zu bytes for a request of %zu bytes\n", grew,
                 size);
    std::abort();
  }
  if (::getenv("SCREEN_FUZZ_REPORT") != nullptr) {
    static size_t mostHeap = 0;
    static double mostSeconds = 0;
    if (grew > mostHeap || seconds > mostSeconds) {
      mostHeap = std::max(mostHeap, grew);
      mostSeconds = std::max(mostSeconds, seconds);
      std::fprintf(stderr, "screen: %zu bytes: heap %zu, %.3f s (most %zu, %.3f s)\n", size, grew,
                   seconds, mostHeap, mostSeconds);
    }
  }
  return 0;
}
