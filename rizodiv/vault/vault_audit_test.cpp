#include "rizodiv/vault/vault_audit.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <vector>

#include "base/process.h"
#include "base/testing/file_contents.h"
#include "base/testing/temp_dir.h"
#include "base/time_format.h"
#include "testing/log_capture.h"

namespace rizodiv::vault {
namespace {

using namespace std::chrono_literals;

const base::TimePoint kT0 = base::parseRfc3339("2026-03-01T10:00:00Z").value();

vaultAuditEntry entry(int i) {
  vaultAuditEntry e;
  e.Time = kT0 + std::chrono::milliseconds(1500 * i);
  e.SecretID = "0f8fad5b-d9cb-469f-a165-70867728950e";
  e.Label = "Weather";
  e.AgentSlug = "scout";
  e.Method = "GET";
  e.Host = "api.example.com";
  e.Path = "/v1/items/" + std::to_string(i);
  e.Status = 200;
  e.Outcome = "ok";
  return e;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string joinLines(const std::vector<std::string>& ls) {
  std::string out;
  for (const auto& l : ls) out += l + "\n";
  return out;
}

void replaceOnce(std::string& s, const std::string& from, const std::string& to) {
  auto at = s.find(from);
  ASSERT_NE(at, std::string::npos) << from;
  s.replace(at, from.size(), to);
}

vaultChainStatus chainOf(const std::string& path) { return readVaultAudit(path, 500).chain; }

class VaultAuditTest : public ::testing::Test {
 protected:
  // Writes `n` lines through a writer of its own.
  void writeLines(int n) {
    auto w = vaultAudit::open(path);
    ASSERT_TRUE(w.has_value());
    for (int i = 1; i <= n; ++i) ASSERT_TRUE((*w)->append(entry(i)).has_value());
  }
  base::TempDir dir;
  std::string path = dir.join("data/vault-audit.jsonl");
};

TEST_F(VaultAuditTest, LinesChainAndAnOutsideVerifierAgrees) {
  writeLines(10);
  const std::string text = base::fileContents(path);
  auto ls = lines(text);
  ASSERT_EQ(ls.size(), 10u);
  EXPECT_TRUE(ls[0].starts_with(
      R"({"ts":"2026-03-01T10:00:01.5Z","secret_id":"0f8fad5b-d9cb-469f-a165-70867728950e","label":"Weather","agent_slug":"scout","method":"GET","host":"api.example.com","path":"/v1/items/1","status":200,"outcome":"ok","prev":"","hash":")"))
      << ls[0];
  EXPECT_NE(ls[0].find(R"("outcome":"ok","prev":"","hash":")"), std::string::npos);
  EXPECT_EQ(std::filesystem::status(path).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // A second implementation of the chain rule reads the file as we wrote it.
  base::SpawnOptions o;
  o.argv = {"/usr/bin/python3", "-c", R"(
import hashlib, json, sys
prev = ""
for n, line in enumerate(open(sys.argv[1], "rb").read().split(b"\n")[:-1], 1):
    e = json.loads(line)
    body = line[:-67] + b'""}'
    assert hashlib.sha256(body).hexdigest() == e["hash"], n
    assert e["prev"] == prev, n
    assert list(e)[-1] == "hash", n
    prev = e["hash"]
print("chain ok", n)
)",
            path};
  o.stdoutMode = base::StdioMode::kPipe;
  o.stderrMode = base::StdioMode::kPipe;
  auto r = base::runCapture(o, "", 1 << 16, 1 << 16, std::chrono::seconds(60));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->out, "chain ok 10\n") << r->err;

  auto read = readVaultAudit(path, 3);
  EXPECT_TRUE(read.chain.OK);
  EXPECT_EQ(read.chain.Lines, 10);
  ASSERT_EQ(read.entries.size(), 3u);
  EXPECT_EQ(read.entries[0].Path, "/v1/items/10");
  EXPECT_EQ(read.entries[2].Path, "/v1/items/8");
  EXPECT_EQ(read.entries[0].Time, entry(10).Time);
}

TEST_F(VaultAuditTest, EditsRemovalsAndReordersBreakTheChainAtTheFirstChange) {
  writeLines(6);
  const auto good = lines(base::fileContents(path));
  const struct {
    const char* name;
    std::function<void(std::vector<std::string>&)> edit;
    int64_t brokenAt;
    const char* reason;
    int64_t lines;
  } cases[] = {
      {"status changed, still valid JSON",
       [](auto& ls) { replaceOnce(ls[2], "\"status\":200", "\"status\":201"); }, 3,
       "hash_mismatch", 6},
      {"JSON broken", [](auto& ls) { ls[3].insert(5, "\""); }, 4, "unparsable", 6},
      {"hash field cut", [](auto& ls) { ls[1].erase(ls[1].size() - 10, 5); }, 2, "unparsable", 6},
      {"line removed", [](auto& ls) { ls.erase(ls.begin() + 2); }, 3, "hash_mismatch", 5},
      {"two lines swapped", [](auto& ls) { std::swap(ls[1], ls[2]); }, 2, "hash_mismatch", 6},
      {"empty line", [](auto& ls) { ls.insert(ls.begin() + 4, ""); }, 5, "unparsable", 7},
      {"first line removed", [](auto& ls) { ls.erase(ls.begin()); }, 1, "hash_mismatch", 5},
      {"two edits: only the first counts",
       [](auto& ls) {
         replaceOnce(ls[1], "Weather", "Weathex");
         ls[4] = "garbage";
       },
       2, "hash_mismatch", 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ls = good;
    c.edit(ls);
    base::writeFileContents(path, joinLines(ls));
    auto chain = chainOf(path);
    EXPECT_FALSE(chain.OK);
    EXPECT_EQ(chain.BrokenAt, c.brokenAt);
    EXPECT_EQ(chain.Reason, c.reason);
    EXPECT_EQ(chain.Lines, c.lines);
  }
  base::writeFileContents(path, joinLines(good));
  EXPECT_TRUE(chainOf(path).OK);
  // Lines after a removed one verify again: the later entries are all read.
  auto ls = good;
  ls.erase(ls.begin() + 1);
  base::writeFileContents(path, joinLines(ls));
  EXPECT_EQ(readVaultAudit(path, 500).entries.size(), 5u);
}

TEST_F(VaultAuditTest, ATornLastLineCostsOneBreakAndNewLinesChainOnTheLineBefore) {
  writeLines(4);
  std::string text = base::fileContents(path);
  auto ls = lines(text);
  base::writeFileContents(path, text.substr(0, text.size() - ls[3].size() / 2));

  testing_peers::LogCapture log;
  auto w = vaultAudit::open(path);
  ASSERT_TRUE(w.has_value());
  EXPECT_TRUE(log.contains("does not verify (unparsable at line 4 of 4); new lines continue after it"))
      << log.text();
  ASSERT_TRUE((*w)->append(entry(5)).has_value());
  ASSERT_TRUE((*w)->append(entry(6)).has_value());

  auto after = lines(base::fileContents(path));
  ASSERT_EQ(after.size(), 6u);
  auto read = readVaultAudit(path, 10);
  EXPECT_EQ(read.chain.BrokenAt, 4);
  EXPECT_EQ(read.chain.Reason, "unparsable");
  EXPECT_EQ(read.chain.Lines, 6);
  ASSERT_EQ(read.entries.size(), 5u);
  EXPECT_EQ(read.entries[1].Prev, read.entries[2].Hash);  // line 5 chains onto line 3
}

TEST_F(VaultAuditTest, AnOverLongRequestNeverDisablesTheLog) {
  auto w = vaultAudit::open(path);
  ASSERT_TRUE(w.has_value());
  auto huge = entry(1);
  huge.Method = std::string(1 << 20, 'M');
  huge.Path = "/" + std::string(2 << 20, 'p');
  huge.Detail = std::string(1 << 20, '\x01');  // six bytes each once escaped
  ASSERT_TRUE((*w)->append(huge).has_value());
  ASSERT_TRUE((*w)->append(entry(2)).has_value());

  // The next start opens the file, and its chain holds.
  auto reopened = vaultAudit::open(path);
  ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
  ASSERT_TRUE((*reopened)->append(entry(3)).has_value());
  auto read = readVaultAudit(path, 10);
  EXPECT_TRUE(read.chain.OK);
  EXPECT_EQ(read.chain.Lines, 3);
  ASSERT_EQ(read.entries.size(), 3u);
  EXPECT_EQ(read.entries[2].Method.size(), 2048u);
  EXPECT_TRUE(read.entries[2].Path.starts_with("/ppp"));
}

TEST_F(VaultAuditTest, ALineOverTheLimitStopsReadingAndTheOpen) {
  writeLines(2);
  std::string text = base::fileContents(path);
  text += std::string((1 << 20) + 10, 'x') + "\n";
  base::writeFileContents(path, text);

  testing_peers::LogCapture log;
  auto opened = vaultAudit::open(path);
  ASSERT_FALSE(opened.has_value());
  EXPECT_TRUE(opened.error().message().starts_with("vault audit " + path + ": "));
  auto read = readVaultAudit(path, 10);
  EXPECT_EQ(read.entries.size(), 2u);
  EXPECT_EQ(read.chain.BrokenAt, 3);
  EXPECT_EQ(read.chain.Reason, "unparsable");
  EXPECT_TRUE(log.contains("stopped at line 3"));
}

TEST_F(VaultAuditTest, MissingAndUnreadableFiles) {
  auto missing = readVaultAudit(path, 10);
  EXPECT_TRUE(missing.chain.OK);
  EXPECT_EQ(missing.chain.Lines, 0);
  EXPECT_FALSE(std::filesystem::exists(path));

  std::filesystem::create_directories(path);  // a folder where the file should be
  auto unreadable = readVaultAudit(path, 10);
  EXPECT_FALSE(unreadable.chain.OK);
  EXPECT_TRUE(unreadable.entries.empty());
  auto w = vaultAudit::open(path);
  EXPECT_FALSE(w.has_value());
}

TEST(AuditURLTest, HostWithoutPortAndEscapedPathOnly) {
  const struct {
    const char* url;
    const char* host;
    const char* path;
  } cases[] = {
      {"https://api.example.com:8443/v1/a%20b?key=SECRET#frag", "api.example.com", "/v1/a%20b"},
      {"https://API.example.com/", "API.example.com", "/"},
      {"https://[2001:db8::1]/x", "2001:db8::1", "/x"},
      {"::not a url", "", ""},
  };
  for (const auto& c : cases) {
    auto [host, p] = auditURL(c.url);
    EXPECT_EQ(host, c.host) << c.url;
    EXPECT_EQ(p, c.path) << c.url;
  }
}

}  // namespace
}  // namespace rizodiv::vault
