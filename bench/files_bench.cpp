// Two costs of the files subsystem next to what the system does without our
// checks: running `true` through the shell supervisor (the small supervisor
// executable beside the program, with its cgroup leaf when the machine offers
// one, and without; and the program's own executable in its supervisor mode)
// against a direct posix_spawn of `sh -c true` (200 runs each, p50/p99, and the
// overhead over the direct spawn), and the planned, verified delete of a
// 100,000-entry tree against `rm -rf`. Run by hand through scripts/bench.sh.
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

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

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (auto code = rizodiv::files::takeChildMode(args)) return *code;
  benchExec();
  benchDelete();
  return 0;
}
