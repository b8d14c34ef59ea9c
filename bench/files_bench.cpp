// Two costs of the files subsystem next to what the system does without our
// checks: running `true` through the shell supervisor (the small supervisor
// executable beside the program, with its cgroup leaf when the machine offers
// one, and without; and the program's own executable in its supervisor mode)
// against a direct posix_spawn of `sh -c true` (200 runs each, p50/p99, and the
// overhead over the direct spawn), the planned, verified delete of a
// 100,000-entry tree against `rm -rf` (rounds in turns, each round's first
// alternating), and write_file of 64 bytes through the file commands with a
// developer's home of 3,000 folders and a dotfile manager's home of 20,000
// links against a bare home, and read_file of texts of 4 KiB, 1 MiB and 10 MiB,
// of 1 MiB of base64 lines and of 1 MiB of binary, and doc_extract of a 1 MiB
// text (what each returns is judged for private keys) against reading the same
// file with read(2).
// Run by hand through scripts/bench.sh.
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/testing/temp_dir.h"
#include "platform/cgroup.h"
#include "rizodiv/app.h"
#include "rizodiv/entry.h"
#include "rizodiv/file_commands.h"
#include "rizodiv/files/child_modes.h"
#include "rizodiv/files/delete_tree.h"
#include "rizodiv/files/file_services.h"
#include "rizodiv/files/shell_scope.h"
#include "rizodiv/files/shell_supervisor.h"
#include "rizodiv/permissions/write_shield.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRuns = 200;
constexpr int kEntries = 100000;
constexpr int kWrites = 500;
constexpr int kWritesPerRound = 50;
constexpr int kDeleteRounds = 4;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

struct percentiles {
  double p50, p99;
};

percentiles percentilesOf(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return {samples[samples.size() / 2], samples[samples.size() * 99 / 100]};
}

// One row; with `direct`, also the overhead over it.
void report(const char* what, const std::vector<double>& samples,
            const std::vector<double>* direct = nullptr) {
  auto p = percentilesOf(samples);
  fmt::print("{:<44} p50 {:8.3f} ms   p99 {:8.3f} ms", what, p.p50, p.p99);
  if (direct) {
    auto d = percentilesOf(*direct);
    fmt::print("   overhead p50 {:+8.3f} ms   p99 {:+8.3f} ms", p.p50 - d.p50, p.p99 - d.p99);
  }
  fmt::print("\n");
}

std::vector<double> supervisedRuns(const std::vector<std::string>& env) {
  rizodiv::files::shellScope scope;
  std::vector<double> samples;
  for (int i = 0; i < kRuns; ++i) {
    auto start = Clock::now();
    auto reply = scope.run("true", "", "", false, std::chrono::seconds(60), env);
    samples.push_back(ms(Clock::now() - start));
    if (reply.value("returncode", -1) != 0) fmt::print("unexpected reply {}\n", reply.dump());
  }
  return samples;
}

void benchExec() {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) env.emplace_back(*e);
  bool leaves = false;
  {
    auto probe = platform::CgroupLeaf::create("files-bench-probe");
    leaves = probe.has_value();
  }
  std::vector<double> inLeaf, supervised, ownMode, direct;
  // The program as built, with the small supervisor beside it.
  rizodiv::setExecutableOverride(RIZODIV_PROGRAM);
  if (leaves) inLeaf = supervisedRuns(env);
  rizodiv::files::setShellCgroupLeaves(false);
  supervised = supervisedRuns(env);
  // This bench's own executable has no small supervisor beside it: it is started
  // in its supervisor mode, as a program installed without one would be.
  rizodiv::clearExecutableOverrideForTest();
  ownMode = supervisedRuns(env);
  rizodiv::files::setShellCgroupLeaves(true);
  for (int i = 0; i < kRuns; ++i) {
    auto start = Clock::now();
    pid_t pid;
    char* argv[] = {const_cast<char*>("/bin/sh"), const_cast<char*>("-c"),
                    const_cast<char*>("true"), nullptr};
    if (::posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) == 0) {
      ::waitpid(pid, nullptr, 0);
    }
    direct.push_back(ms(Clock::now() - start));
  }
  if (leaves) {
    report("exec `true`, small supervisor + cgroup leaf", inLeaf, &direct);
  } else {
    fmt::print("(no writable cgroup v2 here: the supervisor alone keeps each tree)\n");
  }
  report("exec `true`, small supervisor only", supervised, &direct);
  report("exec `true`, program in supervisor mode", ownMode, &direct);
  report("posix_spawn `sh -c true`", direct);
}

void makeTree(const std::string& root) {
  // The folder itself, 99 sub-folders and files up to 100,000 entries in all.
  std::filesystem::create_directories(root);
  int made = 1;
  for (int d = 0; made < kEntries; ++d) {
    std::string dir = root + "/d" + std::to_string(d);
    std::filesystem::create_directory(dir);
    ++made;
    for (int f = 0; f < 1000 && made < kEntries; ++f, ++made) {
      std::ofstream(dir + "/f" + std::to_string(f));
    }
  }
}

// One planned, verified delete of a fresh tree; its whole time, and its plan's.
struct deleteTimes {
  double whole = 0, plan = 0, user = 0, system = 0;
};

// The processor time this process has used so far, user and system, in ms.
std::pair<double, double> cpuTimes() {
  rusage r{};
  ::getrusage(RUSAGE_SELF, &r);
  auto msOf = [](const timeval& t) { return t.tv_sec * 1e3 + t.tv_usec / 1e3; };
  return {msOf(r.ru_utime), msOf(r.ru_stime)};
}

deleteTimes ourDelete(rizodiv::App& app, const std::string& tree) {
  makeTree(tree);
  deleteTimes t;
  const auto cpu = cpuTimes();
  auto start = Clock::now();
  auto prepared = rizodiv::files::prepareAllowedDelete(app, *base::background(), tree);
  t.plan = ms(Clock::now() - start);
  if (!prepared || !prepared->has_value()) {
    fmt::print("plan failed: {}\n",
               prepared ? "nothing to delete" : rizodiv::files::policyErrorText(prepared.error()));
    return t;
  }
  auto deleted = (*prepared)->remove(*base::background());
  t.whole = ms(Clock::now() - start);
  const auto used = cpuTimes();
  t.user = used.first - cpu.first;
  t.system = used.second - cpu.second;
  if (!deleted) fmt::print("delete failed: {}\n", rizodiv::files::policyErrorText(deleted.error()));
  return t;
}

double rmDelete(const std::string& tree) {
  makeTree(tree);
  auto start = Clock::now();
  const std::string cmd = "rm -rf '" + tree + "'";
  if (int rc = std::system(cmd.c_str()); rc != 0) fmt::print("rm -rf failed: {}\n", rc);
  return ms(Clock::now() - start);
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Rounds in turns, each round's first delete alternating between the two, so
// that neither always meets a colder cache or a busier moment.
void benchDelete(int rounds) {
  base::TempDir tmp;
  ::setenv("HOME", tmp.path().c_str(), 1);
  const std::string shared = tmp.join("shared");
  base::ManualClock clock(base::TimePoint{} + std::chrono::hours(1000));
  auto app = rizodiv::NewApp(clock);
  {
    std::lock_guard lock(app->mu);
    app->folders = {shared};
  }
  std::vector<double> ours, plans, rms, ratios;
  for (int round = 0; round < rounds; ++round) {
    deleteTimes t;
    double rm = 0;
    if (round % 2 == 0) {
      t = ourDelete(*app, shared + "/tree");
      rm = rmDelete(shared + "/tree");
    } else {
      rm = rmDelete(shared + "/tree");
      t = ourDelete(*app, shared + "/tree");
    }
    ours.push_back(t.whole);
    plans.push_back(t.plan);
    rms.push_back(rm);
    ratios.push_back(t.whole / rm);
    fmt::print(
        "round {} ({} first): delete {:8.1f} ms (plan {:6.1f}; cpu user {:6.1f}, system {:6.1f})   "
        "rm -rf {:8.1f} ms   x{:.2f}\n",
        round + 1, round % 2 == 0 ? "ours" : "rm", t.whole, t.plan, t.user, t.system, rm,
        t.whole / rm);
  }
  fmt::print("delete 100,000 entries, median {:10.1f} ms (plan {:.1f})\n", median(ours),
             median(plans));
  fmt::print("rm -rf 100,000 entries, median {:10.1f} ms\n", median(rms));
  fmt::print("delete / rm -rf, median of the rounds' ratios: x{:.2f}\n", median(ratios));
}

// Folders a developer's home holds: a package registry's sources and a
// thousand programs' settings with two folders each, 3,000 in the settings alone.
void makeDeveloperHome(const std::string& home) {
  for (int c = 0; c < 100; ++c) {
    std::filesystem::create_directories(
        fmt::format("{}/.cargo/registry/src/index-1/crate-{}/src", home, c));
  }
  for (int a = 0; a < 1000; ++a) {
    const std::string app = fmt::format("{}/.config/app-{}", home, a);
    std::filesystem::create_directories(app + "/cache");
    std::filesystem::create_directories(app + "/state");
    std::ofstream(app + "/settings.ini") << "x=1\n";
  }
}

constexpr int kHomeLinks = 20000;

// A dotfile manager's home: 20,000 links in one hidden folder, each to a file
// of its own store.
void makeLinkedHome(const std::string& home) {
  std::filesystem::create_directories(home + "/dotstore");
  std::filesystem::create_directories(home + "/.dotlinks");
  for (int i = 0; i < kHomeLinks; ++i) {
    const std::string target = fmt::format("{}/dotstore/f{}", home, i);
    std::ofstream(target) << "x";
    std::filesystem::create_symlink(target, fmt::format("{}/.dotlinks/f{}", home, i));
  }
}

enum class homeKind { bare, developer, linked };

// One home with a shared folder in it, and the program's state for it.
struct writeHome {
  explicit writeHome(homeKind kind) {
    if (kind == homeKind::developer) makeDeveloperHome(dir.path());
    if (kind == homeKind::linked) makeLinkedHome(dir.path());
    ::setenv("HOME", dir.path().c_str(), 1);
    app = rizodiv::NewApp(clock);
    std::filesystem::create_directories(dir.join("shared"));
    std::lock_guard lock(app->mu);
    app->folders = {dir.join("shared")};
  }
  base::TempDir dir;
  base::ManualClock clock{base::TimePoint{} + std::chrono::hours(1000)};
  std::shared_ptr<rizodiv::App> app;
};

// `count` writes into the home's shared folder. The program has one home: the
// first write after the home changed reads it anew and is left out.
// With `shield`, the write shield's judgement of the same path is timed alone
// after each write: the fsyncs of the write itself make most of a write's time.
void writeRuns(writeHome& home, int count, std::vector<double>& samples,
               std::vector<double>* shield = nullptr) {
  ::setenv("HOME", home.dir.path().c_str(), 1);
  const std::string content(64, 'x');
  for (int i = 0; i <= count; ++i) {
    const std::string path = fmt::format("{}/note-{}.txt", home.dir.join("shared"), i % 20);
    nlohmann::json cmd = {{"action", "write_file"}, {"path", path}, {"content", content}};
    auto start = Clock::now();
    auto reply = rizodiv::executeFileCommand(*home.app, base::background(), cmd);
    if (i > 0) samples.push_back(ms(Clock::now() - start));
    if (!reply.value("ok", false)) fmt::print("unexpected reply {}\n", reply.dump());
    if (shield != nullptr && i > 0) {
      start = Clock::now();
      const std::string reason = rizodiv::permissions::runsWhenWritten(path);
      shield->push_back(ms(Clock::now() - start));
      if (!reason.empty()) fmt::print("unexpected reason {}\n", reason);
    }
  }
}

void benchWrite() {
  writeHome bare(homeKind::bare);
  writeHome developer(homeKind::developer);
  writeHome linked(homeKind::linked);
  std::vector<double> bareRuns, developerRuns, linkedRuns;
  std::vector<double> bareShield, developerShield, linkedShield;
  // Alternated in short rounds, so that a slower moment of the machine falls on
  // all.
  for (int round = 0; round < kWrites / kWritesPerRound; ++round) {
    writeRuns(bare, kWritesPerRound, bareRuns, &bareShield);
    writeRuns(developer, kWritesPerRound, developerRuns, &developerShield);
    writeRuns(linked, kWritesPerRound, linkedRuns, &linkedShield);
  }
  report("write_file 64 bytes, bare home", bareRuns);
  report("write_file 64 bytes, home of 3,000 folders", developerRuns, &bareRuns);
  report("write_file 64 bytes, home of 20,000 links", linkedRuns, &bareRuns);
  fmt::print("write_file p50 ratio, 3,000 folders / bare: {:.2f}\n",
             percentilesOf(developerRuns).p50 / percentilesOf(bareRuns).p50);
  fmt::print("write_file p50 ratio, 20,000 links / bare: {:.2f}\n",
             percentilesOf(linkedRuns).p50 / percentilesOf(bareRuns).p50);
  report("write shield alone, bare home", bareShield);
  report("write shield alone, home of 3,000 folders", developerShield, &bareShield);
  report("write shield alone, home of 20,000 links", linkedShield, &bareShield);
  fmt::print("write shield p50 ratio, 3,000 folders / bare: {:.2f}, 20,000 links / bare: {:.2f}\n",
             percentilesOf(developerShield).p50 / percentilesOf(bareShield).p50,
             percentilesOf(linkedShield).p50 / percentilesOf(bareShield).p50);
}

// A text of `bytes` made of `line` repeated.
std::string repeatedText(std::string_view line, size_t bytes) {
  std::string text;
  while (text.size() < bytes) text += line;
  text.resize(bytes);
  return text;
}

// Base64 of pseudo-random bytes in lines of 76, as an encoded attachment has it:
// every line starts a run the key judgement looks at.
std::string base64Lines(size_t bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  uint32_t state = 12345;
  while (text.size() < bytes) {
    for (int i = 0; i < 76; ++i) {
      state = state * 1103515245 + 12345;
      text += kAlphabet[(state >> 16) & 63];
    }
    text += '\n';
  }
  text.resize(bytes);
  return text;
}

// Pseudo-random bytes, as a compressed or binary file has them.
std::string binaryBytes(size_t bytes) {
  std::string out(bytes, '\0');
  uint32_t state = 54321;
  for (char& c : out) {
    state = state * 1103515245 + 12345;
    c = static_cast<char>(state >> 16);
  }
  return out;
}

// One file read `runs` times through the file commands (`action`, "read_file" or
// "doc_extract") and directly.
void readRows(const char* what, writeHome& home, const std::string& name, const std::string& text,
              int runs = kWrites, const std::string& action = "read_file") {
  const std::string path = home.dir.join("shared") + "/" + name;
  const size_t bytes = text.size();
  std::ofstream(path, std::ios::binary) << text;
  nlohmann::json cmd = {{"action", action}, {"path", path}};
  if (action == "doc_extract") cmd["max_chars"] = 400000;
  std::vector<double> ours, direct;
  std::string buf(bytes, '\0');
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    auto reply = rizodiv::executeFileCommand(*home.app, base::background(), cmd);
    ours.push_back(ms(Clock::now() - start));
    if (reply.value("size", 0) != static_cast<int64_t>(bytes)) {
      fmt::print("unexpected reply {}\n", reply.dump().substr(0, 200));
    }
    start = Clock::now();
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      for (size_t got = 0; got < bytes;) {
        const ssize_t n = ::read(fd, buf.data() + got, bytes - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
      }
      ::close(fd);
    }
    direct.push_back(ms(Clock::now() - start));
  }
  report(what, ours, &direct);
}

void benchRead() {
  writeHome home(homeKind::bare);
  ::setenv("HOME", home.dir.path().c_str(), 1);
  constexpr std::string_view kLine = "a line of an ordinary text file, numbered and plain\n";
  constexpr size_t kMiB = 1024 * 1024;
  readRows("read_file 4 KiB text", home, "page.txt", repeatedText(kLine, 4 * 1024));
  readRows("read_file 1 MiB text", home, "book.txt", repeatedText(kLine, kMiB));
  readRows("read_file 10 MiB text", home, "shelf.txt", repeatedText(kLine, 10 * kMiB), 50);
  readRows("read_file 1 MiB base64 lines", home, "mail.txt", base64Lines(kMiB));
  readRows("read_file 1 MiB binary", home, "blob.bin", binaryBytes(kMiB));
  readRows("doc_extract 1 MiB text", home, "notes.txt", repeatedText(kLine, kMiB), 100,
           "doc_extract");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto code = rizodiv::files::takeChildMode(args)) return *code;
  if (args.size() == 1 && args[0] == "--write") {
    benchWrite();
    return 0;
  }
  if (!args.empty() && args[0] == "--delete") {
    benchDelete(args.size() > 1 ? std::atoi(args[1].c_str()) : kDeleteRounds);
    return 0;
  }
  if (args.size() == 1 && args[0] == "--exec") {
    benchExec();
    return 0;
  }
  if (args.size() == 1 && args[0] == "--read") {
    benchRead();
    return 0;
  }
  // Writes in the developer's home alone (500, or as many as given), to count
  // their system calls under `strace -c -f` against a run of 0 writes.
  if (!args.empty() && args[0] == "--write-developer") {
    writeHome developer(homeKind::developer);
    std::vector<double> samples{0};
    writeRuns(developer, args.size() > 1 ? std::atoi(args[1].c_str()) : kWrites, samples);
    report("write_file 64 bytes, home of 3,000 folders", samples);
    return 0;
  }
  benchExec();
  benchDelete(kDeleteRounds);
  benchWrite();
  benchRead();
  return 0;
}
