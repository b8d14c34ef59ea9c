#include "rizodiv/localrt/ollama_models.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <thread>

#include "base/http_client.h"
#include "base/strings.h"
#include "platform/memory.h"
#include "testing/python_peer.h"

namespace rizodiv::localrt {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

std::string baseOf(const testing_peers::PythonPeer& peer) {
  return "http://127.0.0.1:" + std::to_string(peer.port());
}

// A loopback address where nothing listens.
std::string deadBase() {
  testing_peers::PythonPeer peer("ollama_peer.py", {});
  return baseOf(peer);
}

Json requestsSeen(const std::string& base) {
  base::HttpRequest r;
  r.url = base + "/test/requests";
  auto res = base::httpDo(r);
  EXPECT_TRUE(res);
  return res ? Json::parse(res->body) : Json::array();
}

// Records what a download emits.
struct emitted {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ModelPull> pulls;

  modelPuller::Emit fn() {
    return [this](const ModelPull& p) {
      std::lock_guard lock(mu);
      pulls.push_back(p);
      cv.notify_all();
    };
  }
  // Waits (real time, generously) until a record with `status` arrived.
  ModelPull waitFor(const std::string& status) {
    std::unique_lock lock(mu);
    bool ok = cv.wait_for(lock, 60s, [&] {
      return !pulls.empty() && pulls.back().Status == status;
    });
    EXPECT_TRUE(ok) << "no " << status;
    return ok ? pulls.back() : ModelPull{};
  }
  std::vector<ModelPull> all() {
    std::lock_guard lock(mu);
    return pulls;
  }
};

TEST(OllamaModelsTest, ViewListsOnlyModelsHeldHereSortedWithTheCatalogue) {
  testing_peers::PythonPeer peer("ollama_peer.py", {});
  auto puller = std::make_shared<modelPuller>(baseOf(peer));
  LocalModelsView v = puller->view();
  EXPECT_TRUE(v.Running);
  EXPECT_TRUE(v.Installed) << "answering on the port counts as installed";
  EXPECT_EQ(v.Version, "0.9.1");
  std::vector<std::tuple<std::string, double, bool>> got;
  for (const auto& m : v.Models) got.emplace_back(m.ID, m.SizeGB, m.Embed);
  EXPECT_EQ(got, (std::vector<std::tuple<std::string, double, bool>>{
                     {"bge-m3:latest", 1.2, true},
                     {"gemma3:4b", 3.3, false},
                     {"nomic-embed-text:latest", 0.274, true},
                     {"qwen3:8b", 5.2, false},
                 }));
  ASSERT_EQ(v.Catalog.size(), 5u);
  EXPECT_EQ(v.Catalog[0].ID, "brenvik-1.5:35b");
  EXPECT_TRUE(v.Catalog[0].Default);
  EXPECT_TRUE(v.Catalog[4].Embed);
  Json j = toJson(v);
  EXPECT_TRUE(j["pull"].is_null());
  EXPECT_EQ(j["catalog"][1],
            (Json{{"id", "gemma3:12b"}, {"name", "Gemma 3 · 12B"},
                  {"blurb", "A good all-rounder for most computers."}, {"sizeGB", 8.1},
                  {"minRamGB", 16}, {"embed", false}, {"default", false}}));
  // This computer's memory, as the page weighs the catalogue against it.
  EXPECT_GT(j["ramGB"].get<int>(), 0);
  EXPECT_EQ(j["ramGB"], platform::installedMemoryGB());
}

TEST(OllamaModelsTest, AnOllamaThatIsAbsentHangsOrAnswersGarbageIsNotRunning) {
  struct Case {
    std::string mode;
    bool running;
    std::string version;
  };
  for (const Case& c : {Case{"blank", true, "?"}, Case{"garbage", false, ""},
                        Case{"hang", false, ""}, Case{"", false, ""}}) {
    SCOPED_TRACE(c.mode);
    std::optional<testing_peers::PythonPeer> peer;
    std::string base = deadBase();
    if (!c.mode.empty()) {
      peer.emplace("ollama_peer.py", std::vector<std::string>{"--mode", c.mode});
      base = baseOf(*peer);
    }
    auto start = std::chrono::steady_clock::now();
    LocalModelsView v = std::make_shared<modelPuller>(base)->view();
    EXPECT_EQ(v.Running, c.running);
    EXPECT_EQ(v.Version, c.version);
    if (!c.running) {
      EXPECT_TRUE(v.Models.empty());
    }
    // The version call's limit is 2 s, and a silent Ollama is not asked for its list.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
  }
}

TEST(OllamaModelsTest, ADownloadReportsProgressSummedOverItsLayersAndEndsDone) {
  testing_peers::PythonPeer peer("ollama_peer.py", {});
  auto puller = std::make_shared<modelPuller>(baseOf(peer));
  emitted e;
  ASSERT_EQ(puller->pull("  two-layers \n", e.fn()), "");
  ModelPull done = e.waitFor("done");
  EXPECT_EQ(done.ID, "two-layers");
  EXPECT_EQ(done.Percent, 100);
  struct Step {
    std::string status;
    int64_t percent;
    double doneGB, totalGB;
  };
  std::vector<Step> steps;
  for (const auto& p : e.all()) steps.push_back({p.Status, p.Percent, p.DoneGB, p.TotalGB});
  ASSERT_EQ(steps.size(), 5u);
  const Step want[] = {{"pulling", 0, 0, 0},
                       {"pulling", 10, 10e-9, 100e-9},
                       {"pulling", 2, 10e-9, 400e-9},
                       {"pulling", 12, 50e-9, 400e-9},
                       {"done", 100, 50e-9, 400e-9}};
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(steps[i].status, want[i].status) << i;
    EXPECT_EQ(steps[i].percent, want[i].percent) << i;
    EXPECT_DOUBLE_EQ(steps[i].doneGB, want[i].doneGB) << i;
    EXPECT_DOUBLE_EQ(steps[i].totalGB, want[i].totalGB) << i;
  }
  EXPECT_EQ(toJson(done)["doneGB"], 0.00000005);
  auto seen = requestsSeen(baseOf(peer));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0][0], "POST");
  EXPECT_EQ(seen[0][1], "/api/pull");
  EXPECT_EQ(Json::parse(seen[0][2].get<std::string>()),
            (Json{{"model", "two-layers"}, {"stream", true}}));
  // The finished record stays until the next download.
  ASSERT_TRUE(puller->current());
  EXPECT_EQ(puller->current()->Status, "done");
  EXPECT_EQ(puller->view().Pull->Status, "done");
}

TEST(OllamaModelsTest, DownloadFailuresAndOddStreams) {
  testing_peers::PythonPeer peer("ollama_peer.py", {});
  const std::string base = baseOf(peer);
  struct Case {
    std::string model;
    std::string error;  // "" for success; "*" for any error
    std::vector<std::pair<int64_t, int64_t>> progress;
  };
  const std::string refusal = "Ollama refused: " +
                              std::string(base::trimSpace(
                                  ("  " + [] {
                                    std::string s;
                                    for (int i = 0; i < 100; ++i) s += "no such model ";
                                    return s;
                                  }()).substr(0, 512)));
  const Case cases[] = {
      {"refuse", refusal, {}},
      {"error-line", "pull model manifest: file does not exist", {{1, 10}}},
      {"garbage", "", {{100, 200}}},
      {"quiet", "", {}},
      {"cut", "*", {{1, 10}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.model);
    std::vector<std::pair<int64_t, int64_t>> progress;
    auto start = std::chrono::steady_clock::now();
    auto ok = pullModel(base::background(), base, c.model,
                        [&](int64_t done, int64_t total) { progress.emplace_back(done, total); });
    // "error-line" keeps its connection open for a minute: the error ends the download.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    if (c.error.empty()) {
      EXPECT_TRUE(ok) << ok.error().message();
    } else {
      ASSERT_FALSE(ok);
      if (c.error != "*") {
        EXPECT_EQ(ok.error().message(), c.error);
      }
      EXPECT_NE(ok.error().message(), "Ollama did not answer. Is it running?");
    }
    EXPECT_EQ(progress, c.progress);
  }
  auto absent = pullModel(base::background(), deadBase(), "qwen3:8b", [](int64_t, int64_t) {});
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "Ollama did not answer. Is it running?");
}

TEST(OllamaModelsTest, OneDownloadAtATimeAndAStalledOneStopsWhenCancelled) {
  testing_peers::PythonPeer peer("ollama_peer.py", {});
  auto puller = std::make_shared<modelPuller>(baseOf(peer));
  emitted e;
  ASSERT_EQ(puller->pull("stall", e.fn()), "");
  {
    std::unique_lock lock(e.mu);
    ASSERT_TRUE(e.cv.wait_for(lock, 60s, [&] { return e.pulls.size() >= 2; }));
  }
  EXPECT_EQ(puller->pull("qwen3:8b", e.fn()),
            "stall is still downloading. Wait for it, or stop it first.");
  puller->cancel();
  ModelPull cancelled = e.waitFor("cancelled");
  EXPECT_EQ(toJson(cancelled), (Json{{"id", "stall"}, {"status", "cancelled"}, {"percent", 0},
                                     {"doneGB", 0.0}, {"totalGB", 0.0}, {"error", ""}}));
  EXPECT_FALSE(puller->current());
  // Cancelling with nothing running does nothing; a new download starts.
  puller->cancel();
  emitted next;
  ASSERT_EQ(puller->pull("refuse", next.fn()), "");
  ModelPull failed = next.waitFor("failed");
  EXPECT_NE(failed.Error.find("Ollama refused: no such model"), std::string::npos);
  puller->cancel();  // after the end: no effect
  EXPECT_EQ(puller->current()->Status, "failed");
  emitted third;
  ASSERT_EQ(puller->pull("quiet", third.fn()), "") << "a failed download does not block the next";
  EXPECT_EQ(third.waitFor("done").Percent, 100);
}

// A download may start the moment the last one stops "pulling", while that one's
// task is still winding up: the new download's stop button must still reach it.
TEST(OllamaModelsTest, ADownloadStartedRightAfterOneEndsCanBeStopped) {
  testing_peers::PythonPeer peer("ollama_peer.py", {});
  auto puller = std::make_shared<modelPuller>(baseOf(peer));
  for (int round = 0; round < 40; ++round) {
    SCOPED_TRACE(round);
    emitted first;
    emitted second;
    ASSERT_EQ(puller->pull("quiet", first.fn()), "");
    // Asked for again and again, the next download starts the moment it may.
    while (!puller->pull("stall", second.fn()).empty()) {
    }
    puller->cancel();
    ASSERT_EQ(second.waitFor("cancelled").ID, "stall");
    first.waitFor("done");
  }
}

TEST(OllamaModelsTest, NamesThatAreNoModelNamesNeverReachOllama) {
  testing_peers::PythonPeer peer("ollama_peer.py", {});
  auto puller = std::make_shared<modelPuller>(baseOf(peer));
  for (const std::string& name : std::vector<std::string>{"", "   ", "a b", "a\tb", "a\nb", "a\"b", "a'b", "../../etc/passwd", "a/../b", "a/./b",
        "/abs", "a//b", "x/", "a\\b", std::string("a\0b", 3), "a\x7f"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(puller->pull(name, [](const ModelPull&) {}), kNotAModelName);
    EXPECT_EQ(puller->remove(name), kNotAModelName);
  }
  EXPECT_TRUE(requestsSeen(baseOf(peer)).empty());
  for (const std::string name : {"qwen3:8b", "hf.co/someone/model-GGUF:Q4_K_M", "bge-m3"}) {
    EXPECT_EQ(modelNameError(name), "") << name;
  }
}

TEST(OllamaModelsTest, RemovingAModel) {
  testing_peers::PythonPeer peer("ollama_peer.py", {});
  auto puller = std::make_shared<modelPuller>(baseOf(peer));
  EXPECT_EQ(puller->remove("gemma3:4b"), "");
  EXPECT_EQ(puller->remove("missing"), "Ollama could not remove missing.");
  auto seen = requestsSeen(baseOf(peer));
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0][0], "DELETE");
  EXPECT_EQ(seen[0][1], "/api/delete");
  EXPECT_EQ(Json::parse(seen[0][2].get<std::string>()), (Json{{"model", "gemma3:4b"}}));
  EXPECT_EQ(std::make_shared<modelPuller>(deadBase())->remove("gemma3:4b"),
            "Ollama did not answer.");
}

}  // namespace
}  // namespace rizodiv::localrt
