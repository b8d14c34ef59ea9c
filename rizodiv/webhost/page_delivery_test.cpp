#include "rizodiv/webhost/page_delivery.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "rizodiv/webhost/page_assets.h"

namespace rizodiv::webhost {
namespace {

using namespace std::chrono_literals;

// A kind that is never paced nor dropped.
constexpr char kEvery[] = "screencast:msg";

// The browser's side: every evaluation in the order it was sent, and the answers
// still to give.
struct FakePage {
  struct Evaluation {
    std::string script;
    std::optional<int64_t> contextId;
  };
  std::vector<Evaluation> sent;
  std::vector<std::function<void()>> unanswered;
  bool open = true;

  PageDelivery::Evaluate evaluate() {
    return [this](std::string script, std::optional<int64_t> contextId,
                  std::function<void()> answered) {
      if (!open) return false;
      sent.push_back({std::move(script), contextId});
      if (answered) unanswered.push_back(std::move(answered));
      return true;
    };
  }
  void answerAll() {
    auto due = std::move(unanswered);
    unanswered.clear();
    for (auto& a : due) a();
  }

  // What the page saw, in order: "e:<event JSON>" per delivered event (read back
  // out of the script's literals) and "r:<script>@<context>" per call result.
  std::vector<std::string> seen() const {
    std::vector<std::string> out;
    for (const Evaluation& e : sent) {
      if (e.contextId) {
        out.push_back("r:" + e.script + "@" + std::to_string(*e.contextId));
        continue;
      }
      constexpr std::string_view kCall = "n.deliverEvent(";
      for (size_t at = e.script.find(kCall); at != std::string::npos;
           at = e.script.find(kCall, at)) {
        at += kCall.size();
        const size_t end = e.script.find(");\n", at);
        out.push_back("e:" + nlohmann::json::parse(e.script.substr(at, end - at)).get<std::string>());
        at = end;
      }
    }
    return out;
  }
};

class PageDeliveryTest : public ::testing::Test {
 protected:
  base::ManualClock clock{base::TimePoint{} + 1000h};
  FakePage page;
  std::shared_ptr<PageDelivery> delivery =
      PageDelivery::create(clock, kEventGatherWindow, page.evaluate());

  static std::string eventJson(int n) {
    return nlohmann::json{{"name", kEvery}, {"data", {{{"id", std::to_string(n)}, {"t", "<a\"b"}}}}}
        .dump();
  }
};

TEST_F(PageDeliveryTest, AnEventAfterQuietGoesAtOnceAndLaterOnesWaitForTheAnswerAndTheWindow) {
  delivery->event(kEvery, eventJson(1));
  ASSERT_EQ(page.sent.size(), 1u);
  delivery->event(kEvery, eventJson(2));
  delivery->event(kEvery, eventJson(3));
  EXPECT_EQ(page.sent.size(), 1u) << "held while the first is out";
  page.answerAll();
  EXPECT_EQ(page.sent.size(), 1u) << "held until the window has passed";
  clock.advance(kEventGatherWindow);
  ASSERT_EQ(page.sent.size(), 2u) << "the two waiting go together";
  EXPECT_EQ(page.seen(), (std::vector<std::string>{"e:" + eventJson(1), "e:" + eventJson(2),
                                                   "e:" + eventJson(3)}));
  // The window passes before the answer: the answer releases.
  delivery->event(kEvery, eventJson(4));
  clock.advance(kEventGatherWindow * 2);
  EXPECT_EQ(page.sent.size(), 2u);
  page.answerAll();
  ASSERT_EQ(page.sent.size(), 3u);
  // Nothing waits and nothing is out: the next goes at once again.
  page.answerAll();
  clock.advance(kEventGatherWindow);
  delivery->event(kEvery, eventJson(5));
  EXPECT_EQ(page.sent.size(), 4u);
}

TEST_F(PageDeliveryTest, ACallResultGoesAtOnceAfterTheEventsAskedBeforeIt) {
  delivery->event(kEvery, eventJson(1));
  delivery->event(kEvery, eventJson(2));
  delivery->callResult("settle(7)", 42);
  delivery->event(kEvery, eventJson(3));
  EXPECT_EQ(page.seen(), (std::vector<std::string>{"e:" + eventJson(1), "e:" + eventJson(2),
                                                   "r:settle(7)@42"}));
  page.answerAll();
  clock.advance(kEventGatherWindow);
  EXPECT_EQ(page.seen().back(), "e:" + eventJson(3));
}

TEST_F(PageDeliveryTest, WithoutAPageTheHoldEndsWithTheWindow) {
  page.open = false;
  delivery->event(kEvery, eventJson(1));
  page.open = true;
  clock.advance(kEventGatherWindow);
  delivery->event(kEvery, eventJson(2));
  EXPECT_EQ(page.seen(), std::vector<std::string>{"e:" + eventJson(2)});
}

// Whatever the interleaving of events, call results, answers and time, the page
// sees every one exactly once, in the order asked, and at most one batch of
// events is unanswered at a time unless a call result went out meanwhile.
TEST_F(PageDeliveryTest, NothingIsDroppedOrReorderedUnderAnyInterleaving) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    page = FakePage{};
    delivery = PageDelivery::create(clock, kEventGatherWindow, page.evaluate());
    std::mt19937 random(seed);
    std::vector<std::string> asked;
    for (int step = 0; step < 2000; ++step) {
      switch (random() % 6) {
        case 0:
        case 1:
        case 2: {
          const int n = static_cast<int>(asked.size());
          delivery->event(kEvery, eventJson(n));
          asked.push_back("e:" + eventJson(n));
          break;
        }
        case 3: {
          const std::string script = "settle(" + std::to_string(step) + ")";
          delivery->callResult(script, step % 3);
          asked.push_back("r:" + script + "@" + std::to_string(step % 3));
          break;
        }
        case 4:
          page.answerAll();
          break;
        default:
          clock.advance(std::chrono::milliseconds(random() % 20));
          break;
      }
    }
    page.answerAll();
    clock.advance(kEventGatherWindow);
    page.answerAll();
    clock.advance(kEventGatherWindow);
    ASSERT_EQ(page.seen(), asked) << "seed " << seed;
    EXPECT_LT(page.sent.size(), asked.size()) << "events were gathered";
  }
}

TEST_F(PageDeliveryTest, ALargeBurstIsCutIntoEvaluationsOfBoundedSize) {
  delivery->event(kEvery, eventJson(0));
  std::vector<std::string> asked = {"e:" + eventJson(0)};
  for (int n = 1; n <= 600; ++n) {
    delivery->event(kEvery, eventJson(n));
    asked.push_back("e:" + eventJson(n));
  }
  page.answerAll();
  clock.advance(kEventGatherWindow);
  EXPECT_EQ(page.sent.size(), 4u);  // 1, then 256 + 256 + 88
  EXPECT_EQ(page.seen(), asked);
}

// Events of the kinds the page keeps only the last of, as an agent at full speed
// makes them: an activity row and new counters per command.
std::string logJson(int n) {
  return nlohmann::json{{"name", "log"}, {"data", {{{"id", std::to_string(n)}}}}}.dump();
}
std::string statsJson(int n) {
  return nlohmann::json{{"name", "stats"}, {"data", {{{"commandCount", n}}}}}.dump();
}
std::string statusJson(const std::string& s) {
  return nlohmann::json{{"name", "status"}, {"data", {s}}}.dump();
}

TEST(EventKeepTest, OnlyTheStateAndTheRowsArePaced) {
  EXPECT_EQ(eventKeep("log"), EventKeep::LastRows);
  for (const char* latest : {"status", "stats", "overrides", "local:sync", "rizodiv:state",
                             "update:status"}) {
    EXPECT_EQ(eventKeep(latest), EventKeep::Latest) << latest;
  }
  for (const char* every : {"grant:permission_request", "grant:permission_closed",
                            "device:pair_request", "auth:adopted", "tunnel:auth_failed",
                            "screencast:msg", "vault:pin_request", "local:model_pull", "",
                            "logs", "Status"}) {
    EXPECT_EQ(eventKeep(every), EventKeep::Every) << every;
  }
}

TEST_F(PageDeliveryTest, ABurstKeepsTheLastRowsAndCountsAndEveryPromptInOrder) {
  const std::string prompt =
      nlohmann::json{{"name", "grant:permission_request"}, {"data", {{{"id", "g"}}}}}.dump();
  std::vector<std::string> asked;
  for (int n = 1; n <= 10000; ++n) {
    delivery->event("log", logJson(n));
    delivery->event("stats", statsJson(n));
    if (n == 5000) delivery->event("grant:permission_request", prompt);
    // The program holds no more than the page would keep.
    ASSERT_LE(delivery->waiting(), kPageActivityRows + 2) << n;
  }
  page.answerAll();
  clock.advance(kEventGatherWindow);
  std::vector<std::string> want = {"e:" + logJson(1), "e:" + prompt};
  for (int n = 10001 - static_cast<int>(kPageActivityRows); n <= 10000; ++n) {
    want.push_back("e:" + logJson(n));
  }
  want.push_back("e:" + statsJson(10000));
  EXPECT_EQ(page.seen(), want);
  EXPECT_EQ(delivery->waiting(), 0u);
}

// The rows the page was handed leave their garbage there: the page is asked to
// collect it after every kRowsPerCollection of them, right after the evaluation
// that carried the last; rows the program dropped never reached it.
TEST_F(PageDeliveryTest, ThePageCollectsItsGarbageAfterEveryFewThousandRowsItWasHanded) {
  auto handedRows = [&] {
    const std::vector<std::string> seen = page.seen();
    return static_cast<size_t>(std::count_if(seen.begin(), seen.end(), [](const std::string& e) {
      return e.starts_with("e:") && e.find("\"name\":\"log\"") != std::string::npos;
    }));
  };
  std::vector<size_t> collectedAfter;  // the rows handed when each was asked
  delivery = PageDelivery::create(clock, kEventGatherWindow, page.evaluate(), kEventPace,
                                  [&] { collectedAfter.push_back(handedRows()); });
  int n = 0;
  while (n < static_cast<int>(2 * kRowsPerCollection)) delivery->event("log", logJson(++n));
  page.answerAll();
  clock.advance(kEventPace);
  ASSERT_EQ(handedRows(), kPageActivityRows + 1) << "the first row, then the last page";
  EXPECT_TRUE(collectedAfter.empty());
  static_assert(kRowsPerCollection % kPageActivityRows == 0);
  const size_t pages = kRowsPerCollection / kPageActivityRows;
  for (size_t pace = 0; pace < 2 * pages; ++pace) {
    for (size_t i = 0; i < kPageActivityRows; ++i) delivery->event("log", logJson(++n));
    page.answerAll();
    clock.advance(kEventPace);
  }
  ASSERT_EQ(handedRows(), (2 * pages + 1) * kPageActivityRows + 1);
  ASSERT_EQ(collectedAfter.size(), 2u);
  EXPECT_EQ(collectedAfter[0], kRowsPerCollection + 1);
  EXPECT_EQ(collectedAfter[1], 2 * kRowsPerCollection + 1);
}

TEST_F(PageDeliveryTest, RowsAndStateWaitForThePaceAndTheNewestStateWins) {
  delivery->event("log", logJson(1));
  ASSERT_EQ(page.sent.size(), 1u) << "after quiet the first goes at once";
  delivery->event("status", statusJson("connecting"));
  delivery->event("log", logJson(2));
  delivery->event("status", statusJson("connected"));
  page.answerAll();
  clock.advance(kEventGatherWindow);
  EXPECT_EQ(page.sent.size(), 1u) << "rows and state alone wait for the pace";
  clock.advance(kEventPace - kEventGatherWindow - 1ms);
  EXPECT_EQ(page.sent.size(), 1u);
  clock.advance(1ms);
  EXPECT_EQ(page.seen(), (std::vector<std::string>{"e:" + logJson(1), "e:" + logJson(2),
                                                   "e:" + statusJson("connected")}));
  // An event that must go takes the waiting state along, in order, without the pace.
  page.answerAll();
  clock.advance(kEventGatherWindow);
  delivery->event("status", statusJson("disconnected"));
  EXPECT_EQ(page.sent.size(), 2u) << "the pace has not passed";
  delivery->event(kEvery, eventJson(7));
  ASSERT_EQ(page.sent.size(), 3u);
  auto lastTwo = [&] {
    const std::vector<std::string> seen = page.seen();
    return std::vector<std::string>(seen.end() - 2, seen.end());
  };
  EXPECT_EQ(lastTwo(),
            (std::vector<std::string>{"e:" + statusJson("disconnected"), "e:" + eventJson(7)}));
  // A call result takes them along at once.
  page.answerAll();
  delivery->event("log", logJson(3));
  delivery->callResult("settle(1)", 5);
  EXPECT_EQ(lastTwo(), (std::vector<std::string>{"e:" + logJson(3), "r:settle(1)@5"}));
}

// Mixed with the paced kinds, whatever the interleaving, the events that must go
// and the call results still reach the page each once and in order, the rows
// that do come are in order, and the page ends with the last row and the last
// counters.
TEST_F(PageDeliveryTest, PacedKindsNeverCostAnEventThatMustGo) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    page = FakePage{};
    delivery = PageDelivery::create(clock, kEventGatherWindow, page.evaluate());
    std::mt19937 random(seed);
    std::vector<std::string> asked;
    int rows = 0;
    for (int step = 0; step < 3000; ++step) {
      switch (random() % 8) {
        case 0:
        case 1:
          delivery->event("log", logJson(++rows));
          delivery->event("stats", statsJson(rows));
          break;
        case 2: {
          const int n = step;
          delivery->event(kEvery, eventJson(n));
          asked.push_back("e:" + eventJson(n));
          break;
        }
        case 3: {
          const std::string script = "settle(" + std::to_string(step) + ")";
          delivery->callResult(script, step % 3);
          asked.push_back("r:" + script + "@" + std::to_string(step % 3));
          break;
        }
        case 4:
        case 5:
          page.answerAll();
          break;
        default:
          clock.advance(std::chrono::milliseconds(random() % 40));
          break;
      }
    }
    for (int i = 0; i < 3; ++i) {
      page.answerAll();
      clock.advance(kEventPace);
    }
    std::vector<std::string> mustGo;
    int lastRow = 0;
    std::string lastStats;
    for (const std::string& s : page.seen()) {
      const std::string name =
          s.starts_with("e:") ? nlohmann::json::parse(s.substr(2)).value("name", "") : "";
      if (name == "log") {
        const int row = std::stoi(nlohmann::json::parse(s.substr(2))["data"][0]["id"].get<std::string>());
        ASSERT_GT(row, lastRow) << "seed " << seed;
        lastRow = row;
      } else if (name == "stats") {
        lastStats = s;
      } else {
        mustGo.push_back(s);
      }
    }
    ASSERT_EQ(mustGo, asked) << "seed " << seed;
    EXPECT_EQ(lastRow, rows) << "seed " << seed;
    EXPECT_EQ(lastStats, "e:" + statsJson(rows)) << "seed " << seed;
  }
}

}  // namespace
}  // namespace rizodiv::webhost
