#include "rizodiv/files/ssh_import.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "base/process.h"
#include "base/testing/temp_dir.h"

namespace rizodiv::files {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void spit(const std::string& path, const std::string& data) {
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
  spit(ssh + "/config",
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
  spit(ssh + "/work_key", kKey);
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
  spit(ssh + "/config",
       "Include ~/.ssh/conf.d/*.conf\n"
       "Include ../outside.conf\n"
       "Include conf.d\\\\x.conf\n"
       "Include deep/1\n");
  spit(ssh + "/conf.d/b.conf", "Host bee\n  User from-b\n");
  spit(ssh + "/conf.d/a.conf", "Host aye\n  User from-a\nHost bee\n  User from-a\n");
  spit(tmp.join("outside.conf"), "Host outside\n");
  // A chain of includes: deep/1 is at depth 1, deep/5 at depth 5, deep/6 beyond.
  for (int i = 1; i <= 6; ++i) {
    spit(ssh + "/deep/" + std::to_string(i),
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
    spit(ssh + "/" + name, "Host h" + std::to_string(i) + "\n");
  }
  spit(ssh + "/config", "Include c/*\n");
  auto found = discover();
  EXPECT_TRUE(found.contains("h30"));  // config + 31 included files
  EXPECT_FALSE(found.contains("h31"));
}

TEST_F(SSHDiscoveryTest, KeyPlacesAndSizesGiveTheirReasons) {
  spit(tmp.join("elsewhere_key"), kKey);
  spit(ssh + "/big_key", std::string(262145, 'k'));
  spit(ssh + "/ok_key", std::string(262144, 'k'));
  spit(ssh + "/config", "Host outside\n  IdentityFile " + tmp.join("elsewhere_key") +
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
  spit(kh, "alpha.example,10.0.0.1" + key + "[alpha.example]:2222" + key + "beta.example" + key +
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

TEST_F(SSHDiscoveryTest, ImportReadsKeysOnlyForImportableAliasesNamedOnce) {
  spit(ssh + "/config",
       "Host web\n  HostName web.example\n  IdentityFile web_key\n"
       "Host notpem\n  IdentityFile text_key\n"
       "Host jump\n  IdentityFile web_key\n  ProxyJump b\n");
  spit(ssh + "/web_key", kKey);
  spit(ssh + "/text_key", "just text\n");
  spit(ssh + "/known_hosts", "web.example ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIA1\n");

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

}  // namespace
}  // namespace rizodiv::files
