#include "rizodiv/webhost/page_delivery.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "rizodiv/webhost/page_assets.h"

namespace rizodiv::webhost {
namespace {

using namespace std::chrono_literals;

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
    return nlohmann::json{{"name", "log"}, {"data", {{{"id", std::to_string(n)}, {"t", "<a\"b"}}}}}
        .dump();
  }
};

TEST_F(PageDeliveryTest, AnEventAfterQuietGoesAtOnceAndLaterOnesWaitForTheAnswerAndTheWindow) {
  delivery->event(eventJson(1));
  ASSERT_EQ(page.sent.size(), 1u);
  delivery->event(eventJson(2));
  delivery->event(eventJson(3));
  EXPECT_EQ(page.sent.size(), 1u) << "held while the first is out";
  page.answerAll();
  EXPECT_EQ(page.sent.size(), 1u) << "held until the window has passed";
  clock.advance(kEventGatherWindow);
  ASSERT_EQ(page.sent.size(), 2u) << "the two waiting go together";
  EXPECT_EQ(page.seen(), (std::vector<std::string>{"e:" + eventJson(1), "e:" + eventJson(2),
                                                   "e:" + eventJson(3)}));
  // The window passes before the answer: the answer releases.
  delivery->event(eventJson(4));
  clock.advance(kEventGatherWindow * 2);
  EXPECT_EQ(page.sent.size(), 2u);
  page.answerAll();
  ASSERT_EQ(page.sent.size(), 3u);
  // Nothing waits and nothing is out: the next goes at once again.
  page.answerAll();
  clock.advance(kEventGatherWindow);
  delivery->event(eventJson(5));
  EXPECT_EQ(page.sent.size(), 4u);
}

TEST_F(PageDeliveryTest, ACallResultGoesAtOnceAfterTheEventsAskedBeforeIt) {
  delivery->event(eventJson(1));
  delivery->event(eventJson(2));
  delivery->callResult("settle(7)", 42);
  delivery->event(eventJson(3));
  EXPECT_EQ(page.seen(), (std::vector<std::string>{"e:" + eventJson(1), "e:" + eventJson(2),
                                                   "r:settle(7)@42"}));
  page.answerAll();
  clock.advance(kEventGatherWindow);
  EXPECT_EQ(page.seen().back(), "e:" + eventJson(3));
}

TEST_F(PageDeliveryTest, WithoutAPageTheHoldEndsWithTheWindow) {
  page.open = false;
  delivery->event(eventJson(1));
  page.open = true;
  clock.advance(kEventGatherWindow);
  delivery->event(eventJson(2));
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
          delivery->event(eventJson(n));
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
  delivery->event(eventJson(0));
  std::vector<std::string> asked = {"e:" + eventJson(0)};
  for (int n = 1; n <= 600; ++n) {
    delivery->event(eventJson(n));
    asked.push_back("e:" + eventJson(n));
  }
  page.answerAll();
  clock.advance(kEventGatherWindow);
  EXPECT_EQ(page.sent.size(), 4u);  // 1, then 256 + 256 + 88
  EXPECT_EQ(page.seen(), asked);
}

}  // namespace
}  // namespace rizodiv::webhost
