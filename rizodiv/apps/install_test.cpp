#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/base64.h"
#include "base/hash.h"
#include "base/task_runner.h"
#include "base/testing/file_contents.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "base/time_format.h"
#include "rizodiv/activity_log.h"
#include "rizodiv/app.h"
#include "rizodiv/apps/apps_runtime.h"
#include "rizodiv/apps/apps_services.h"
#include "rizodiv/permissions/grant_prompt.h"
#include "rizodiv/permissions/prompt_services.h"
#include "rizodiv/apps/apps_test_fixture.h"
#include "testing/python_peer.h"

namespace rizodiv::apps {
namespace {

using namespace std::chrono_literals;

TEST(ArtifactURLTest, AcceptsOnlyTheSignInServersOwnOriginUnderTheArtifactsPath) {
  const std::string server = "https://apps.test:8443";
  const std::string good = "https://apps.test:8443/api/apps/v1/device/artifacts/a1/r9";
  const struct {
    std::string server, ref;
    bool ok;
  } cases[] = {
      {server, "/api/apps/v1/device/artifacts/a1/r9", true},
      {server, good, true},
      {server, "HTTPS://APPS.test:8443/api/apps/v1/device/artifacts/x", true},
      {"https://apps.test", "https://apps.test:443/api/apps/v1/device/artifacts/x", true},
      // Another port of the same host is another server: the token must not go there.
      {server, "https://apps.test:9443/api/apps/v1/device/artifacts/a1/r9", false},
      {server, "https://apps.test/api/apps/v1/device/artifacts/a1/r9", false},
      {"https://apps.test", "https://apps.test:8443/api/apps/v1/device/artifacts/x", false},
      {server, "http://apps.test:8443/api/apps/v1/device/artifacts/a1/r9", false},
      {server, "https://apps.test.evil:8443/api/apps/v1/device/artifacts/a1", false},
      {server, "https://user@apps.test:8443/api/apps/v1/device/artifacts/a1", false},
      {server, good + "#frag", false},
      {server, "/api/apps/v1/device/artifacts/../manifest/r9", false},
      {server, "/api/apps/v1/device/artifacts/a1\\r9", false},
      {server, "/api/apps/v1/device/other/a1", false},
      {server, "//apps.test:8443/api/apps/v1/device/artifacts/a1", false},
      {server, "api/apps/v1/device/artifacts/a1", false},
  };
  for (const auto& c : cases) {
    auto got = artifactURL(c.server, c.ref);
    EXPECT_EQ(got.has_value(), c.ok) << c.server << " " << c.ref;
    if (!c.ok && got.has_value() == false) {
      EXPECT_EQ(got.error().message(),
                "The app's download is not on the Nimbrook server this computer is signed in "
                "to, so it was not fetched.")
          << c.ref;
    }
  }
  EXPECT_EQ(artifactURL("not a server", "/api/apps/v1/device/artifacts/a").error().message(),
            "The sign-in server's address is not valid.");
  EXPECT_EQ(*artifactURL("http://127.0.0.1:7000", "/api/apps/v1/device/artifacts/a"),
            "http://127.0.0.1:7000/api/apps/v1/device/artifacts/a");
}

TEST(OfferAgainstManifestTest, NamesTheFirstDifference) {
  appManifest m;
  m.App.ID = "a1";
  m.App.Slug = "notes";
  m.Version.ID = "r9";
  m.AssignedPort = 30200;
  const appArtifact art{"linux/amd64", "p", std::string(64, 'a'), 10};
  appOffer o;
  o.AppID = "a1";
  o.Slug = "notes";
  o.VersionID = "r9";
  o.Artifact.SHA256 = std::string(64, 'A');
  EXPECT_TRUE(checkOfferAgainstManifest(art, o, m));
  const struct {
    std::function<void(appOffer&)> change;
    std::string what;
  } cases[] = {
      {[](appOffer& x) { x.AppID = "a2"; }, "the app"},
      {[](appOffer& x) { x.Slug = "other"; }, "the app's name"},
      {[](appOffer& x) { x.VersionID = "r8"; }, "the version"},
      {[](appOffer& x) { x.Port = 30201; },
       "the port: the offer says 30201, the signed manifest 30200"},
      {[](appOffer& x) { x.Artifact.Platform = "windows/amd64"; }, "the platform"},
      {[](appOffer& x) { x.Artifact.SHA256 = std::string(64, 'b'); }, "the checksum"},
      {[](appOffer& x) { x.Artifact.Size = 11; }, "the size"},
  };
  for (const auto& c : cases) {
    appOffer changed = o;
    c.change(changed);
    auto st = checkOfferAgainstManifest(art, changed, m);
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().message(), "The offer does not match the signed manifest (" + c.what + ").");
  }
}

class AppsInstallTest : public AppsServiceFixture {};

TEST_F(AppsInstallTest, AnOfferIsInstalledOnceThePersonAllowsIt) {
  publish(appBytes());
  auto d = rt_->beginInstall(offer(), who(), nullptr);
  EXPECT_EQ(d.state, "consent_pending");
  ASSERT_EQ(rt_->snapshot("a1")->State, "consent_pending");
  answerPrompt(true, permissions::kViaLocal);
  ASSERT_TRUE(waitFor([&] { return rt_->snapshot("a1")->State == "installed"; }));

  const auto rec = *rt_->snapshot("a1");
  EXPECT_TRUE(rec.Enabled);
  EXPECT_EQ(rec.Version, "1.2.0");
  EXPECT_EQ(rec.Port, port_);
  EXPECT_EQ(rec.Consent.By, "local");
  EXPECT_GT(rec.Consent.At, 0);
  EXPECT_GT(rec.InstalledAt, 0);
  EXPECT_EQ(rec.Artifact.SHA256, base::hexLower(base::sha256(appBytes())));
  EXPECT_EQ(rec.Platform, "linux/amd64");
  const std::string bin = rt_->binPath("notes");
  EXPECT_EQ(base::fileContents(bin), appBytes());
  struct stat st{};
  ASSERT_EQ(::stat(bin.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(base::fileContents(rt_->appDir("notes") + "/manifest.json"), payload_);
  EXPECT_FALSE(std::filesystem::exists(bin + ".partial"));
  EXPECT_TRUE(waitFor([&] { return launches() == 1; }));

  const auto sent = messagesOfType("app.consent");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["approve"], true);
  EXPECT_EQ(sent[0]["by"], "local");
  for (const auto& r : requests()) {
    EXPECT_EQ(r["authorization"], "Bearer " + token_) << r.dump();
  }
  ASSERT_EQ(requests().size(), 2u);
  EXPECT_EQ(requests()[0]["path"], "/api/apps/v1/device/manifest/r9");
  EXPECT_EQ(requests()[1]["accept"], "application/octet-stream");
  const auto logs = GetLogs(*app_);
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back().Action, "app_install");
  EXPECT_EQ(logs.back().Status, "ok");
  EXPECT_EQ(logs.back().Detail, "installed 1.2.0, allowed at this computer");
}

// The most this process held in memory at once since the last reset, in KiB.
int64_t peakKiB(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field)) return std::stoll(line.substr(std::strlen(field)));
  }
  return -1;
}

TEST_F(AppsInstallTest, ALargeAppGoesToDiskWithoutBeingHeldInMemory) {
  {
    std::string bytes(96 << 20, '\0');
    for (size_t i = 0; i < bytes.size(); i += 4096) bytes[i] = static_cast<char>(i >> 12);
    publish(bytes);
  }
  // Starts counting the peak anew from what the process holds now.
  {
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
  }
  const int64_t before = peakKiB("VmRSS:");
  ASSERT_GT(before, 0);
  ASSERT_EQ(rt_->beginInstall(offer(), who(), nullptr).state, "consent_pending");
  answerPrompt(true, permissions::kViaLocal);
  ASSERT_TRUE(waitFor([&] { return rt_->snapshot("a1")->State == "installed"; }, 120s))
      << rt_->snapshot("a1")->State << " " << rt_->snapshot("a1")->LastError;
  EXPECT_TRUE(checkAppFile(rt_->binPath("notes"), rt_->snapshot("a1")->Artifact.SHA256, 96 << 20));
  const int64_t peak = peakKiB("VmHWM:");
  // A file held whole would add its 96 MiB at least.
  EXPECT_LT(peak - before, 32 << 10) << "peak " << peak << " KiB, before " << before << " KiB";
}

TEST_F(AppsInstallTest, AFailedFreshInstallLeavesNothingOnDisk) {
  const std::string bytes = appBytes();
  const struct {
    std::string name;
    std::function<void()> setUp;
    std::string want;
    bool asks = true;
  } cases[] = {
      {"digest", [&] { publish(bytes, {.servedBytes = std::string(bytes.size(), 'x')}); },
       "The download does not match the checksum in the signed manifest."},
      {"one byte more", [&] { publish(bytes, {.servedBytes = bytes + "x"}); },
       "The download is not the size the signed manifest says."},
      {"artifact missing", [&] { publish(bytes, {.artifactStatus = 404}); },
       "The Nimbrook cloud did not give the app's file (HTTP 404)."},
      {"manifest missing", [&] { publish(bytes, {.manifestStatus = 403}); },
       "The Nimbrook cloud did not give the app's manifest (HTTP 403).", false},
      {"another port", [&] { publish(bytes, {.artifactRef = otherPortRef()}); },
       "The app's download is not on the Nimbrook server this computer is signed in to, so it "
       "was not fetched."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.setUp();
    clearRequests();
    ASSERT_EQ(rt_->beginInstall(offer(), who(), nullptr).state, "consent_pending");
    if (c.asks) answerPrompt(true, permissions::kViaLocal);
    ASSERT_TRUE(waitFor([&] { return rt_->snapshot("a1")->State == "failed"; }, 20s))
        << rt_->snapshot("a1")->State << " " << rt_->snapshot("a1")->LastError;
    const auto rec = *rt_->snapshot("a1");
    EXPECT_EQ(rec.LastError, c.want);
    EXPECT_FALSE(rec.Enabled);
    EXPECT_FALSE(std::filesystem::exists(rt_->appDir("notes")));
    EXPECT_EQ(launches(), 0);
    EXPECT_FALSE(otherPortAsked());
    ASSERT_TRUE(waitFor([&] { return !flowActive(); }));
  }
}

TEST_F(AppsInstallTest, AManifestSignedForAnotherPlatformIsRefusedBeforeAnyDownload) {
  publish(appBytes(), {.platform = "windows/amd64"});
  ASSERT_EQ(rt_->beginInstall(offer(), who(), nullptr).state, "consent_pending");
  ASSERT_TRUE(waitFor([&] { return rt_->snapshot("a1")->State == "failed"; }, 20s))
      << rt_->snapshot("a1")->State << " " << rt_->snapshot("a1")->LastError;
  EXPECT_FALSE(rt_->snapshot("a1")->LastError.empty());
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(rt_->appDir("notes")));
}

TEST_F(AppsInstallTest, ADeclineIsReportedAndTheAppIsNotInstalled) {
  publish(appBytes());
  ASSERT_EQ(rt_->beginInstall(offer(), who(), nullptr).state, "consent_pending");
  // A decline from the phone still tells the cloud "local".
  answerPrompt(false, permissions::kViaMobile);
  ASSERT_TRUE(waitFor([&] { return rt_->snapshot("a1")->State == "failed"; }));
  EXPECT_EQ(rt_->snapshot("a1")->LastError, "You declined the install on this computer.");
  const auto sent = messagesOfType("app.consent");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["approve"], false);
  EXPECT_EQ(sent[0]["by"], "local");
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_FALSE(std::filesystem::exists(rt_->appDir("notes")));
}

TEST_F(AppsInstallTest, LapsedQuestionsAreAskedAgainAtMostThreeTimes) {
  publish(appBytes());
  ASSERT_EQ(rt_->beginInstall(offer(), who(), nullptr).state, "consent_pending");
  for (int i = 0; i < 3; ++i) {
    answerPrompt(false, permissions::kViaTimeout);
    ASSERT_TRUE(waitFor([&] { return consentNeeded(); })) << i;
    EXPECT_EQ(rt_->snapshot("a1")->State, "consent_pending");
    if (i < 2) clock_.advance(60s);
  }
  // The third lapse sets no timer: a minute later nobody is asked.
  clock_.advance(61s);
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(pendingKind().empty());
  EXPECT_TRUE(consentNeeded());
  const auto logs = GetLogs(*app_);
  EXPECT_EQ(logs.back().Status, "consent_pending");
  EXPECT_EQ(logs.back().Detail, "nobody answered; the install is waiting");
  // The person can still ask for it.
  EXPECT_EQ(rt_->reoffer("a1"), "");
  answerPrompt(true, permissions::kViaLocal);
  ASSERT_TRUE(waitFor([&] { return rt_->snapshot("a1")->State == "installed"; }));
}

TEST_F(AppsInstallTest, DecisionsOnOffersForAppsAlreadyHere) {
  publish(appBytes());
  ASSERT_EQ(rt_->beginInstall(offer(), who(), nullptr).state, "consent_pending");
  ASSERT_FALSE(waitForPrompt().empty());
  // A second offer while the run asks is busy and changes nothing.
  EXPECT_EQ(rt_->beginInstall(offer(), who(), nullptr).state, "busy");
  appOffer other = offer();
  other.AppID = "b2";
  auto d = rt_->beginInstall(other, who(), nullptr);
  EXPECT_EQ(d.code, "slug_conflict");
  EXPECT_EQ(d.message, "Another app on this computer already uses the name notes. Remove it first.");
  answerPrompt(true, permissions::kViaLocal);
  ASSERT_TRUE(waitFor([&] { return rt_->snapshot("a1")->State == "installed"; }));
  ASSERT_TRUE(waitFor([&] { return launches() == 1; }));

  appOffer older = offer();
  older.Version = "1.1.0";
  older.VersionID = "r8";
  d = rt_->beginInstall(older, who(), nullptr);
  EXPECT_EQ(d.code, "version_downgrade");
  EXPECT_EQ(d.message,
            "Version 1.2.0 is installed, and the offer is for the older 1.1.0. An older version "
            "is only installed when the cloud says that is meant.");
  // The same version again only launches an idle app.
  rt_->update("a1", [](appRecord& r) { r.State = "stopped"; });
  EXPECT_EQ(rt_->beginInstall(offer(), who(), nullptr).state, "installed");
  EXPECT_TRUE(waitFor([&] { return launches() == 2; }));
}

TEST_F(AppsInstallTest, UninstallDuringTheQuestionAnswersItAndEndsTheFlow) {
  publish(appBytes());
  ASSERT_EQ(rt_->beginInstall(offer(), who(), nullptr).state, "consent_pending");
  ASSERT_FALSE(waitForPrompt().empty());
  ASSERT_TRUE(rt_->uninstall("a1"));
  EXPECT_TRUE(pendingKind().empty());
  ASSERT_TRUE(waitFor([&] { return !flowActive(); }));
  // Once the cloud has been told, the removed record is forgotten.
  EXPECT_FALSE(rt_->snapshot("a1").has_value());
  EXPECT_FALSE(std::filesystem::exists(rt_->appDir("notes")));
  EXPECT_TRUE(messagesOfType("app.consent").empty());
}

TEST_F(AppsInstallTest, AnOfferReplayedAfterRemovalIsAskedAboutAgain) {
  publish(appBytes());
  ASSERT_EQ(rt_->beginInstall(offer(), who(), nullptr).state, "consent_pending");
  answerPrompt(true, permissions::kViaLocal);
  ASSERT_TRUE(waitFor([&] { return rt_->snapshot("a1")->State == "installed"; }));
  ASSERT_TRUE(rt_->uninstall("a1"));
  ASSERT_EQ(rt_->beginInstall(offer(), who(), nullptr).state, "consent_pending");
  EXPECT_FALSE(waitForPrompt().empty());
  answerPrompt(false, permissions::kViaLocal);
  ASSERT_TRUE(waitFor([&] { return rt_->snapshot("a1")->State == "failed"; }));
  EXPECT_FALSE(std::filesystem::exists(rt_->appDir("notes")));
}

TEST_F(AppsInstallTest, TheCloudOffersThroughTheCommandAndTheInstallsMessage) {
  publish(appBytes());
  const nlohmann::json entry{{"app_id", "a1"},
                             {"slug", "notes"},
                             {"name", "Notes"},
                             {"version", "1.2.0"},
                             {"version_id", "r9"},
                             {"port", port_},
                             {"artifact", {{"url", ref_}}}};
  nlohmann::json cmd = entry;
  cmd["action"] = "app_install";
  EXPECT_EQ(executeAppVerb(*app_, base::background(), cmd),
            (nlohmann::json{{"ok", true}, {"state", "consent_pending"}}));
  ASSERT_FALSE(waitForPrompt().empty());
  EXPECT_EQ(executeAppVerb(*app_, base::background(), cmd),
            (nlohmann::json{{"ok", true}, {"state", "busy"}}));
  answerPrompt(true, permissions::kViaLocal);
  ASSERT_TRUE(waitFor([&] { return rt_->snapshot("a1")->State == "installed"; }));

  // The installs message offers an older version without saying it is meant.
  nlohmann::json older = entry;
  older["state"] = "offered";
  older["version"] = "1.0.0";
  older["version_id"] = "r1";
  rt_->onAppInstalls({{"type", "app.installs"}, {"installs", {older}}});
  const auto logs = GetLogs(*app_);
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back().Status, "refused");
  EXPECT_EQ(logs.back().Detail.rfind("version_downgrade: Version 1.2.0 is installed", 0), 0u)
      << logs.back().Detail;
  EXPECT_EQ(rt_->snapshot("a1")->Version, "1.2.0");
}

}  // namespace
}  // namespace rizodiv::apps
