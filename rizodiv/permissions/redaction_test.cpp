#include "rizodiv/permissions/redaction.h"

#include <gtest/gtest.h>

#include <string>

#include "rizodiv/permissions/catalog.h"
#include "rizodiv/permissions/grant_prompt.h"

namespace rizodiv::permissions {
namespace {

TEST(RedactDetailTest, ScrubsCredentialsAndKeepsTheRest) {
  struct Case {
    std::string kind;
    std::string in;
    std::string want;
  } cases[] = {
      {"shell_access", "", ""},
      {"shell_access", "ls -la /tmp", "ls -la /tmp"},
      // URLs keep scheme, host with port, path and the peeled tail.
      {"shell_access", "curl HTTPS://user:pw@Example.com:8443/a/b?token=x#frag, then",
       "curl https://Example.com:8443/a/b, then"},
      {"shell_access", "see (http://example.com/x?q=1).", "see (http://example.com/x)."},
      // A URL that does not parse, or has no host, loses only query and fragment.
      {"shell_access", "open http://exa{mple.com/x?secret=1", "open http://exa{mple.com/x"},
      {"shell_access", "open file:///etc/hosts?x=1#y", "open file:///etc/hosts"},
      {"shell_access", "open http://h:port/x?y", "open http://h:port/x"},
      // Bare browser addresses lose user information, query and fragment.
      {"browser_control", "bob:pw@example.com/path/x?session=abc#top", "example.com/path/x"},
      {"browser_js", "example.com?q", "example.com"},
      {"shell_access", "bob:pw@example.com/path?q=1", "bob:pw@example.com/path?q=1"},
      // Header schemes keep their word as written.
      {"shell_access", "curl -H 'X-Upstream: Bearer abc.def-123'",
       "curl -H 'X-Upstream: Bearer <redacted>'"},
      {"shell_access", "curl -H \"X-Upstream: basic dXNlcjpwYXNz\"",
       "curl -H \"X-Upstream: basic <redacted>\""},
      // Under a secret header name the assignment rule takes the scheme word too.
      {"shell_access", "curl -H 'Authorization: Bearer abc'",
       "curl -H 'Authorization: <redacted>'"},
      // Assignments keep the name and separator; quoted values go with their quotes.
      {"shell_access", "export GITHUB_TOKEN=ghp1 && run", "export GITHUB_TOKEN=<redacted> && run"},
      {"shell_access", "run api-key: \"two words\"", "run api-key: <redacted>"},
      {"shell_access", "{\"Password\": 'x y'}", "{\"Password\": <redacted>}"},
      {"shell_access", "x;db.pass=1|y", "x;db.pass=<redacted>|y"},
      // Glued to other letters a secret word does not count.
      {"shell_access", "mytoken=abc", "mytoken=abc"},
      {"shell_access", "bypass=1", "bypass=1"},
      // Options with a separate value; a following option is left alone.
      {"shell_access", "psql --password hunter2 db", "psql --password <redacted> db"},
      {"shell_access", "tool -token 'a b' go", "tool -token <redacted> go"},
      {"shell_access", "tool --token --verbose", "tool --token --verbose"},
      {"shell_access", "ssh-keygen -t ed25519", "ssh-keygen -t ed25519"},
      // Access key ids.
      {"shell_access", "aws s3 ls AKIAABCDEFGHIJKLMNOP", "aws s3 ls <redacted>"},
      // Attached passwords only for MySQL-family clients.
      {"shell_access", "mysql -u root -phunter2 db", "mysql -u root -p<redacted> db"},
      {"shell_access", "tar -phunter2 x", "tar -phunter2 x"},
      // Long runs.
      {"shell_access", "echo abcdefghijklmnopqrs", "echo abcdefghijklmnopqrs"},
      {"shell_access", "echo abcdefghijklmnopqrst", "echo abcdefghijklmnopqrst"},
      {"shell_access", "echo abcdefghijKLMNOPQ12345", "echo <redacted>"},
      {"shell_access", "echo abcdefghijklmnop1234", "echo <redacted>"},
      {"shell_access", "echo abcdefghijklmnopq123", "echo abcdefghijklmnopq123"},
      {"shell_access", "echo abcdefghijklmnopqrst+", "echo <redacted>"},
      {"shell_access", "cat /opt/Abcdefghij0123456789xyz/file",
       "cat /opt/Abcdefghij0123456789xyz/file"},
      {"shell_access", "cat /opt/Abcdefghij0123456789xyz=/f", "cat /opt/<redacted>/f"},
      {"shell_access", "cp a/Abcdefghij0123456789xyz/b .", "cp a/<redacted>/b ."},
      // Placeholders side by side become one.
      {"shell_access", "echo Abcdefghij0123456789xyz  Zyxwvutsrq9876543210abc", "echo <redacted>"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redactDetail(c.kind, c.in), c.want) << c.kind << ": " << c.in;
  }
}

// Passwords that clients take under names of no secret word, credentials of
// several words, and quoted values with escaped quotes inside.
TEST(RedactDetailTest, ScrubsClientPasswordsAndWholeCredentials) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"PGPASSWORD=hunter2 psql -h db", "PGPASSWORD=<redacted> psql -h db"},
      {"env MYSQL_PWD='s3 cret' mysql", "env MYSQL_PWD=<redacted> mysql"},
      {"SSHPASS=hunter2 sshpass -e ssh h", "SSHPASS=<redacted> sshpass -e ssh h"},
      {"sshpass -p hunter2 ssh -p 2222 h", "sshpass -p <redacted> ssh -p 2222 h"},
      {"sshpass -v -p'hunter 2' ssh h", "sshpass -v -p<redacted> ssh h"},
      {"curl -u ann:hunter2 https://h/x", "curl -u <redacted> https://h/x"},
      {"curl -s --user 'ann:hunter 2' h && curl -uann:pw2 h",
       "curl -s --user <redacted> h && curl -u<redacted> h"},
      {"curl --user-agent x h", "curl --user-agent x h"},
      {"redis-cli -h r -a hunter2 ping", "redis-cli -h r -a <redacted> ping"},
      {"redis-cli --askpass ping", "redis-cli --askpass ping"},
      {"curl -H 'Authorization: Token abc def' h", "curl -H 'Authorization: <redacted>' h"},
      {"curl -H \"Proxy-Authorization: Digest username=ann, response=f00d\" h",
       "curl -H \"Proxy-Authorization: <redacted>\" h"},
      {"echo '{\"password\":\"a\\\"b c\"}'", "echo '{\"password\":<redacted>}'"},
      {"tool --token \"a\\\" b\" go", "tool --token <redacted> go"},
      // Near misses stay as they are.
      {"ssh -p 2222 h", "ssh -p 2222 h"},
      {"tar -a -cf x.tgz d", "tar -a -cf x.tgz d"},
      {"PGHOST=db psql", "PGHOST=db psql"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redactDetail("shell_access", c.in), c.want) << c.in;
  }
}

TEST(RedactDetailTest, CutsToTwoHundredCodePointsAfterRedaction) {
  std::string longText;
  for (int i = 0; i < 250; ++i) longText += "é";
  std::string cut;
  for (int i = 0; i < 200; ++i) cut += "é";
  EXPECT_EQ(redactDetail("shell_access", longText), cut);
  EXPECT_EQ(redactDetailUncut("shell_access", longText), longText);
  // The cut counts what is left after redaction.
  std::string secret = "token=" + std::string(300, 'x');
  EXPECT_EQ(redactDetail("shell_access", secret), "token=<redacted>");
}

TEST(RedactDetailTest, HelpersJudgePathsAndRuns) {
  EXPECT_TRUE(looksLikePath("~/x"));
  EXPECT_TRUE(looksLikePath("$HOME/x"));
  EXPECT_TRUE(looksLikePath("../x"));
  EXPECT_FALSE(looksLikePath("/x=1"));
  EXPECT_FALSE(looksLikePath("x/y"));
  EXPECT_FALSE(looksSecretRun("Abcdefghij012345678"));
  EXPECT_TRUE(looksSecretRun("Abcdefghij0123456789"));
  EXPECT_FALSE(looksSecretRun("ABCDEFGHIJKLMNOPQRST"));
  EXPECT_EQ(cutQueryAndFragment("a#b?c"), "a");
  EXPECT_EQ(redactBareURL("a b?c"), "a b?c");
}

TEST(GrantNotificationTextTest, TitlesAndBodiesByCase) {
  struct Case {
    std::string kind;
    std::string detail;
    std::string purpose;
    bool app;
    bool sandboxed;
    std::string title;
    std::string body;
  } cases[] = {
      {"browser_control", "example.com", "", false, true,
       "Nimbrook Rizodiv — cerere control browser",
       "Helper wants to open example.com in your browser."},
      {"browser_control", "", "", false, true, "Nimbrook Rizodiv — cerere control browser",
       "Helper wants to control your browser."},
      {"rizodiv_control", "x", "fix the build", false, true,
       "Nimbrook Rizodiv — desktop control request",
       "Helper wants to see your screen and use your mouse and keyboard. — fix the build"},
      {"app:notes", "", "", true, false, "Nimbrook Rizodiv — install app",
       "Install Notes 1.2 on this computer? It runs without a sandbox on this computer and can "
       "reach all your files. It can read your files."},
      {"app:notes", "", "", true, true, "Nimbrook Rizodiv — install app",
       "Install Notes 1.2 on this computer? It can read your files."},
      {"local_app:3000", "port 3000", "", false, true, "Nimbrook Rizodiv — local app request",
       "Helper wants to use port 3000 on this computer. Allowing opens it for every agent that "
       "may use this computer."},
      {"shell_access", "ls", "tidy up", false, true, "Nimbrook Rizodiv — cerere de acces",
       "Helper is asking for: " + labelFor("shell_access") + " — tidy up"},
  };
  for (const auto& c : cases) {
    grantPrompt p;
    p.kind = c.kind;
    p.agent = "Helper";
    p.detail = c.detail;
    p.who.Purpose = c.purpose;
    if (c.app) {
      appConsentInfo info;
      info.name = "Notes";
      info.version = "1.2";
      info.sandboxed = c.sandboxed;
      info.permissionWords = "read your files";
      p.app = info;
    }
    grantNotification n = grantNotificationText(p);
    EXPECT_EQ(n.title, c.title) << c.kind;
    EXPECT_EQ(n.body, c.body) << c.kind;
  }
}

}  // namespace
}  // namespace rizodiv::permissions
