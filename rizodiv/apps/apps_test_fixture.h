// A signed-in App whose apps runtime installs from a loopback stand-in of the
// service (testing/app_files_peer.py) with manifests signed by a test key, and
// whose cloud lane is a list of the messages it was given.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/hash.h"
#include "base/task_runner.h"
#include "base/testing/file_contents.h"
#include "base/testing/scoped_env.h"
#include "base/testing/temp_dir.h"
#include "base/time_format.h"
#include "rizodiv/app.h"
#include "rizodiv/apps/apps_runtime.h"
#include "rizodiv/apps/apps_services.h"
#include "rizodiv/apps/manifest.h"
#include "rizodiv/permissions/grant_prompt.h"
#include "rizodiv/permissions/prompt_services.h"
#include "testing/app_fixture.h"
#include "testing/fake_tokens.h"
#include "testing/python_peer.h"

namespace rizodiv::apps {

inline const std::string kTestSigningSeed(32, '\x2a');

// The lowest port the kernel hands out for outgoing connections and bind(0);
// a port below it cannot be taken by another test's client socket while an
// app is between runs.
inline int ephemeralPortsStart() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  if (in >> low && low > 0) return low;
  return 32768;
}

// A loopback port in the apps' range that nothing listens on now, below the
// ephemeral range where one exists.
inline int freeAppPort() {
  const int first = kMinAppPort;
  int last = std::min(kMaxAppPort, ephemeralPortsStart() - 1);
  if (last - first < 100) last = kMaxAppPort;
  const int span = last - first + 1;
  static std::atomic<int> next{static_cast<int>(::getpid() % span)};
  for (int i = 0; i < span; ++i) {
    const int port = first + next.fetch_add(1) % span;
    if (port == kBuiltinLocalPort) continue;
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return port;
  }
  return 0;
}

// The small test app, a Python script (testing/small_app.py).
inline std::string appBytes() {
  return base::fileContents(RIZODIV_SOURCE_DIR "/testing/small_app.py");
}

// Polls `done` for up to `limit` of real time.
inline bool waitFor(const std::function<bool()>& done,
                    std::chrono::milliseconds limit = std::chrono::seconds(60)) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// How the stand-in serves a published version.
struct publishing {
  std::optional<std::string> servedBytes = {};
  int artifactStatus = 200;
  int manifestStatus = 200;
  std::optional<std::string> artifactRef = {};
  std::string platform = "linux/amd64";
  std::string version = "1.2.0";
  std::string versionID = "r9";
};

class AppsServiceFixture : public testing_peers::AppFixture {
 protected:

  void SetUp() override {
    AppFixture::SetUp();
    xdg_.emplace("XDG_DATA_HOME", home + "/xdg");
    peer_.emplace("app_files_peer.py", std::vector<std::string>{"--dir", dir_.path()});
    port_ = freeAppPort();
    server_ = "http://127.0.0.1:" + std::to_string(peer_->port());
    token_ = testing_peers::unsignedToken(R"({"sub":"u1","company_id":"c7"})");
    {
      std::lock_guard lock(app_->mu);
      app_->server = server_;
      app_->token = token_;
    }
    rt_ = appsRT(*app_);
    rt_->trustedKeys = [] {
      return std::vector<std::string>{base::ed25519PublicKey(kTestSigningSeed)};
    };
    rt_->statusSender = [this]() -> std::function<bool(const std::string&)> {
      return [this](const std::string& m) {
        std::lock_guard lock(mu_);
        if (laneDown_) return false;
        sent_.push_back(nlohmann::json::parse(m));
        return true;
      };
    };
    rt_->launchFn = [this](const std::string&) { ++launches_; };
    rt_->notify = [this](const std::string&, const std::string& body) {
      std::lock_guard lock(mu_);
      notes_.push_back(body);
    };
    ASSERT_TRUE(rt_->publishCurrent().current);
  }

  void TearDown() override {
    rt_->stopAll(std::chrono::seconds(5));
    EXPECT_TRUE(base::waitForSpawnedTasks(std::chrono::seconds(30))) << "an apps task did not end";
  }

  // Serves a signed manifest of app a1 ("notes"), version 1.2.0 unless told
  // otherwise, whose file is `bytes`, and the file itself; offers name it.
  void publish(const std::string& bytes) { publish(bytes, publishing()); }
  void publish(const std::string& bytes, const publishing& how) {
    const auto now = clock_.now();
    nlohmann::json payload{
        {"schema", 1},
        {"app", {{"id", "a1"}, {"company_id", "c7"}, {"slug", "notes"}, {"name", "Notes"}}},
        {"version", {{"id", how.versionID}, {"semver", how.version}}},
        {"assigned_port", port_},
        {"permissions", nlohmann::json::object()},
        {"artifacts",
         {{{"platform", how.platform},
           {"path", "c7/a1/" + how.versionID + "/notes"},
           {"sha256", base::hexLower(base::sha256(bytes))},
           {"size", bytes.size()}}}},
        {"published_at", base::formatRfc3339(now - std::chrono::hours(1), true)},
        {"expires", base::formatRfc3339(now + std::chrono::hours(24 * 30), true)},
    };
    payload_ = payload.dump();
    const std::string envelope =
        nlohmann::json{{"payload", base::base64Encode(payload_)},
                       {"signature",
                        base::base64Encode(base::ed25519Sign(kTestSigningSeed, payload_))}}
            .dump();
    write("manifest", envelope);
    write("artifact", how.servedBytes.value_or(bytes));
    const std::string artifactPath = "/api/apps/v1/device/artifacts/a1/" + how.versionID;
    const nlohmann::json routes{
        {"/api/apps/v1/device/manifest/" + how.versionID,
         {{"status", how.manifestStatus}, {"file", "manifest"}}},
        {artifactPath, {{"status", how.artifactStatus}, {"file", "artifact"}}}};
    write("routes.json", routes.dump());
    ref_ = how.artifactRef.value_or(artifactPath);
    version_ = how.version;
    versionID_ = how.versionID;
  }

  // The same artifact path on a second server of this host, on another port.
  std::string otherPortRef() {
    if (!other_) {
      other_.emplace("app_files_peer.py", std::vector<std::string>{"--dir", otherDir_.path()});
    }
    return "http://127.0.0.1:" + std::to_string(other_->port()) +
           "/api/apps/v1/device/artifacts/a1/r9";
  }
  bool otherPortAsked() const { return std::filesystem::exists(otherDir_.join("requests.jsonl")); }

  appOffer offer() const {
    appOffer o;
    o.AppID = "a1";
    o.Slug = "notes";
    o.Name = "Notes";
    o.Version = version_;
    o.VersionID = versionID_;
    o.Port = port_;
    o.Artifact.URL = ref_;
    return o;
  }
  static permissions::grantRequester who() {
    permissions::grantRequester w;
    w.Kind = "user";
    return w;
  }

  std::string pendingKind() {
    if (!app_->grants) return {};
    std::lock_guard lock(app_->grants->mu);
    return app_->grants->pending ? app_->grants->pending->kind : std::string();
  }
  // The id of the install question once it is put; empty when it never is.
  std::string waitForPrompt() {
    std::string id;
    waitFor([&] {
      if (!app_->grants) return false;
      std::lock_guard lock(app_->grants->mu);
      const auto& p = app_->grants->pending;
      if (p && p->kind == "app:notes") id = p->id;
      return !id.empty();
    });
    return id;
  }
  void answerPrompt(bool approve, const std::string& via) {
    const std::string id = waitForPrompt();
    ASSERT_FALSE(id.empty()) << "the install question was not put";
    permissions::resolveGrant(*app_, id, approve, false, approve ? -1 : 0, via, false);
  }

  std::optional<AppRow> row(const std::string& id = "a1") {
    for (const auto& r : rt_->view().apps) {
      if (r.ID == id) return r;
    }
    return std::nullopt;
  }
  bool consentNeeded() {
    auto r = row();
    return r && r->ConsentNeeded && !r->Installing;
  }
  bool flowActive() {
    auto r = row();
    return r && (r->Installing || r->ConsentNeeded);
  }

  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(dir_.join("requests.jsonl"));
    for (std::string line; std::getline(in, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  void clearRequests() { std::filesystem::remove(dir_.join("requests.jsonl")); }
  std::vector<nlohmann::json> messagesOfType(const std::string& type) {
    std::lock_guard lock(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& m : sent_) {
      if (m.value("type", "") == type) out.push_back(m);
    }
    return out;
  }
  int launches() const { return launches_.load(); }

  void write(const std::string& name, const std::string& bytes) {
    std::ofstream(dir_.join(name), std::ios::binary) << bytes;
  }

  std::optional<base::ScopedEnv> xdg_;
  base::TempDir dir_;
  base::TempDir otherDir_;
  std::optional<testing_peers::PythonPeer> peer_;
  std::optional<testing_peers::PythonPeer> other_;
  int port_ = 0;
  std::string server_;
  std::string token_;
  std::string payload_;
  std::string ref_;
  std::string version_;
  std::string versionID_;
  std::shared_ptr<appsRuntime> rt_;
  std::mutex mu_;
  std::vector<nlohmann::json> sent_;
  bool laneDown_ = false;
  std::vector<std::string> notes_;
  std::atomic<int> launches_{0};
};

}  // namespace rizodiv::apps
