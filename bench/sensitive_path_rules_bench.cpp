// How long the sensitive-path rules take per path, on real paths of this computer.
// Search walks and recursive deletes ask them once per entry, so this is the cost
// such a walk pays per file on top of reading the folder.
#include <benchmark/benchmark.h>
#include <dirent.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/clock.h"
#include "rizodiv/permissions/override_state.h"
#include "rizodiv/permissions/path_rules.h"

namespace {

using rizodiv::permissions::RuleScan;

constexpr size_t kPathCount = 100000;

// Up to kPathCount paths found by walking the system's folders breadth-first.
const std::vector<std::string>& realPaths() {
  static const std::vector<std::string> paths = [] {
    std::vector<std::string> out;
    std::vector<std::string> queue = {"/usr", "/etc", "/var", "/opt", "/home", "/root"};
    for (size_t next = 0; next < queue.size() && out.size() < kPathCount; ++next) {
      DIR* d = ::opendir(queue[next].c_str());
      if (d == nullptr) continue;
      while (dirent* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        std::string path = queue[next] + "/" + name;
        out.push_back(path);
        if (e->d_type == DT_DIR) queue.push_back(path);
        if (out.size() >= kPathCount) break;
      }
      ::closedir(d);
    }
    std::fprintf(stderr, "%zu real paths\n", out.size());
    return out;
  }();
  return paths;
}

// The texts of each canonical path, so the rule step can be timed on its own.
const std::vector<std::vector<std::string>>& canonicalTexts() {
  static const std::vector<std::vector<std::string>> texts = [] {
    std::vector<std::vector<std::string>> out;
    for (const auto& p : realPaths()) {
      auto c = rizodiv::permissions::canonicalPath(p);
      out.push_back(rizodiv::permissions::sensitiveRuleTexts(c ? *c : p, {}));
    }
    return out;
  }();
  return texts;
}

// The whole call: canonical form (links resolved on the real file system), then
// the rules with no grant test.
void BM_matchSensitivePathRules(benchmark::State& state) {
  const auto& paths = realPaths();
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        rizodiv::permissions::matchSensitivePathRules(paths[i], nullptr, false));
    if (++i == paths.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_matchSensitivePathRules);

// As the file commands call it: the override state's `isActive` as the grant test.
void BM_sensitivePathKind(benchmark::State& state) {
  const auto& paths = realPaths();
  base::ManualClock clock{base::TimePoint{} + std::chrono::hours(1000)};
  rizodiv::permissions::overrideState overrides(clock);
  overrides.grantSeconds("ssh_keys", 3600);
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(rizodiv::permissions::sensitivePathKind(overrides, paths[i]));
    if (++i == paths.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_sensitivePathKind);

// The rule step alone, each rule's expression in turn or one pass of all of them.
void BM_rulesOnly(benchmark::State& state) {
  const auto& texts = canonicalTexts();
  const auto scan = state.range(0) == 0 ? RuleScan::kEachRule : RuleScan::kPrefiltered;
  state.SetLabel(scan == RuleScan::kEachRule ? "each rule" : "prefiltered");
  size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        rizodiv::permissions::matchSensitiveTexts(texts[i], nullptr, false, scan));
    if (++i == texts.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_rulesOnly)->Arg(0)->Arg(1);

}  // namespace

int main(int argc, char** argv) {
  // scripts/bench.sh passes its arguments to every benchmark; flags meant for
  // another benchmark are left alone.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
