#include "rizodiv/permissions/command_expansion.h"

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
      {"${B#$} ${A/y/${E:-z}} ${A:0:1} ${A^} ${A@Q}", "A z y Y ${A@Q}"},
      {"${E:-${A}x} ${A:+$B}", "yx $A"},
  };
  for (const auto& c : cases) EXPECT_EQ(substituteVariables(c.text, vars), c.want) << c.text;
}

// One evaluator for every parameter form bash has of a set variable.
TEST(EvaluateParameterTest, GivesWhatBashGivesOrNothing) {
  const std::string value = "/home/Ann/src.tar.gz";
  const auto word = [](std::string_view w) -> std::optional<std::string> { return std::string(w); };
  struct Case {
    std::string op;
    std::optional<std::string> want;
  } cases[] = {
      {"", value},
      {":-x", value},
      {"+x", "x"},
      {":?", value},
      {"#*/", "home/Ann/src.tar.gz"},
      {"##*/", "src.tar.gz"},
      {"%.*", "/home/Ann/src.tar"},
      {"%%.*", "/home/Ann/src"},
      {"%/", value},
      {"#/home", "/Ann/src.tar.gz"},
      {"/a/o", "/home/Ann/src.tor.gz"},
      {"//a/o", "/home/Ann/src.tor.gz"},
      {"//[aA]/", "/home/nn/src.tr.gz"},
      {"/#?home/", "/Ann/src.tar.gz"},
      {"/#/X", "X/home/Ann/src.tar.gz"},
      {"/%/X", "/home/Ann/src.tar.gzX"},
      {"//", value},
      {"/%.gz", "/home/Ann/src.tar"},
      {"/%.gz/.xz", "/home/Ann/src.tar.xz"},
      {"/Ann", "/home//src.tar.gz"},
      {"/n/&", std::nullopt},
      {":6", "Ann/src.tar.gz"},
      {":6:3", "Ann"},
      {": -6", "tar.gz"},
      {":(-6):3", "tar"},
      {":1:-7", "home/Ann/src"},
      {":99", ""},
      {":a", std::nullopt},
      {"^^", "/HOME/ANN/SRC.TAR.GZ"},
      {",,", "/home/ann/src.tar.gz"},
      {"[0]", value},
      {"[1]", std::nullopt},
      {"@Q", std::nullopt},
      {"~~", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(command_screen::evaluateParameter(value, c.op, word, 1 << 20), c.want) << c.op;
  }
  bool tooLarge = false;
  EXPECT_EQ(command_screen::evaluateParameter("aaaa", "//a/xxxx", word, 8, &tooLarge),
            std::nullopt);
  EXPECT_TRUE(tooLarge);
  // A wildcard pattern on a long value is not tried at every place.
  EXPECT_EQ(command_screen::evaluateParameter(std::string(5000, 'a'), "//a*/b", word, 1 << 20),
            std::nullopt);
}

TEST(ExpandWordAsBashTest, BracesTildesAndKnownVariables) {
  const command_screen::KnownValues known{
      .home = "/home/ann", .pwd = "/home/ann/src", .oldpwd = "/home/ann"};
  using Words = std::vector<std::string>;
  struct Case {
    std::string word;
    std::optional<Words> want;
  } cases[] = {
      {"a{b,c}d", Words{"abd", "acd"}},
      {"{x,{1..3}}", Words{"x", "1", "2", "3"}},
      {"{a..e..2}", Words{"a", "c", "e"}},
      {"{b}", Words{"{b}"}},
      {"${HOME}x", Words{"/home/annx"}},
      {"{~,~+,~-}/", Words{"/home/ann/", "/home/ann/src/", "/home/ann/"}},
      {"$PWD/../${OLDPWD##*/}", Words{"/home/ann/src/../ann"}},
      {"${#HOME} $OTHER ${OTHER%/}", Words{"9 $OTHER ${OTHER%/}"}},
      {"${HOME:-{a,b}}", Words{"/home/ann"}},
      {"${HOME@U}", std::nullopt},
      {"~1", std::nullopt},
      {"x{1..999}", std::nullopt},
      {"{a,b}{c,d}{e,f}{g,h}{i,j}{k,l}{m,n}{o,p}{q,r}", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(command_screen::expandWordAsBash(c.word, known), c.want) << c.word;
  }
  EXPECT_EQ(command_screen::expandWordAsBash("$OLDPWD", {.home = "/home/ann"}), std::nullopt);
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
