#include "rizodiv/files/ssh_import.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "base/base64.h"
#include "base/clock.h"
#include "base/process.h"
#include "base/testing/temp_dir.h"
#include "rizodiv/account/cloud_web.h"
#include "rizodiv/account/website_policy.h"
#include "rizodiv/app.h"
#include "testing/app_fixture.h"
#include "testing/recording_frontend.h"

namespace rizodiv::files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void putInFolder(const std::string& path, const std::string& data) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << data;
}

std::string runTool(const std::vector<std::string>& argv) {
  base::SpawnOptions opts;
  opts.argv = argv;
  auto r = base::runCapture(opts, "", 1 << 20, 1 << 20, 20s);
  EXPECT_TRUE(r && r->status.exited) << argv[0];
  return r ? r->out : "";
}

// What `ssh -G` says of an alias for the keys we resolve.
std::map<std::string, std::string> sshG(const std::string& config, const std::string& alias) {
  std::map<std::string, std::string> out;
  std::istringstream in(runTool({"ssh", "-G", "-F", config, alias}));
  for (std::string line; std::getline(in, line);) {
    size_t sp = line.find(' ');
    std::string key = line.substr(0, sp);
    if (key == "hostname" || key == "port" || key == "user" || key == "proxyjump") {
      out.emplace(key, line.substr(sp + 1));
    }
  }
  return out;
}

std::string me() { return ::getpwuid(::getuid())->pw_name; }

const char kKey[] =
    "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n";

TEST(SSHConfigWordsTest, SplitsLikeTheClient) {
  struct Case {
    std::string line;
    std::vector<std::string> want;
  } cases[] = {
      {"Host a b", {"Host", "a", "b"}},
      {"  HostName=example.org", {"HostName", "example.org"}},
      {"Port = 2222", {"Port", "=", "2222"}},
      {"User \"two words\" # comment", {"User", "two words"}},
      {"IdentityFile 'a\\b c'", {"IdentityFile", "a\\b c"}},
      {"IdentityFile a\\ b", {"IdentityFile", "a b"}},
      {"Host x=y", {"Host", "x=y"}},
      {"# only a comment", {}},
      {"Host \"\"", {"Host"}},
  };
  for (const auto& c : cases) EXPECT_EQ(sshConfigWords(c.line), c.want) << c.line;
}

TEST(SSHAliasTest, AliasesAndRelativeNames) {
  EXPECT_TRUE(validSSHAlias("web-1.example"));
  EXPECT_TRUE(validSSHAlias(std::string(128, 'a')));
  for (std::string bad : std::vector<std::string>{"", "a*", "a?", "!a", "a[1]", "a/b", "a\\b",
                                                  "a%h", "a b", std::string(129, 'a')}) {
    EXPECT_FALSE(validSSHAlias(bad)) << bad;
  }
  EXPECT_TRUE(safeSSHRelative("config.d/a.conf"));
  EXPECT_TRUE(safeSSHRelative("a..b"));
  for (std::string bad : {"", "/etc/x", "..", "../x", "a/../b", "a/..", "a\\b"}) {
    EXPECT_FALSE(safeSSHRelative(bad)) << bad;
  }
}

class SSHDiscoveryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ssh = fs::canonical(tmp.path()).string() + "/.ssh";
    fs::create_directories(ssh);
  }
  std::map<std::string, SSHConnection> discover() {
    auto found = sshDiscovery(ssh);
    EXPECT_TRUE(found) << found.error().message();
    std::map<std::string, SSHConnection> byAlias;
    if (found) {
      for (auto& c : *found) byAlias[c.Alias] = c;
    }
    return byAlias;
  }

  base::TempDir tmp;
  std::string ssh;
};

TEST_F(SSHDiscoveryTest, ResolvesAsTheClientDoes) {
  putInFolder(ssh + "/config",
       "Host one two\n"
       "  HostName %h.example.org\n"
       "  User deploy\n"
       "Host * !jumpfree\n"
       "  ProxyJump bastion\n"
       "Host three\n"
       "  User first\n"
       "Host three\n"
       "  User second\n"
       "  Port 2222\n"
       "Match host three\n"
       "  User ignored\n"
       "Host jumpfree wild* pct%h\n"
       "  IdentityFile ~/.ssh/work_key\n");
  putInFolder(ssh + "/work_key", kKey);
  auto found = discover();
  std::vector<std::string> aliases;
  for (auto& [alias, c] : found) aliases.push_back(alias);
  EXPECT_EQ(aliases, (std::vector<std::string>{"jumpfree", "one", "three", "two"}));

  EXPECT_EQ(found["one"].Host, "one.example.org");
  EXPECT_EQ(found["two"].Host, "two.example.org");
  EXPECT_EQ(found["two"].Username, "deploy");
  EXPECT_EQ(found["three"].Username, "first");
  EXPECT_EQ(found["three"].Port, "2222");
  EXPECT_EQ(found["one"].Reason, "proxy_unsupported");
  EXPECT_FALSE(found["one"].Importable);
  EXPECT_TRUE(found["jumpfree"].Importable) << found["jumpfree"].Reason;
  EXPECT_EQ(found["jumpfree"].IdentityFile, ssh + "/work_key");
  EXPECT_EQ(found["jumpfree"].Username, me());

  // The client itself agrees on every alias.
  for (auto& [alias, c] : found) {
    auto g = sshG(ssh + "/config", alias);
    EXPECT_EQ(g["hostname"], c.Host) << alias;
    EXPECT_EQ(g["port"], c.Port) << alias;
    EXPECT_EQ(g["user"], c.Username) << alias;
    EXPECT_EQ(g.contains("proxyjump"), c.Reason == "proxy_unsupported") << alias;
  }
}

TEST_F(SSHDiscoveryTest, IncludesAreSortedConfinedAndBounded) {
  putInFolder(ssh + "/config",
       "Include ~/.ssh/conf.d/*.conf\n"
       "Include ../outside.conf\n"
       "Include conf.d\\\\x.conf\n"
       "Include deep/1\n");
  putInFolder(ssh + "/conf.d/b.conf", "Host bee\n  User from-b\n");
  putInFolder(ssh + "/conf.d/a.conf", "Host aye\n  User from-a\nHost bee\n  User from-a\n");
  putInFolder(tmp.join("outside.conf"), "Host outside\n");
  // A chain of includes: deep/1 is at depth 1, deep/5 at depth 5, deep/6 beyond.
  for (int i = 1; i <= 6; ++i) {
    putInFolder(ssh + "/deep/" + std::to_string(i),
         "Host level" + std::to_string(i) + "\nInclude deep/" + std::to_string(i + 1) + "\n");
  }
  auto found = discover();
  EXPECT_EQ(found["bee"].Username, "from-a");
  EXPECT_EQ(found["aye"].Username, "from-a");
  EXPECT_FALSE(found.contains("outside"));
  EXPECT_TRUE(found.contains("level5"));
  EXPECT_FALSE(found.contains("level6"));
}

TEST_F(SSHDiscoveryTest, ThirtyThirdFileIsNotRead) {
  std::string config;
  for (int i = 0; i < 40; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "c/%02d", i);
    putInFolder(ssh + "/" + name, "Host h" + std::to_string(i) + "\n");
  }
  putInFolder(ssh + "/config", "Include c/*\n");
  auto found = discover();
  EXPECT_TRUE(found.contains("h30"));  // config + 31 included files
  EXPECT_FALSE(found.contains("h31"));
}

TEST_F(SSHDiscoveryTest, KeyPlacesAndSizesGiveTheirReasons) {
  putInFolder(tmp.join("elsewhere_key"), kKey);
  putInFolder(ssh + "/big_key", std::string(262145, 'k'));
  putInFolder(ssh + "/ok_key", std::string(262144, 'k'));
  putInFolder(ssh + "/config", "Host outside\n  IdentityFile " + tmp.join("elsewhere_key") +
                            "\n"
                            "Host big\n  IdentityFile big_key\n"
                            "Host ok\n  IdentityFile ok_key\n"
                            "Host missing\n  IdentityFile nothing_here\n"
                            "Host dyn\n  User $USER\n"
                            "Host nokey\n");
  auto found = discover();
  EXPECT_EQ(found["outside"].Reason, "key_outside_ssh");
  EXPECT_EQ(found["big"].Reason, "key_unavailable");
  EXPECT_TRUE(found["ok"].Importable);
  EXPECT_EQ(found["missing"].Reason, "key_unavailable");
  EXPECT_EQ(found["dyn"].Reason, "dynamic_config");
  EXPECT_EQ(found["nokey"].Reason, "key_outside_ssh");
  EXPECT_EQ(toJson(found["ok"]).contains("reason"), false);
}

TEST_F(SSHDiscoveryTest, MissingConfigIsNotExist) {
  auto found = sshDiscovery(ssh);
  ASSERT_FALSE(found);
  EXPECT_TRUE(found.error().isNotExist());
}

TEST_F(SSHDiscoveryTest, KnownHostsMatchAsSshKeygenFindsThem) {
  const std::string kh = ssh + "/known_hosts";
  // Real public keys: the hashing tool parses every line.
  runTool({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", tmp.join("hostkey")});
  std::ifstream pubIn(tmp.join("hostkey.pub"));
  std::string type, blob;
  pubIn >> type >> blob;
  const std::string key = " " + type + " " + blob + "\n";
  putInFolder(kh, "alpha.example,10.0.0.1" + key + "[alpha.example]:2222" + key + "beta.example" + key +
               "@revoked alpha.example" + key + "*.example" + key);
  runTool({"ssh-keygen", "-H", "-f", kh});
  // A line of two fields names no key and is never taken.
  std::ofstream(kh, std::ios::app) << "alpha.example " << type << "\n";
  std::ifstream in(kh);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  ASSERT_TRUE(lines[0].starts_with("|1|"));

  for (auto [host, port] : {std::pair{"alpha.example", "22"}, std::pair{"alpha.example", "2222"},
                            std::pair{"beta.example", "22"}, std::pair{"gamma.example", "22"}}) {
    std::string name = std::string(port) == "22" ? host : "[" + std::string(host) + "]:" + port;
    std::set<std::string> want;
    std::istringstream found(runTool({"ssh-keygen", "-F", name, "-f", kh}));
    for (std::string line; std::getline(found, line);) {
      // Wildcard entries are the client's own business; we match names only.
      if (line.starts_with("#") || line.starts_with("@") || line.starts_with("*")) continue;
      want.insert(line);
    }
    auto got = sshKnownHosts(ssh, host, port, "no-alias");
    EXPECT_EQ(std::set<std::string>(got.begin(), got.end()), want) << name;
    EXPECT_EQ(want.empty(), std::string(host) == "gamma.example") << name;
  }
  EXPECT_FALSE(sshKnownHostMatches("|1|!!!|xx", "alpha.example"));
  EXPECT_FALSE(sshKnownHostMatches("*.example", "*.example"));
}

TEST_F(SSHDiscoveryTest, KnownHostsAreToldPerAliasFromOneReading) {
  // One known_hosts text serves every alias: by host name, by the alias itself,
  // by "[host]:port" off port 22, and none for a host it does not name.
  putInFolder(ssh + "/config",
       "Host web\n  HostName web.example\n"
       "Host byalias\n  HostName elsewhere.example\n"
       "Host odd\n  HostName odd.example\n  Port 2200\n"
       "Host oddon22\n  HostName odd.example\n"
       "Host stranger\n  HostName stranger.example\n");
  putInFolder(ssh + "/known_hosts",
       "web.example ssh-ed25519 AAAA1\n"
       "byalias ssh-ed25519 AAAA2\n"
       "[odd.example]:2200 ssh-ed25519 AAAA3\n");
  auto found = discover();
  ASSERT_EQ(found.size(), 5u);
  EXPECT_TRUE(found["web"].HasKnownHosts);
  EXPECT_TRUE(found["byalias"].HasKnownHosts);
  EXPECT_TRUE(found["odd"].HasKnownHosts);
  EXPECT_FALSE(found["oddon22"].HasKnownHosts);
  EXPECT_FALSE(found["stranger"].HasKnownHosts);
}

TEST_F(SSHDiscoveryTest, ImportReadsKeysOnlyForImportableAliasesNamedOnce) {
  putInFolder(ssh + "/config",
       "Host web\n  HostName web.example\n  IdentityFile web_key\n"
       "Host notpem\n  IdentityFile text_key\n"
       "Host jump\n  IdentityFile web_key\n  ProxyJump b\n");
  putInFolder(ssh + "/web_key", kKey);
  putInFolder(ssh + "/text_key", "just text\n");
  putInFolder(ssh + "/known_hosts", "web.example ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIA1\n");

  auto ok = sshImportSelected(ssh, {"web"});
  ASSERT_TRUE(ok) << ok.error().message();
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ(
      toJson((*ok)[0]),
      nlohmann::json({{"alias", "web"},
                      {"host", "web.example"},
                      {"port", "22"},
                      {"username", me()},
                      {"private_key", kKey},
                      {"known_hosts", "web.example ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIA1"}}));

  struct Case {
    std::vector<std::string> aliases;
    std::string want;
  } cases[] = {
      {{}, "select 1\u201320 SSH aliases"},
      {std::vector<std::string>(21, "web"), "select 1\u201320 SSH aliases"},
      {{"web", "web"}, "SSH alias \"web\" cannot be imported"},
      {{"jump"}, "SSH alias \"jump\" cannot be imported"},
      {{"unknown"}, "SSH alias \"unknown\" cannot be imported"},
      {{"notpem"}, "\"notpem\" does not use a readable PEM/OpenSSH private key"},
  };
  for (const auto& c : cases) {
    auto r = sshImportSelected(ssh, c.aliases);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.want);
  }
}

// A window whose question dialog answers as scripted and records what it asked.
class AskingFrontend : public testing_peers::RecordingFrontend {
 public:
  base::Result<std::string> messageDialog(const webhost::MessageDialogOptions& options) override {
    asked.push_back(options);
    if (onAsk) onAsk();
    return answer;
  }
  base::Result<std::string> answer = std::string("Import");
  std::function<void()> onAsk;
  std::vector<webhost::MessageDialogOptions> asked;
};

class SSHPortalTest : public SSHDiscoveryTest {
 protected:
  void SetUp() override {
    SSHDiscoveryTest::SetUp();
    putInFolder(ssh + "/config", "Host web db\n  HostName %h.example\n  IdentityFile web_key\n");
    putInFolder(ssh + "/web_key", kKey);
  }
  // A gate that allows while `open` holds; counts how often it was asked.
  sshGate gate() {
    return [this] {
      ++asks;
      return open;
    };
  }
  nlohmann::json import(const std::vector<std::string>& aliases, const std::string& locale = "en",
                        webhost::Frontend* w = nullptr) {
    return importSSHConnections(gate(), w ? w : &window, ssh, aliases, locale);
  }

  AskingFrontend window;
  bool open = true;
  int asks = 0;
};

TEST_F(SSHPortalTest, ImportAsksInTheWindowAndImportsOnlyOnYes) {
  struct Case {
    std::string locale;
    base::Result<std::string> answer;
    bool imports;
  } cases[] = {
      {"en", std::string("Import"), true},
      {"en", std::string("Yes"), true},
      {"en", std::string("No"), false},
      {"en", std::string("Cancel"), false},
      {"en", std::string("Importă"), false},
      {"ro", std::string("Importă"), true},
      {"RO-ro", std::string("Yes"), true},
      {"ro", std::string("Import"), false},
      // No way to ask (no display) is a refusal, never a yes.
      {"en", base::fail("cannot ask: no window on this computer"), false},
  };
  for (const auto& c : cases) {
    window.asked.clear();
    window.answer = c.answer;
    auto reply = import({"web", "db"}, c.locale);
    ASSERT_EQ(window.asked.size(), 1u) << c.locale;
    const auto& q = window.asked[0];
    EXPECT_EQ(q.type, "question");
    EXPECT_EQ(q.defaultButton, "No");
    if (c.locale.starts_with("ro") || c.locale.starts_with("RO")) {
      EXPECT_EQ(q.title, "Importă conexiuni SSH");
      EXPECT_EQ(q.okLabel, "Importă");
      EXPECT_EQ(q.cancelLabel, "Anulează");
      EXPECT_EQ(q.message,
                "Imporți web, db în conectorul SSH? Cheile private vor fi trimise către proiectul "
                "Nimbrook selectat și salvate ca date de acces ale conectorului.");
    } else {
      EXPECT_EQ(q.title, "Import SSH connections");
      EXPECT_EQ(q.okLabel, "Import");
      EXPECT_EQ(q.cancelLabel, "Cancel");
      EXPECT_EQ(q.message,
                "Import web, db into the SSH connector? Their private keys will be sent to the "
                "selected Nimbrook project and stored as connector credentials.");
    }
    if (c.imports) {
      ASSERT_TRUE(reply.contains("connections")) << reply.dump();
      ASSERT_EQ(reply["connections"].size(), 2u);
      EXPECT_EQ(reply["connections"][1]["host"], "db.example");
      EXPECT_EQ(reply["connections"][0]["private_key"], kKey);
    } else {
      EXPECT_EQ(reply, nlohmann::json({{"cancelled", true}})) << c.locale;
    }
  }
}

TEST_F(SSHPortalTest, ImportRefusalsComeBeforeTheQuestion) {
  struct Case {
    std::string name;
    std::vector<std::string> aliases;
    bool open;
    bool hasWindow;
    std::string error;
  } cases[] = {
      {"gate closed", {"web"}, false, true, "Sign in to this desktop to import SSH connections"},
      {"none chosen", {}, true, true, "Select 1\u201320 SSH aliases"},
      {"too many", std::vector<std::string>(21, "web"), true, true, "Select 1\u201320 SSH aliases"},
      {"pattern", {"web", "w*"}, true, true, "Invalid SSH alias"},
      {"no window", {"web"}, true, false, "Native confirmation unavailable"},
  };
  for (const auto& c : cases) {
    window.asked.clear();
    open = c.open;
    auto reply =
        importSSHConnections(gate(), c.hasWindow ? &window : nullptr, ssh, c.aliases, "en");
    EXPECT_EQ(reply, nlohmann::json({{"error", c.error}})) << c.name;
    EXPECT_TRUE(window.asked.empty()) << c.name;
  }
}

TEST_F(SSHPortalTest, SessionEndingDuringTheImportReturnsNoKeys) {
  // Signed out while the question is open.
  window.onAsk = [this] { open = false; };
  EXPECT_EQ(import({"web"}), nlohmann::json({{"error", "Session changed. Scan again."}}));
  EXPECT_EQ(asks, 2);

  // Signed out while the keys were read: the gate's third ask.
  window.onAsk = nullptr;
  open = true;
  asks = 0;
  sshGate third = [this] { return ++asks < 3; };
  EXPECT_EQ(importSSHConnections(third, &window, ssh, {"web"}, "en"),
            nlohmann::json({{"error", "Session changed. Scan again."}}));
  EXPECT_EQ(asks, 3);

  // A failure of the import itself is its own sentence.
  EXPECT_EQ(import({"missing"}),
            nlohmann::json({{"error", "SSH alias \"missing\" cannot be imported"}}));
}

TEST_F(SSHPortalTest, DiscoveryAnswers) {
  auto listed = discoverSSHConnections(gate(), ssh);
  ASSERT_EQ(listed["connections"].size(), 2u) << listed.dump();
  EXPECT_EQ(listed["connections"][0]["alias"], "web");
  EXPECT_EQ(asks, 2);

  open = false;
  EXPECT_EQ(discoverSSHConnections(gate(), ssh),
            nlohmann::json({{"error", "Sign in to this desktop to discover SSH connections"}}));
  asks = 0;
  sshGate second = [this] { return ++asks < 2; };
  EXPECT_EQ(discoverSSHConnections(second, ssh),
            nlohmann::json({{"error", "Session changed. Scan again."}}));

  open = true;
  EXPECT_EQ(discoverSSHConnections(gate(), tmp.join("no-ssh")),
            nlohmann::json({{"connections", nlohmann::json::array()}}));
  fs::remove(ssh + "/config");
  fs::create_directory(ssh + "/config");
  EXPECT_EQ(discoverSSHConnections(gate(), ssh),
            nlohmann::json({{"error", "Could not read ~/.ssh/config"}}));
}

std::string tokenExpiringAt(int64_t exp) {
  return "e30." + base::base64RawUrlEncode(nlohmann::json({{"exp", exp}, {"sub", "u"}}).dump()) +
         ".c2ln";
}

TEST(SSHPortalGateTest, NeedsCurrentAccessALiveSessionAndTheServiceOrigin) {
  const base::TimePoint now = base::TimePoint{} + std::chrono::seconds(1'800'000'000);
  sshPortalState live;
  live.websiteAllowed = true;
  live.hasSession = true;
  live.user = {{"ID", "user-1"}, {"Email", "a@b.c"}};
  live.token = tokenExpiringAt(1'800'000'600);
  live.server = "https://portal.example.test:8443/";
  live.protectedLocalOrigin = "http://127.0.0.1:3000";

  struct Case {
    std::string name;
    std::function<void(sshPortalState&)> change;
    std::string origin;
    bool allowed;
  } cases[] = {
      {"service origin", nullptr, "https://portal.example.test:8443", true},
      {"protected local origin", nullptr, "http://127.0.0.1:3000", true},
      {"other port", nullptr, "https://portal.example.test", false},
      {"other scheme", nullptr, "http://portal.example.test:8443", false},
      {"trailing slash", nullptr, "https://portal.example.test:8443/", false},
      {"look-alike host", nullptr, "https://portal.example.test.evil:8443", false},
      {"local origin with a path", nullptr, "http://127.0.0.1:3000/", false},
      {"no local origin", [](auto& s) { s.protectedLocalOrigin.clear(); }, "http://127.0.0.1:3000",
       false},
      {"empty origin and no local origin", [](auto& s) { s.protectedLocalOrigin.clear(); }, "",
       false},
      {"user id in another case",
       [](auto& s) {
         s.user = {{"id", "user-1"}};
       },
       "https://portal.example.test:8443", true},
      {"access not current", [](auto& s) { s.websiteAllowed = false; },
       "https://portal.example.test:8443", false},
      {"no session", [](auto& s) { s.hasSession = false; }, "https://portal.example.test:8443",
       false},
      {"user without id",
       [](auto& s) {
         s.user = {{"ID", ""}};
       },
       "https://portal.example.test:8443", false},
      {"user not an object", [](auto& s) { s.user = "user-1"; }, "https://portal.example.test:8443",
       false},
      {"token expired", [](auto& s) { s.token = tokenExpiringAt(1'800'000'000); },
       "https://portal.example.test:8443", false},
      {"token without exp", [](auto& s) { s.token = tokenExpiringAt(0); },
       "https://portal.example.test:8443", false},
      {"token of two parts", [](auto& s) { s.token = "e30.e30"; },
       "https://portal.example.test:8443", false},
      {"token padded", [&](auto& s) { s.token = s.token.substr(0, s.token.size() - 5) + "=.c2ln"; },
       "https://portal.example.test:8443", false},
  };
  for (const auto& c : cases) {
    sshPortalState s = live;
    if (c.change) c.change(s);
    EXPECT_EQ(sshImportFrameAllowed(s, c.origin, now), c.allowed) << c.name;
  }
}

class SSHPortalAppTest : public testing_peers::AppFixture {};

// The gate reads the website policy and the portal's web session the program holds:
// the service's own origin gets in only while both are current.
TEST_F(SSHPortalAppTest, ProgramStateLetsTheServiceInOnlyWithAccessAndASession) {
  const int64_t nowSecs =
      std::chrono::duration_cast<std::chrono::seconds>(clock_.now().time_since_epoch()).count();
  auto allowed = [&](const std::string& origin) {
    return sshImportFrameAllowed(sshPortalStateOf(*app_), origin, clock_.now());
  };
  {
    std::lock_guard lock(app_->mu);
    app_->server = "https://portal.example.test";
    app_->protectedLocalOrigin = "http://127.0.0.1:3000";
    auto policy = std::make_shared<account::WebsitePolicyView>();
    policy->allowed = true;
    policy->approvalStatus = "approved";
    policy->role = "full_access";
    policy->deviceID = "dev-1";
    app_->websitePolicy = policy;
    app_->websitePolicyChecked = clock_.now();
  }
  // No web session yet.
  EXPECT_FALSE(allowed("https://portal.example.test"));
  {
    std::lock_guard lock(app_->mu);
    app_->cloudWeb = std::make_shared<account::cloudWebSession>();
    app_->cloudWeb->token = tokenExpiringAt(nowSecs + 600);
    app_->cloudWeb->user = {{"id", "user-1"}};
  }
  EXPECT_TRUE(allowed("https://portal.example.test"));
  EXPECT_TRUE(allowed("http://127.0.0.1:3000"));
  EXPECT_FALSE(allowed("https://elsewhere.example.test"));
  // Access that was not confirmed for 20 s no longer counts.
  clock_.advance(std::chrono::seconds(21));
  EXPECT_FALSE(allowed("https://portal.example.test"));
}

}  // namespace
}  // namespace rizodiv::files
