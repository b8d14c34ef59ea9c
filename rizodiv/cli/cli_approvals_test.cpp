#include "rizodiv/cli/cli_approvals.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

namespace rizodiv::cli {
namespace {

using namespace std::chrono_literals;

constexpr char kCommand[] = "item/commandExecution/requestApproval";
const std::string kDigest(64, 'a');

Binding approvalBinding() {
  Binding b;
  b.AgentSlug = "ada";
  return b;
}

ApprovalRequest request(std::string turn = "t1", std::string kind = kCommand) {
  return {"s1", "th1", std::move(turn), std::move(kind), "rm -rf build"};
}

class ApprovalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window = std::make_shared<webhost::RuntimeContext>();
    window->ctx = base::background();
    state.window = [this] { return window; };
    state.authorize = [this](const base::ContextPtr&, const Binding&) -> base::Status {
      if (refuse) return base::fail("refused");
      return {};
    };
    state.clock = &clock;
    state.prompt = [this](const webhost::RuntimeContextPtr&, const std::string& m) {
      ++asked;
      message = m;
      return base::Result<bool>(answer);
    };
  }
  base::ManualClock clock{base::TimePoint{} + std::chrono::hours(1000)};
  webhost::RuntimeContextPtr window;
  cliPermissionState state;
  std::atomic<int> asked{0};
  std::string message;
  bool answer = true;
  bool refuse = false;
};

TEST_F(ApprovalTest, AsksOnceAndSaysWhatIsAllowed) {
  EXPECT_EQ(state.approve(base::background(), approvalBinding(), request()), "allow_once");
  EXPECT_EQ(message,
            "Allow this CLI action once for agent ada?\n\nitem/commandExecution/requestApproval\n"
            "rm -rf build\n\nThis grants only this native CLI request; it does not change your "
            "shell, workspace or future permission settings.");
  answer = false;
  clock.advance(3s);
  EXPECT_EQ(state.approve(base::background(), approvalBinding(), request()), "decline");
  EXPECT_EQ(asked.load(), 2);
}

TEST_F(ApprovalTest, DeclinedWithoutADialog) {
  auto ended = base::withCancel(base::background());
  ended.cancel();
  struct Case {
    const char* name;
    std::function<void()> arrange;
    ApprovalRequest req;
    base::ContextPtr ctx;
  };
  const Case cases[] = {
      {"empty turn", [] {}, request(""), base::background()},
      {"empty session", [] {}, {"", "th", "t", kCommand, "x"}, base::background()},
      {"other kind", [] {}, request("t1", "item/permissions/requestApproval"), base::background()},
      {"ended request", [] {}, request(), ended.context},
      {"refused binding", [this] { refuse = true; }, request(), base::background()},
      {"no window", [this] { window = nullptr; }, request(), base::background()},
  };
  for (const auto& c : cases) {
    refuse = false;
    window = std::make_shared<webhost::RuntimeContext>();
    window->ctx = base::background();
    c.arrange();
    EXPECT_EQ(state.approve(c.ctx, approvalBinding(), c.req), "decline") << c.name;
    EXPECT_EQ(asked.load(), 0) << c.name;
  }
}

TEST_F(ApprovalTest, SameRequestWithinTwoSecondsOfItsAnswerIsNotAskedAgain) {
  EXPECT_EQ(state.approve(base::background(), approvalBinding(), request()), "allow_once");
  clock.advance(1s);
  EXPECT_EQ(state.approve(base::background(), approvalBinding(), request()), "decline");
  EXPECT_EQ(asked.load(), 1);
  // Another turn is another request.
  EXPECT_EQ(state.approve(base::background(), approvalBinding(), request("t2")), "allow_once");
  clock.advance(2s);
  EXPECT_EQ(state.approve(base::background(), approvalBinding(), request()), "allow_once");
  EXPECT_EQ(asked.load(), 3);
}

TEST_F(ApprovalTest, RequestWhileADialogShowsIsDeclinedAtOnce) {
  std::promise<void> shown, release;
  auto released = release.get_future().share();
  state.prompt = [&](const webhost::RuntimeContextPtr&, const std::string&) {
    shown.set_value();
    released.wait();
    return base::Result<bool>(false);
  };
  auto first = std::async(std::launch::async, [&] {
    return state.approve(base::background(), approvalBinding(), request());
  });
  shown.get_future().wait();
  EXPECT_EQ(state.approve(base::background(), approvalBinding(), request("t2")), "decline");
  release.set_value();
  EXPECT_EQ(first.get(), "decline");
}

TEST_F(ApprovalTest, AllowAfterTheTurnEndedIsADecline) {
  auto turn = base::withCancel(base::background());
  state.prompt = [&](const webhost::RuntimeContextPtr&, const std::string&) {
    turn.cancel();
    return base::Result<bool>(true);
  };
  EXPECT_EQ(state.approve(turn.context, approvalBinding(), request()), "decline");
  // A dialog that fails is a decline too.
  clock.advance(3s);
  state.prompt = [](const webhost::RuntimeContextPtr&, const std::string&) {
    return base::Result<bool>(base::fail("cannot ask"));
  };
  EXPECT_EQ(state.approve(base::background(), approvalBinding(), request()), "decline");
}

class ConsentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    window = std::make_shared<webhost::RuntimeContext>();
    window->ctx = base::background();
    consent.window = [this] { return window; };
    consent.current = [this] { return current.load(); };
    consent.clock = &clock;
    consent.prompt = [this](const webhost::RuntimeContextPtr&, const std::string& m) {
      ++asked;
      message = m;
      return base::Result<bool>(answer);
    };
  }
  base::ManualClock clock{base::TimePoint{} + std::chrono::hours(1000)};
  webhost::RuntimeContextPtr window;
  cliConsentState consent;
  std::atomic<int> asked{0};
  std::atomic<bool> current{true};
  std::string message;
  bool answer = false;
};

TEST_F(ConsentTest, DigestMustBeSixtyFourHexCharacters) {
  for (const std::string& bad : {std::string(63, 'a'), std::string(64, 'g'), std::string(65, 'a'),
                                 std::string()}) {
    EXPECT_FALSE(consent.approve(bad));
  }
  EXPECT_EQ(asked.load(), 0);
}

TEST_F(ConsentTest, CancelStandsThirtySecondsAndAllowIsRemembered) {
  EXPECT_FALSE(consent.approve(kDigest));
  EXPECT_EQ(message,
            "Allow Nimbrook Roundhouse to deliver project messages to this Claude terminal and "
            "show its replies in Nimbrook chat?\n\nClaude's native tool and shell permissions "
            "still apply and are not waived. Claude may ask for its own channel consent in the "
            "terminal.\n\nReviewed package SHA-256: " +
                kDigest);
  clock.advance(29s);
  EXPECT_FALSE(consent.approve(kDigest));
  EXPECT_EQ(asked.load(), 1);
  EXPECT_FALSE(consent.remembered(kDigest));
  clock.advance(2s);
  answer = true;
  EXPECT_TRUE(consent.approve(kDigest));
  EXPECT_EQ(asked.load(), 2);
  clock.advance(std::chrono::hours(5));
  EXPECT_TRUE(consent.approve(kDigest));
  EXPECT_TRUE(consent.remembered(kDigest));
  EXPECT_EQ(asked.load(), 2);
  // Another package is asked for on its own.
  EXPECT_TRUE(consent.approve(std::string(64, 'b')));
  EXPECT_EQ(asked.load(), 3);
  // Once the connection's sign-in is no longer current, nothing counts.
  current = false;
  EXPECT_FALSE(consent.approve(kDigest));
  EXPECT_FALSE(consent.remembered(kDigest));
}

TEST_F(ConsentTest, ConcurrentStartsShareOneDialog) {
  std::promise<void> shown, release;
  auto released = release.get_future().share();
  consent.prompt = [&](const webhost::RuntimeContextPtr&, const std::string&) {
    ++asked;
    shown.set_value();
    released.wait();
    return base::Result<bool>(true);
  };
  auto first = std::async(std::launch::async, [&] { return consent.approve(kDigest); });
  shown.get_future().wait();
  auto second = std::async(std::launch::async, [&] { return consent.approve(kDigest); });
  EXPECT_EQ(second.wait_for(200ms), std::future_status::timeout);
  EXPECT_FALSE(consent.remembered(kDigest));
  release.set_value();
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(asked.load(), 1);
}

TEST_F(ConsentTest, SignInLostDuringTheDialogIsADeclineThatStands) {
  consent.prompt = [&](const webhost::RuntimeContextPtr&, const std::string&) {
    ++asked;
    current = false;
    return base::Result<bool>(true);
  };
  EXPECT_FALSE(consent.approve(kDigest));
  current = true;
  EXPECT_FALSE(consent.approve(kDigest));
  EXPECT_EQ(asked.load(), 1);
}

}  // namespace
}  // namespace rizodiv::cli
