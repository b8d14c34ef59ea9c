#include "rizodiv/command_budget.h"

#include <gtest/gtest.h>

#include <atomic>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace rizodiv {
namespace {

constexpr size_t kMiB = size_t{1} << 20;
constexpr size_t kKiB = size_t{1} << 10;

// Admits `n` commands of `size`, all of which must be admitted.
std::vector<std::function<void()>> fill(commandBudget& budget, int n, size_t size, bool isStop) {
  std::vector<std::function<void()>> releases;
  for (int i = 0; i < n; ++i) {
    auto admitted = budget.admit(size, isStop);
    EXPECT_TRUE(admitted.release) << "command " << i;
    EXPECT_FALSE(admitted.closed);
    releases.push_back(std::move(admitted.release));
  }
  return releases;
}

bool isBusy(const commandBudget::Admission& a) { return !a.release && !a.closed; }

TEST(CommandBudgetTest, SeventeenthOrdinaryIsBusyWhileStopStillGetsIn) {
  commandBudget budget;
  auto running = fill(budget, 16, 100, false);
  EXPECT_TRUE(isBusy(budget.admit(100, false)));
  auto stop = budget.admit(100, true);
  EXPECT_TRUE(stop.release);
  EXPECT_FALSE(stop.closed);
}

TEST(CommandBudgetTest, ThirdStopIsBusy) {
  commandBudget budget;
  auto stops = fill(budget, 2, 10, true);
  EXPECT_TRUE(isBusy(budget.admit(10, true)));
}

TEST(CommandBudgetTest, StopsTakeNothingFromTheOrdinaryPool) {
  commandBudget budget;
  auto stops = fill(budget, 2, 32 * kKiB, true);
  auto big = fill(budget, 1, 64 * kMiB, false);
  auto rest = fill(budget, 15, 0, false);
  EXPECT_TRUE(isBusy(budget.admit(0, false)));
}

struct SizeCase {
  const char* name;
  bool isStop;
  size_t alreadyRunning;  // bytes of one command admitted first (0: none)
  size_t size;
  bool admitted;
  friend void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }
};

class CommandBudgetSizeTest : public ::testing::TestWithParam<SizeCase> {};

TEST_P(CommandBudgetSizeTest, AdmitsUpToThePoolsByteLimit) {
  const SizeCase& c = GetParam();
  commandBudget budget;
  commandBudget::Admission first;
  if (c.alreadyRunning > 0) {
    first = budget.admit(c.alreadyRunning, c.isStop);
    ASSERT_TRUE(first.release);
  }
  auto admitted = budget.admit(c.size, c.isStop);
  EXPECT_EQ(static_cast<bool>(admitted.release), c.admitted);
  EXPECT_FALSE(admitted.closed);
}

INSTANTIATE_TEST_SUITE_P(
    CommandBudget, CommandBudgetSizeTest,
    ::testing::Values(SizeCase{"Ordinary64MiBAlone", false, 0, 64 * kMiB, true},
                      SizeCase{"Ordinary64MiBBesideOneByte", false, 1, 64 * kMiB, false},
                      SizeCase{"OrdinaryJustOver64MiB", false, 0, 64 * kMiB + 1, false},
                      SizeCase{"OrdinaryFillsToExactly64MiB", false, 1, 64 * kMiB - 1, true},
                      SizeCase{"Stop64KiBAlone", true, 0, 64 * kKiB, true},
                      SizeCase{"StopOver64KiBAlone", true, 0, 64 * kKiB + 1, false},
                      SizeCase{"StopHugeAlone", true, 0, 200 * kMiB, false},
                      SizeCase{"StopPassing64KiBTogether", true, 40 * kKiB, 30 * kKiB, false},
                      SizeCase{"OrdinaryBeyondAnyPool", false, 0, SIZE_MAX, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommandBudgetTest, ReleaseReturnsCountAndBytesToItsPool) {
  commandBudget budget;
  auto big = budget.admit(64 * kMiB, false);
  ASSERT_TRUE(big.release);
  EXPECT_TRUE(isBusy(budget.admit(1, false)));
  big.release();
  auto running = fill(budget, 16, 1, false);
  EXPECT_TRUE(isBusy(budget.admit(1, false)));
  running.back()();
  EXPECT_TRUE(budget.admit(1, false).release);

  auto stops = fill(budget, 2, 1, true);
  EXPECT_TRUE(isBusy(budget.admit(1, true)));
  stops.front()();
  EXPECT_TRUE(budget.admit(1, true).release);
}

TEST(CommandBudgetTest, SecondReleaseOfOneCommandFreesNothingMore) {
  commandBudget budget;
  auto running = fill(budget, 16, 1, false);
  running[0]();
  running[0]();
  EXPECT_TRUE(budget.admit(1, false).release);
  EXPECT_TRUE(isBusy(budget.admit(1, false)));
}

TEST(CommandBudgetTest, ClosedBudgetRefusesAsClosedAndRunningCommandsStillRelease) {
  std::function<void()> ordinary, stop;
  {
    commandBudget budget;
    ordinary = budget.admit(10, false).release;
    stop = budget.admit(10, true).release;
    budget.close();
    for (bool isStop : {false, true}) {
      auto refused = budget.admit(1, isStop);
      EXPECT_FALSE(refused.release);
      EXPECT_TRUE(refused.closed);
    }
    ordinary();
  }
  // The connection and its budget are gone; the last command still finishes.
  stop();
}

TEST(CommandBudgetTest, ConcurrentAdmitsAndReleasesLeaveThePoolsEmpty) {
  commandBudget budget;
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&budget, t] {
      for (int i = 0; i < 500; ++i) {
        auto a = budget.admit(1000, (i + t) % 5 == 0);
        if (!a.release) continue;
        a.release();
        // Some callers release twice; the second must give back nothing.
        if (i % 3 == 0) a.release();
      }
    });
  }
  for (auto& t : threads) t.join();

  // Exactly the full pools fit again, and not one command more.
  auto all = fill(budget, 16, 4 * kMiB, false);
  EXPECT_TRUE(isBusy(budget.admit(0, false)));
  auto stops = fill(budget, 2, 32 * kKiB, true);
  EXPECT_TRUE(isBusy(budget.admit(0, true)));
  // The bytes too: one released command frees its 4 MiB and no more.
  all.back()();
  EXPECT_TRUE(isBusy(budget.admit(4 * kMiB + 1, false)));
  EXPECT_TRUE(budget.admit(4 * kMiB, false).release);
}

TEST(CommandBudgetTest, StopActionsAreExactlyTheFourStopNames) {
  for (const char* name : {"rizodiv_stop", "rizodiv_stream_stop", "cli_agent_stop", "app_stop"}) {
    EXPECT_TRUE(isStopAction(name)) << name;
  }
  for (const char* name : {"", "stop", "rizodiv_stop ", "Rizodiv_stop", "app_start", "exec"}) {
    EXPECT_FALSE(isStopAction(name)) << name;
  }
}

struct BusyCase {
  const char* name;
  nlohmann::json cmd;
  std::string id;
  friend void PrintTo(const BusyCase& c, std::ostream* os) { *os << c.name; }
};

class CommandBusyReplyTest : public ::testing::TestWithParam<BusyCase> {};

TEST_P(CommandBusyReplyTest, EchoesOnlyShortTextIds) {
  const BusyCase& c = GetParam();
  EXPECT_EQ(
      commandBusyReply(c.cmd),
      R"({"type":"fs.result","id":")" + c.id +
          R"(","ok":false,"code":"busy","error":"This computer has too many active commands. Retry shortly.","retry_ms":250})");
}

INSTANTIATE_TEST_SUITE_P(
    CommandBudget, CommandBusyReplyTest,
    ::testing::Values(BusyCase{"TextId", {{"id", "c-17"}, {"action", "read"}}, "c-17"},
                      BusyCase{"EmptyId", {{"id", ""}}, ""},
                      BusyCase{
                          "IdOf256Bytes", {{"id", std::string(256, 'a')}}, std::string(256, 'a')},
                      BusyCase{"IdOf257Bytes", {{"id", std::string(257, 'a')}}, ""},
                      BusyCase{"NumericId", {{"id", 17}}, ""},
                      BusyCase{"NullId", {{"id", nullptr}}, ""},
                      BusyCase{"MissingId", {{"action", "read"}}, ""},
                      BusyCase{"NotAnObject", nlohmann::json::array({"id", "x"}), ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(CommandBudgetTest, BusyReplyCountsIdLengthInBytesNotCharacters) {
  // 128 two-byte characters: 256 bytes, echoed; one more is 258 bytes, not.
  std::string id;
  for (int i = 0; i < 128; ++i) id += "\xc3\xa9";
  EXPECT_NE(commandBusyReply({{"id", id}}).find(id), std::string::npos);
  EXPECT_NE(commandBusyReply({{"id", id + "\xc3\xa9"}}).find(R"("id":"")"), std::string::npos);
}

}  // namespace
}  // namespace rizodiv
