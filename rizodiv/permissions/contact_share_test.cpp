#include "rizodiv/permissions/contact_share.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "rizodiv/app.h"
#include "rizodiv/cloud_lane.h"
#include "rizodiv/command_road_testing.h"
#include "rizodiv/lane_switch.h"
#include "rizodiv/lane_writer.h"
#include "testing/cloud_fixture.h"
#include "testing/recording_frontend.h"

namespace rizodiv::permissions {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing_peers::eventually;

const std::string kFingerprint(32, 'f');

json request(const std::string& id, json overrides = json::object()) {
  json msg = {{"type", "device.contact_share_request"},
              {"id", id},
              {"agent", "Scheduler"},
              {"account", "owner@example.com"},
              {"contact", "Ana Pop"},
              {"reason", "to send the invitation"},
              {"fingerprint", kFingerprint}};
  msg.update(overrides);
  return msg;
}

TEST(ContactShareParseTest, AcceptsOnlyCompleteRequestsWithinTheirLimits) {
  const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    const char* name;
    json overrides;
    bool valid;
  } cases[] = {
      {"complete", json::object(), true},
      {"upper-case id", {{"id", "0F8FAD5B-D9CB-469F-A165-70867728950E"}}, true},
      {"id without hyphens", {{"id", "0f8fad5bd9cb469fa16570867728950e"}}, false},
      {"id in braces", {{"id", "{0f8fad5b-d9cb-469f-a165-70867728950e}"}}, false},
      {"reason of 500", {{"reason", std::string(500, 'r')}}, true},
      {"reason of 501", {{"reason", std::string(501, 'r')}}, false},
      {"reason of 500 non-ASCII",
       {{"reason",
         [] {
           std::string s;
           for (int i = 0; i < 500; ++i) s += "ă";
           return s;
         }()}},
       true},
      {"agent of 81", {{"agent", std::string(81, 'a')}}, false},
      {"account of 254", {{"account", std::string(254, 'a')}}, true},
      {"account of 255", {{"account", std::string(255, 'a')}}, false},
      {"contact of 201", {{"contact", std::string(201, 'c')}}, false},
      {"blank contact", {{"contact", " \n\t "}}, false},
      {"fingerprint of 31", {{"fingerprint", std::string(31, 'f')}}, false},
      {"fingerprint of 33", {{"fingerprint", std::string(33, 'f')}}, false},
      // 32 code points but more than 32 bytes.
      {"fingerprint not ASCII", {{"fingerprint", "é" + std::string(31, 'f')}}, false},
      // White space around it does not count against it.
      {"fingerprint padded", {{"fingerprint", "  " + kFingerprint + "\n"}}, true},
      {"agent a number", {{"agent", 7}}, false},
  };
  for (const auto& c : cases) {
    auto parsed = parseContactShareRequest(request(id, c.overrides));
    EXPECT_EQ(parsed.has_value(), c.valid) << c.name;
    if (parsed) {
      EXPECT_EQ(parsed->id, id) << c.name;
    }
  }
  json missing = request(id);
  missing.erase("account");
  EXPECT_FALSE(parseContactShareRequest(missing));
}

TEST(ContactShareParseTest, WhiteSpaceRunsBecomeOneSpace) {
  EXPECT_EQ(contactShareText("  to  send\r\n\tthe\u00a0 invite ", 500), "to send the invite");
  EXPECT_EQ(contactShareText(std::string(10, 'x') + "  ", 10), std::string(10, 'x'));
  EXPECT_EQ(contactShareText(json(), 10), "");
  EXPECT_EQ(contactShareText(json::array({"x"}), 10), "");
}

TEST(ContactShareParseTest, TheQuestionNamesAgentContactAccountAndReason) {
  auto parsed = parseContactShareRequest(
      request("0f8fad5b-d9cb-469f-a165-70867728950e", {{"reason", "line\nbreak  and  more"}}));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->message("en"),
            "Agent: Scheduler\nContact: Ana Pop\nGoogle account: owner@example.com\n"
            "Reason: line break and more\n\n"
            "This shares the contact's name, email addresses, phone numbers and organization.");
  EXPECT_EQ(parsed->message("ro"),
            "Agent: Scheduler\nContact: Ana Pop\nCont Google: owner@example.com\n"
            "Motiv: line break and more\n\n"
            "Se partajează numele, adresele de email, numerele de telefon și organizația "
            "acestui contact.");
  EXPECT_EQ(parsed->message("de"), parsed->message("en"));
  EXPECT_EQ(contactShareTexts("ro").title, "Partajezi contactul Google?");
  EXPECT_EQ(contactShareTexts("en").allow, "Allow once");
}

// A window whose question dialogs the test answers; it remembers what it was
// asked and how many questions were ever open at once.
class DialogWindow : public testing_peers::RecordingFrontend {
 public:
  base::Result<std::string> messageDialog(const webhost::MessageDialogOptions& options) override {
    std::unique_lock lock(dialogMu_);
    asked_.push_back(options);
    maxOpen_ = std::max(maxOpen_, ++open_);
    changed_.notify_all();
    changed_.wait(lock, [&] { return !answers_.empty(); });
    base::Result<std::string> answer = std::move(answers_.front());
    answers_.pop_front();
    --open_;
    return answer;
  }
  void answer(base::Result<std::string> answer) {
    std::lock_guard lock(dialogMu_);
    answers_.push_back(std::move(answer));
    changed_.notify_all();
  }
  // True once `n` questions were asked, within 10 s of real time.
  bool waitAsked(size_t n) {
    std::unique_lock lock(dialogMu_);
    return changed_.wait_for(lock, 10s, [&] { return asked_.size() >= n; });
  }
  std::vector<webhost::MessageDialogOptions> asked() {
    std::lock_guard lock(dialogMu_);
    return asked_;
  }
  int maxOpen() {
    std::lock_guard lock(dialogMu_);
    return maxOpen_;
  }

 private:
  std::mutex dialogMu_;
  std::condition_variable changed_;
  std::vector<webhost::MessageDialogOptions> asked_;
  std::deque<base::Result<std::string>> answers_;
  int open_ = 0;
  int maxOpen_ = 0;
};

class ContactShareTest : public testing_peers::CloudFixture {
 protected:
  void SetUp() override {
    CloudFixture::SetUp();
    std::lock_guard lock(app_->mu);
    app_->ctx = std::make_shared<webhost::RuntimeContext>(
        webhost::RuntimeContext{base::background(), &window_});
    app_->noticePost = [this](const std::string& title, const std::string& text,
                              const std::string& open) {
      std::lock_guard notices(noticesMu_);
      notices_.push_back({title, text, open});
    };
  }
  void TearDown() override {
    CloudFixture::TearDown();
    std::lock_guard lock(app_->mu);
    app_->ctx.reset();
  }

  void connect() {
    signIn(deviceToken());
    startTunnel(*app_);
    ASSERT_TRUE(waitHello());
    ASSERT_TRUE(waitStatus("connected"));
  }
  // The decisions the service received so far.
  std::vector<json> decisions() {
    std::vector<json> out;
    for (const auto& e : cloud_.events()) {
      if (e.value("kind", "") == "message" && e["json"].is_object() &&
          e["json"].value("type", "") == "device.contact_share_decision") {
        out.push_back(e["json"]);
      }
    }
    return out;
  }
  bool waitDecisions(size_t n) {
    return eventually([&] { return decisions().size() >= n; });
  }
  size_t pendingCount() {
    std::lock_guard lock(app_->contactShares->mu);
    return app_->contactShares->pending.size();
  }
  // Waits until every admitted request is finished and whatever it queued has
  // reached the service: the lane answers a ping after what it queued before.
  void settle() {
    ASSERT_TRUE(eventually([&] { return pendingCount() == 0; }));
    pingPong();
  }
  // Returns once the lane has handled everything the service sent before.
  void pingPong() {
    ASSERT_TRUE(cloud_.send({{"type", "ping"}}));
    ASSERT_TRUE(cloud_.waitFor(
        [](const json& e) {
          return e.value("kind", "") == "message" && e["json"].is_object() &&
                 e["json"].value("type", "") == "pong";
        },
        10s));
  }

  DialogWindow window_;
  webhost::RuntimeContextPtr savedCtx_;
  std::mutex noticesMu_;
  std::vector<std::vector<std::string>> notices_;
};

TEST_F(ContactShareTest, TheAnswerGoesBackAsTheDecision) {
  connect();
  struct Case {
    const char* id;
    base::Result<std::string> answer;
    bool approve;
  } cases[] = {
      {"11111111-2222-4333-8444-555555555551", std::string("Yes"), true},
      {"11111111-2222-4333-8444-555555555552", std::string("No"), false},
      // Closing the dialog answers the cancel answer, which is deny.
      {"11111111-2222-4333-8444-555555555553", std::string(""), false},
  };
  size_t n = 0;
  for (const auto& c : cases) {
    window_.answer(c.answer);
    ASSERT_TRUE(cloud_.send(request(c.id)));
    ASSERT_TRUE(waitDecisions(++n)) << c.id;
    EXPECT_EQ(decisions().back(), (json{{"type", "device.contact_share_decision"},
                                        {"id", c.id},
                                        {"approve", c.approve},
                                        {"fingerprint", kFingerprint}}))
        << c.id;
  }
  auto asked = window_.asked();
  ASSERT_EQ(asked.size(), 3u);
  EXPECT_EQ(asked[0].type, "question");
  EXPECT_EQ(asked[0].title, "Share Google contact?");
  EXPECT_EQ(asked[0].defaultButton, "No") << "deny is preselected";
  EXPECT_TRUE(asked[0].message.starts_with("Agent: Scheduler\nContact: Ana Pop\n"));
}

TEST_F(ContactShareTest, AnUpperCaseIdIsAnsweredInLowerCaseAndInTheUILanguage) {
  connect();
  {
    std::lock_guard lock(app_->mu);
    app_->language = "ro";
  }
  window_.answer(std::string("Yes"));
  ASSERT_TRUE(cloud_.send(request("ABCDEF01-2222-4333-8444-555555555555")));
  ASSERT_TRUE(waitDecisions(1));
  EXPECT_EQ(decisions()[0]["id"], "abcdef01-2222-4333-8444-555555555555");
  EXPECT_EQ(window_.asked()[0].title, "Partajezi contactul Google?");
  // The buttons are the two answers in that language, not the dialog's own Yes and No.
  EXPECT_EQ(window_.asked()[0].okLabel, "Permite o dată");
  EXPECT_EQ(window_.asked()[0].cancelLabel, "Refuză");
}

TEST_F(ContactShareTest, AQuestionThatCannotBeShownSendsNothing) {
  connect();
  window_.answer(base::fail("cannot ask: no window on this computer"));
  ASSERT_TRUE(cloud_.send(request("11111111-2222-4333-8444-555555555551")));
  ASSERT_TRUE(window_.waitAsked(1));
  settle();
  EXPECT_TRUE(decisions().empty());

  // Without a dialog of its own the window cannot ask, and that is no answer.
  testing_peers::RecordingFrontend plain;
  {
    std::lock_guard lock(app_->mu);
    app_->ctx = std::make_shared<webhost::RuntimeContext>(
        webhost::RuntimeContext{base::background(), &plain});
  }
  ASSERT_TRUE(cloud_.send(request("11111111-2222-4333-8444-555555555552")));
  settle();
  EXPECT_TRUE(decisions().empty());
  std::lock_guard lock(app_->mu);
  app_->ctx = std::make_shared<webhost::RuntimeContext>(
      webhost::RuntimeContext{base::background(), &window_});
}

TEST_F(ContactShareTest, QuestionsComeOneAtATimeAndADuplicateIsAskedOnce) {
  connect();
  const std::string first = "11111111-2222-4333-8444-555555555551";
  const std::string second = "11111111-2222-4333-8444-555555555552";
  ASSERT_TRUE(cloud_.send(request(first)));
  ASSERT_TRUE(window_.waitAsked(1));
  ASSERT_TRUE(cloud_.send(request(first)));
  ASSERT_TRUE(cloud_.send(request(second)));
  ASSERT_TRUE(eventually([&] { return pendingCount() == 2; }));
  EXPECT_EQ(window_.asked().size(), 1u) << "the second waits for the first";

  window_.answer(std::string("Yes"));
  ASSERT_TRUE(window_.waitAsked(2));
  window_.answer(std::string("No"));
  settle();
  auto sent = decisions();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["id"], first);
  EXPECT_EQ(sent[0]["approve"], true);
  EXPECT_EQ(sent[1]["id"], second);
  EXPECT_EQ(sent[1]["approve"], false);
  EXPECT_EQ(window_.asked().size(), 2u);
  EXPECT_EQ(window_.maxOpen(), 1);

  // Once finished, the same id is a new request.
  window_.answer(std::string("Yes"));
  ASSERT_TRUE(cloud_.send(request(first)));
  ASSERT_TRUE(waitDecisions(3));
}

TEST_F(ContactShareTest, TheSixtyFifthPendingRequestIsIgnored) {
  connect();
  auto idOf = [](int i) { return fmt::format("11111111-2222-4333-8444-{:012d}", i); };
  for (int i = 0; i < 65; ++i) ASSERT_TRUE(cloud_.send(request(idOf(i))));
  ASSERT_TRUE(window_.waitAsked(1));
  ASSERT_TRUE(eventually([&] { return pendingCount() == 64; }));
  // The ping comes after all 65 requests, so each was admitted or refused by now.
  pingPong();
  EXPECT_EQ(pendingCount(), 64u);
  for (int i = 0; i < 64; ++i) window_.answer(std::string("No"));
  settle();
  auto sent = decisions();
  ASSERT_EQ(sent.size(), 64u);
  for (const auto& d : sent) EXPECT_NE(d["id"], idOf(64));
}

TEST_F(ContactShareTest, AnAccountChangeWhileTheQuestionIsOpenSendsNothing) {
  connect();
  struct Case {
    const char* name;
    std::function<void()> change;
    std::function<void()> undo;
  } cases[] = {
      {"signed out",
       [&] {
         std::unique_lock signIn(app_->grantSession);
         app_->grantsSignedOut = true;
       },
       [&] {
         std::unique_lock signIn(app_->grantSession);
         app_->grantsSignedOut = false;
       }},
      {"other token",
       [&] {
         std::lock_guard lock(app_->mu);
         app_->token = deviceToken("u2");
       },
       [&] {
         std::lock_guard lock(app_->mu);
         app_->token = deviceToken();
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    ASSERT_TRUE(cloud_.send(request(fmt::format("11111111-2222-4333-8444-{:012d}", n))));
    ASSERT_TRUE(window_.waitAsked(++n)) << c.name;
    c.change();
    window_.answer(std::string("Yes"));
    settle();
    EXPECT_TRUE(decisions().empty()) << c.name;
    c.undo();
  }
}

TEST_F(ContactShareTest, RequestsNobodyMayAnswerAreIgnored) {
  connect();
  const std::string id = "11111111-2222-4333-8444-555555555551";
  // From the local lane.
  road_testing::KeptLane kept(clock_);
  auto lane = std::make_shared<tunnelLane>();
  lane->ws = kept.writer;
  json msg = request(id);
  EXPECT_TRUE(handleLaneMessage(*app_, lane, kept.writer, msg["type"].get<std::string>(), msg,
                                msg.dump().size()));
  // On a writer that is not the cloud lane's current one.
  onContactShareRequest(*app_, kept.writer, msg);
  EXPECT_EQ(pendingCount(), 0u);

  // Before the window exists.
  {
    std::lock_guard lock(app_->mu);
    std::swap(app_->ctx, savedCtx_);
  }
  ASSERT_TRUE(cloud_.send(request(id)));
  settle();
  {
    std::lock_guard lock(app_->mu);
    std::swap(app_->ctx, savedCtx_);
  }
  // While signed out.
  {
    std::lock_guard lock(app_->mu);
    app_->token.clear();
  }
  ASSERT_TRUE(cloud_.send(request(id)));
  settle();
  EXPECT_TRUE(window_.asked().empty());
  EXPECT_TRUE(decisions().empty());
  EXPECT_TRUE(kept.socket->frames().empty());
}

TEST_F(ContactShareTest, AFailedResultTellsThePersonInTheirLanguage) {
  connect();
  struct Case {
    json result;
    const char* language;
    std::vector<std::string> notice;
  } cases[] = {
      {{{"type", "device.contact_share_result"}, {"ok", true}}, "en", {}},
      {{{"type", "device.contact_share_result"}, {"ok", false}},
       "en",
       {"Contact request", "The decision could not be saved. Review the request on the website.",
        ""}},
      {{{"type", "device.contact_share_result"}},
       "ro",
       {"Cerere de contact", "Decizia nu a putut fi salvată. Verifică cererea pe site.", ""}},
      {{{"type", "device.contact_share_result"}, {"ok", "true"}},
       "en",
       {"Contact request", "The decision could not be saved. Review the request on the website.",
        ""}},
  };
  for (const auto& c : cases) {
    {
      std::lock_guard lock(app_->mu);
      app_->language = c.language;
    }
    {
      std::lock_guard lock(noticesMu_);
      notices_.clear();
    }
    ASSERT_TRUE(cloud_.send(c.result));
    settle();
    std::lock_guard lock(noticesMu_);
    if (c.notice.empty()) {
      EXPECT_TRUE(notices_.empty()) << c.result;
    } else {
      ASSERT_EQ(notices_.size(), 1u) << c.result;
      EXPECT_EQ(notices_[0], c.notice);
    }
  }
}

}  // namespace
}  // namespace rizodiv::permissions
