#include <gtest/gtest.h>

#include <string>

#include "rizodiv/permissions/command_filter.h"
#include "rizodiv/permissions/command_screen_test_fixture.h"

namespace rizodiv::permissions {
namespace {

using screen_test::CommandFilterTest;
using screen_test::denied;

TEST(SubstituteVariablesTest, PutsInOnlyTheGivenNamesOnce) {
  const ShellVariables vars = {{"A", "x"}, {"B", "$A"}, {"A", "y"}, {"E", ""}};
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"$A ${A} $AB ${AB} $B", "y y $AB ${AB} $A"},
      {"${A", "${A"},
      {"$", "$"},
      {"a$A$A", "ayy"},
      {"no variables", "no variables"},
      {"${A:?unset} ${A-w} ${A:=w} ${A:+set} ${AB:-w}", "y y y set ${AB:-w}"},
      {"${E:-w} ${E-w} ${E:+set}${E+set} ${E:?}", "w  set "},
      {"${A%.*} ${A:-w", "y ${A:-w"},
      {"${E:-${A}x} ${A:+$B}", "yx $A"},
  };
  for (const auto& c : cases) EXPECT_EQ(substituteVariables(c.text, vars), c.want) << c.text;
}

TEST(ExpandPathTokenTest, ExpandsHomeReferencesOnlyAtAPathBoundary) {
  base::ScopedEnv appData("APPDATA", std::nullopt);
  base::ScopedEnv localAppData("LOCALAPPDATA", std::string("/data/local"));
  const std::string home = "/home/ann";
  struct Case {
    std::string word;
    std::string want;
  } cases[] = {
      {"~", "/home/ann"},
      {"~/.ssh/id_rsa", "/home/ann/.ssh/id_rsa"},
      {"~\\.ssh\\id_rsa", "/home/ann/.ssh/id_rsa"},
      {"$home/.aws//credentials", "/home/ann/.aws/credentials"},
      {"${HOME}/x/../y", "/home/ann/y"},
      {"%UserProfile%\\.ssh\\id_ed25519", "/home/ann/.ssh/id_ed25519"},
      {"%HOMEPATH%", "/home/ann"},
      {"%APPDATA%\\gcloud", "/home/ann/AppData/Roaming/gcloud"},
      {"%LOCALAPPDATA%/x", "/data/local/x"},
      {"~bob/x", ""},
      {"$HOMEDIR/x", ""},
      {".env", ""},
      {"/etc/shadow", "/etc/shadow"},
  };
  for (const auto& c : cases) EXPECT_EQ(expandPathToken(c.word, home), c.want) << c.word;
  EXPECT_EQ(expandPathToken("~/x", ""), "");
  EXPECT_EQ(expandPathToken("%LOCALAPPDATA%/x", ""), "/data/local/x");
}

}  // namespace
}  // namespace rizodiv::permissions
