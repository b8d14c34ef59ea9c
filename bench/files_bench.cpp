// Two costs of the files subsystem next to what the system does without our
// checks: running `true` through the shell supervisor (the small supervisor
// executable beside the program, with its cgroup leaf when the machine offers
// one, and without; and the program's own executable in its supervisor mode)
// against a direct posix_spawn of `sh -c true` (200 runs each, p50/p99, and the
// overhead over the direct spawn), the planned, verified delete of a
// 100,000-entry tree against `rm -rf`, and write_file of 64 bytes through the
// file commands with a developer's home of 3,000 folders against a bare home,
// and read_file of a 4 KiB and a 1 MiB text (their content is judged as it is
// returned) against reading the same file with read(2).
// Run by hand through scripts/bench.sh.
#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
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

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kRuns = 200;
constexpr int kEntries = 100000;
constexpr int kWrites = 500;
constexpr int kWritesPerRound = 50;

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

void benchDelete() {
  base::TempDir tmp;
  ::setenv("HOME", tmp.path().c_str(), 1);
  const std::string shared = tmp.join("shared");
  base::ManualClock clock(base::TimePoint{} + std::chrono::hours(1000));
  auto app = rizodiv::NewApp(clock);
  {
    std::lock_guard lock(app->mu);
    app->folders = {shared};
  }
  makeTree(shared + "/tree");
  auto start = Clock::now();
  auto prepared = rizodiv::files::prepareAllowedDelete(*app, *base::background(), shared + "/tree");
  double plan = ms(Clock::now() - start);
  if (!prepared || !prepared->has_value()) {
    fmt::print("plan failed: {}\n",
               prepared ? "nothing to delete" : rizodiv::files::policyErrorText(prepared.error()));
    return;
  }
  auto passes = Clock::now();
  auto deleted = (*prepared)->remove(*base::background());
  double removal = ms(Clock::now() - passes);
  double ours = ms(Clock::now() - start);
  if (!deleted) fmt::print("delete failed: {}\n", rizodiv::files::policyErrorText(deleted.error()));

  makeTree(shared + "/tree");
  start = Clock::now();
  std::string cmd = "rm -rf '" + shared + "/tree'";
  int rc = std::system(cmd.c_str());
  double rm = ms(Clock::now() - start);
  fmt::print(
      "delete 100,000 entries              {:10.1f} ms (plan {:.1f}, verify + remove {:.1f})\n",
      ours, plan, removal);
  fmt::print("rm -rf 100,000 entries              {:10.1f} ms (rc {})\n", rm, rc);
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

// One home with a shared folder in it, and the program's state for it.
struct writeHome {
  explicit writeHome(bool developer) {
    if (developer) makeDeveloperHome(dir.path());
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
void writeRuns(writeHome& home, int count, std::vector<double>& samples) {
  ::setenv("HOME", home.dir.path().c_str(), 1);
  const std::string content(64, 'x');
  for (int i = 0; i <= count; ++i) {
    nlohmann::json cmd = {{"action", "write_file"},
                          {"path", fmt::format("{}/note-{}.txt", home.dir.join("shared"), i % 20)},
                          {"content", content}};
    auto start = Clock::now();
    auto reply = rizodiv::executeFileCommand(*home.app, base::background(), cmd);
    if (i > 0) samples.push_back(ms(Clock::now() - start));
    if (!reply.value("ok", false)) fmt::print("unexpected reply {}\n", reply.dump());
  }
}

void benchWrite() {
  writeHome bare(false);
  writeHome developer(true);
  std::vector<double> bareRuns, developerRuns;
  // Alternated in short rounds, so that a slower moment of the machine falls on
  // both.
  for (int round = 0; round < kWrites / kWritesPerRound; ++round) {
    writeRuns(bare, kWritesPerRound, bareRuns);
    writeRuns(developer, kWritesPerRound, developerRuns);
  }
  report("write_file 64 bytes, bare home", bareRuns);
  report("write_file 64 bytes, home of 3,000 folders", developerRuns, &bareRuns);
  fmt::print("write_file p50 ratio, 3,000 folders / bare: {:.2f}\n",
             percentilesOf(developerRuns).p50 / percentilesOf(bareRuns).p50);
}

// One file read `kWrites` times through the file commands and directly.
void readRows(const char* what, writeHome& home, const std::string& name, size_t bytes) {
  const std::string path = home.dir.join("shared") + "/" + name;
  std::string text;
  while (text.size() < bytes) text += "a line of an ordinary text file, numbered and plain\n";
  text.resize(bytes);
  std::ofstream(path, std::ios::binary) << text;
  const nlohmann::json cmd = {{"action", "read_file"}, {"path", path}};
  std::vector<double> ours, direct;
  std::string buf(bytes, '\0');
  for (int i = 0; i < kWrites; ++i) {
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
  writeHome home(false);
  ::setenv("HOME", home.dir.path().c_str(), 1);
  readRows("read_file 4 KiB text", home, "page.txt", 4 * 1024);
  readRows("read_file 1 MiB text", home, "book.txt", 1024 * 1024);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto code = rizodiv::files::takeChildMode(args)) return *code;
  if (args.size() == 1 && args[0] == "--write") {
    benchWrite();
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
    writeHome developer(true);
    std::vector<double> samples{0};
    writeRuns(developer, args.size() > 1 ? std::atoi(args[1].c_str()) : kWrites, samples);
    report("write_file 64 bytes, home of 3,000 folders", samples);
    return 0;
  }
  benchExec();
  benchDelete();
  benchWrite();
  benchRead();
  return 0;
}
