#include "rizodiv/vault/vault_pin.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <thread>

#include "base/hash.h"
#include "base/json.h"
#include "base/private_file.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/testing/temp_dir.h"
#include "base/time_format.h"
#include "testing/log_capture.h"

namespace rizodiv::vault {
namespace {

using namespace std::chrono_literals;

// The argon2 command (the reference tool, a program of its own) for the same inputs.
std::string argon2Command(const std::string& pin, const std::string& salt, uint32_t t, uint32_t m,
                          uint32_t p, size_t len) {
  base::SpawnOptions o;
  o.argv = {"argon2", salt, "-id", "-t", std::to_string(t), "-k", std::to_string(m),
            "-p", std::to_string(p), "-l", std::to_string(len), "-r"};
  auto r = base::runCapture(o, pin, 4096, 4096, 60s);
  if (!r || r->status.exitCodeLikeShell() != 0) return "argon2 failed";
  return std::string(base::trimSpace(r->out));
}

TEST(PinHashTest, MatchesTheReferenceToolAtTheStoredCosts) {
  const struct {
    std::string pin, salt;
    uint32_t t, m, p;
    size_t len;
  } cases[] = {
      {"123456", "0123456789abcdef", 1, 65536, 4, 32},  // the costs a new PIN gets
      {"00000000000000000000000000000000", "saltsaltsaltsalt", 2, 256, 1, 16},
      {"987654", "another-salt-0123", 3, 64, 2, 64},
  };
  for (const auto& c : cases) {
    auto ours = pinHash(c.pin, c.salt, c.t, c.m, c.p, c.len);
    ASSERT_TRUE(ours) << ours.error().message();
    EXPECT_EQ(base::hexLower(*ours), argon2Command(c.pin, c.salt, c.t, c.m, c.p, c.len)) << c.pin;
  }
}

class VaultPINTest : public ::testing::Test {
 protected:
  std::shared_ptr<vaultPIN> load() {
    auto pin = vaultPIN::load(path, [this] { return clock.now(); });
    pin->costs = {1, 64, 1};  // cheap for tests; the file records what was used
    return pin;
  }
  nlohmann::json file() { return *base::parseJson(base::fileContents(path)); }

  base::TempDir dir;
  std::string path = dir.path() + "/data/vault-pin.json";
  base::ManualClock clock{base::TimePoint{} + 24h * 20000};
};

TEST_F(VaultPINTest, SetWritesOnlyASaltedHashAndRefusesBadPINs) {
  auto pin = load();
  EXPECT_FALSE(pin->isSet());
  EXPECT_TRUE(pin->check("123456").error().is(errNoPINSet()));
  for (const char* bad : {"12345", "123456789012345678901234567890123", "123 456", "12345a", ""}) {
    EXPECT_EQ(pin->set(bad).error().message(), kPINTooShort) << bad;
  }
  ASSERT_TRUE(pin->set("20262026"));
  EXPECT_TRUE(pin->isSet());
  const std::string text = base::fileContents(path);
  EXPECT_EQ(text.find("20262026"), std::string::npos);
  auto f = file();
  EXPECT_EQ(f["salt"].get<std::string>().size(), 32u);
  EXPECT_EQ(f["hash"].get<std::string>().size(), 64u);
  EXPECT_EQ(f["kdf"], (nlohmann::json{{"t", 1}, {"m", 64}, {"p", 1}}));
  EXPECT_EQ(f["locked_until"], "0001-01-01T00:00:00Z");
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  // A fresh load checks against the file.
  EXPECT_TRUE(load()->check("20262026"));
  EXPECT_TRUE(load()->check("20262027").error().is(errWrongPIN()));
}

TEST_F(VaultPINTest, WrongTriesLockForGrowingTimesAndARightPINClearsThem) {
  auto pin = load();
  ASSERT_TRUE(pin->set("424242"));
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(pin->check("000000").error().is(errWrongPIN()));
  EXPECT_TRUE(pin->check("424242"));  // four wrong tries lock nothing, and the count is cleared
  EXPECT_EQ(file()["failures"], 0);

  for (int i = 0; i < 5; ++i) (void)pin->check("000000");
  pinLock lock;
  auto locked = pin->check("424242", &lock);  // even the right PIN, and the try is not counted
  ASSERT_FALSE(locked);
  EXPECT_EQ(lock.until, clock.now() + 1min);
  EXPECT_EQ(locked.error().message(), "vault: PIN locked until " + base::formatRfc3339(clock.now() + 1min));
  EXPECT_EQ(file()["failures"], 5);

  // Each further wrong try doubles the lock: the count stays after a lock ends.
  const std::pair<int, base::Duration> steps[] = {{6, 2min}, {7, 4min}, {15, 1024min}, {16, 24h}, {17, 24h}};
  int tries = 5;
  for (const auto& [n, want] : steps) {
    while (tries < n) {
      clock.advance(25h);
      EXPECT_TRUE(pin->check("000000").error().is(errWrongPIN()));
      ++tries;
    }
    ASSERT_FALSE(pin->check("424242", &lock)) << n;
    EXPECT_EQ(lock.until - clock.now(), want) << n;
  }
  // A fresh process keeps the lock.
  EXPECT_FALSE(load()->check("424242"));
  clock.advance(24h);
  EXPECT_TRUE(pin->check("424242"));
  EXPECT_EQ(file()["failures"], 0);
  EXPECT_EQ(file()["locked_until"], "0001-01-01T00:00:00Z");
}

TEST_F(VaultPINTest, FilesThatCannotBeUsedLockThePINUntilANewOneIsSet) {
  auto good = load();
  ASSERT_TRUE(good->set("135790"));
  const nlohmann::json sound = file();
  const struct {
    const char* name;
    std::string text;
    bool set, damaged;
  } cases[] = {
      {"empty object", "{}", false, false},
      {"no kdf", [&] { auto f = sound; f.erase("kdf"); return f.dump(); }(), true, true},
      {"short salt", [&] { auto f = sound; f["salt"] = "00ff"; return f.dump(); }(), true, true},
      {"cost too high", [&] { auto f = sound; f["kdf"]["t"] = 17; return f.dump(); }(), true, true},
      {"negative tries", [&] { auto f = sound; f["failures"] = -1; return f.dump(); }(), true, true},
      {"not json", "{\"salt\":", true, true},
  };
  for (const auto& c : cases) {
    base::writeFileContents(path, c.text);
    testing_peers::LogCapture log;
    auto pin = load();
    EXPECT_EQ(pin->isSet(), c.set) << c.name;
    EXPECT_EQ(pin->isDamaged(), c.damaged) << c.name;
    if (c.damaged) {
      EXPECT_TRUE(log.contains("vault: the app PIN file " + path + " is damaged (")) << c.name;
      pinLock lock;
      auto r = pin->check("135790", &lock);
      EXPECT_TRUE(lock.damaged) << c.name;
      EXPECT_EQ(r.error().message(),
                "vault: the app PIN is locked \u2014 its file is damaged; set a new PIN in Keys");
      ASSERT_TRUE(pin->set("246802"));
      EXPECT_FALSE(pin->isDamaged());
      EXPECT_TRUE(pin->check("246802"));
    }
  }
  // A PIN written with other costs keeps checking with them.
  auto f = sound;
  auto salt = std::string(16, 's');
  f["salt"] = base::hexLower(salt);
  f["kdf"] = {{"t", 2}, {"m", 256}, {"p", 2}};
  f["hash"] = argon2Command("864200", salt, 2, 256, 2, 24);
  base::writeFileContents(path, f.dump());
  EXPECT_TRUE(load()->check("864200"));
}

class PinPromptTest : public VaultPINTest {
 protected:
  void SetUp() override {
    pin = load();
    ASSERT_TRUE(pin->set("112233"));
    prompt = std::make_shared<pinPrompt>(
        pin,
        [this](const std::string& name, const nlohmann::ordered_json& payload) {
          std::lock_guard lock(mu);
          events.emplace_back(name, payload);
        },
        clock);
  }
  // The payload of the n-th event named `name`, waiting for it in real time.
  nlohmann::ordered_json waitEvent(const std::string& name, size_t n = 0) {
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < until) {
      {
        std::lock_guard lock(mu);
        size_t seen = 0;
        for (const auto& [k, v] : events) {
          if (k == name && seen++ == n) return v;
        }
      }
      std::this_thread::sleep_for(5ms);
    }
    return nullptr;
  }
  std::vector<std::string> names() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& e : events) out.push_back(e.first);
    return out;
  }

  std::shared_ptr<vaultPIN> pin;
  std::shared_ptr<pinPrompt> prompt;
  std::mutex mu;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events;
};

TEST_F(PinPromptTest, AWrongPINAsksAgainAndTheRightOneConfirms) {
  testing_peers::LogCapture log;
  auto verified = std::async(std::launch::async, [&] { return prompt->Verify("use the key", 30s); });
  auto request = waitEvent("vault:pin_request");
  const std::string id = request["id"];
  EXPECT_EQ(request["reason"], "use the key");
  EXPECT_EQ(request["timeout_ms"], 30000);
  EXPECT_FALSE(prompt->answer("no-such-prompt", "112233"));
  ASSERT_TRUE(prompt->answer(id, "999999"));
  EXPECT_EQ(waitEvent("vault:pin_wrong")["id"], id);
  ASSERT_TRUE(prompt->answer(id, "112233"));
  EXPECT_TRUE(verified.get());
  EXPECT_EQ(waitEvent("vault:pin_done"), (nlohmann::ordered_json{{"id", id}, {"ok", true}}));
  EXPECT_FALSE(prompt->answer(id, "112233"));  // the prompt is gone
  EXPECT_EQ(log.text().find("112233"), std::string::npos);
  EXPECT_EQ(log.text().find("999999"), std::string::npos);
}

TEST_F(PinPromptTest, NoAnswerInTimeAndALockEndThePrompt) {
  auto verified = std::async(std::launch::async, [&] { return prompt->Verify("r", 30s); });
  const std::string id = waitEvent("vault:pin_request")["id"];
  ASSERT_TRUE(clock.waitForTimers(1, 30s));
  clock.advance(30s);
  auto r = verified.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errPresenceNotConfirmed()));
  EXPECT_EQ(waitEvent("vault:pin_done"),
            (nlohmann::ordered_json{{"id", id}, {"ok", false}, {"why", "timeout"}}));

  for (int i = 0; i < 5; ++i) (void)pin->check("000000");
  auto locked = std::async(std::launch::async, [&] { return prompt->Verify("r", 30s); });
  const std::string second = waitEvent("vault:pin_request", 1)["id"];
  ASSERT_TRUE(prompt->answer(second, "112233"));
  r = locked.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(errPresenceNotConfirmed()));
  EXPECT_NE(r.error().message().find("vault: PIN locked until "), std::string::npos);
  EXPECT_EQ(waitEvent("vault:pin_done", 1),
            (nlohmann::ordered_json{{"id", second},
                                    {"ok", false},
                                    {"why", "locked"},
                                    {"locked_until", base::formatRfc3339(clock.now() + 1min, true)}}));
}

TEST_F(PinPromptTest, TheChainAsksThePINOnlyWhenTheDesktopCannotConfirm) {
  const struct {
    const char* name;
    std::pair<bool, bool> hello;
    bool pinSet;
    bool ok;
  } cases[] = {
      {"confirmed by the desktop", {true, true}, true, true},
      {"cancelled at the desktop", {true, false}, true, false},
      {"no desktop check, no PIN", {false, false}, false, false},
  };
  for (const auto& c : cases) {
    std::shared_ptr<pinPrompt> p = c.pinSet ? prompt : nullptr;
    presenceChain chain([&](const std::string&, base::Duration) { return c.hello; }, p);
    auto r = chain.Verify("r", 30s);
    EXPECT_EQ(r.has_value(), c.ok) << c.name;
    if (!r) {
      EXPECT_TRUE(r.error().is(errPresenceNotConfirmed())) << c.name;
    }
  }
  EXPECT_TRUE(names().empty());

  presenceChain chain(desktopHello, prompt);
  auto verified = std::async(std::launch::async, [&] { return chain.Verify("r", 30s); });
  ASSERT_TRUE(prompt->answer(waitEvent("vault:pin_request")["id"], "112233"));
  EXPECT_TRUE(verified.get());
}

}  // namespace
}  // namespace rizodiv::vault
