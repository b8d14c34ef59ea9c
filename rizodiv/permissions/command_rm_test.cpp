#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "rizodiv/permissions/command_filter.h"
#include "rizodiv/permissions/command_screen_test_fixture.h"

namespace rizodiv::permissions {
namespace {

using screen_test::CommandFilterTest;
using screen_test::denied;

// rm is judged by the folder each operand names once the shell has expanded
// what it can before running anything.
TEST_F(CommandFilterTest, RmOfTheHomeIsSeenByEverySpelling) {
  std::filesystem::create_directories(home + "/proj");
  std::filesystem::create_directories(home + "/.cache");
  const std::string name = std::filesystem::path(home).filename().string();
  // The home's folder, its last letter a wildcard.
  std::string above = std::filesystem::path(home).parent_path().string();
  above.back() = '?';
  passwd* me = ::getpwuid(::getuid());
  ASSERT_NE(me, nullptr);
  const std::string login = me->pw_name;
  struct Case {
    std::string cwd;
    std::string command;
    std::string kind;  // "" for a command that passes
  } cases[] = {
      {home, "rm -rf \"${HOME:?}\"", "destructive_rm"},
      {home, "rm -rf ${HOME:?HOME is not set}/", "destructive_rm"},
      {home, "rm -rf \"${HOME:-/tmp/x}\"", "destructive_rm"},
      {home, "rm -rf ${HOME-x}", "destructive_rm"},
      {home, "rm -rf ${HOME:+/}", "destructive_rm"},
      {home, "rm -rf ~" + login, "destructive_rm"},
      {home, "rm -rf build ~" + login + "/", "destructive_rm"},
      {home, "rm -rf build ~www-data", "destructive_rm"},
      {home, "rm -rf build \"${HOME:?}\"/*", "destructive_rm"},
      {home, "rm -rf build $HOME/../" + name, "destructive_rm"},
      {home + "/proj", "rm -rf build ../../" + name, "destructive_rm"},
      {home, "rm --rec --force build ~", "destructive_rm"},
      {home, "rm -r -v --for -- build ~/", "destructive_rm"},
      {home, "cd ~ && rm -rf *", "destructive_rm"},
      {home, "timeout 5 rm -rf ~+", "destructive_rm"},
      {home, "rm -rf \"${HOME:?}/build\"", ""},
      {home, "rm -rf ${HOME:+build}", ""},
      {home, "rm -r \"${HOME:?}\"", ""},
      {home, "rm -rf ~/.. ./", ""},
      {home + "/proj", "rm -rf *", ""},
      {home, "cd proj && rm -rf *", ""},
      {home + "/proj", "cd .. && rm -rf *", "destructive_rm"},
      {home, "rm -rf ~nosuchlogin-4f2a", ""},
      // Every parameter form of HOME, PWD and OLDPWD, as bash evaluates it.
      {home, "rm -rf \"${HOME%/}\"", "destructive_rm"},
      {home, "rm -rf \"${HOME%%/nothing*}\"", "destructive_rm"},
      {home, "rm -rf \"${HOME/no-such-part/x}\"", "destructive_rm"},
      {home, "rm -rf ${HOME:0} build", "destructive_rm"},
      {home, "rm -rf \"${HOME[0]}\"", "destructive_rm"},
      {home, "rm -rf \"${HOME%/*}/" + name + "\"", "destructive_rm"},
      {home, "cd && rm -rf \"$PWD\"", "destructive_rm"},
      {home + "/proj", "rm -rf \"${PWD%/proj}\"", "destructive_rm"},
      {home, "cd proj && rm -rf \"$OLDPWD\"", "destructive_rm"},
      {home, "cd proj && rm -rf ~-", "destructive_rm"},
      // What cannot be evaluated here may be the home.
      {home, "rm -rf \"$OLDPWD\"", "destructive_rm"},
      {home, "rm -rf \"${HOME@Q}\"", "destructive_rm"},
      {home, "rm -rf \"${HOME:x}\"", "destructive_rm"},
      {home, "rm -rf \"${!HOME}\"", "destructive_rm"},
      {home, "rm -rf x{1..300}", "destructive_rm"},
      // Braces and globs against the disk.
      {home, "rm -rf {build,~}", "destructive_rm"},
      {home, "rm -rf ~{,/build}", "destructive_rm"},
      {home, "rm -rf /hom?", "destructive_rm"},
      {home, "rm -rf /h[o]me/", "destructive_rm"},
      {home, "rm -rf ~/../*", "destructive_rm"},
      {home, "rm -rf ~/../" + name.substr(0, 2) + "*", "destructive_rm"},
      {home + "/proj", "cd && rm -rf ?*", "destructive_rm"},
      {home, "rm -rf .[!.]*", "destructive_rm"},
      {home, "rm -rf /*/" + name.substr(0, 1) + "*", "destructive_rm"},
      {home, "rm -rf build " + above + "/" + name, "destructive_rm"},
      {home, "rm -rf build " + above + "/no-such-entry " + above + "/../*.nothing", ""},
      // xargs given the home by a command whose output is known.
      {home, "echo ~ | xargs rm -rf", "destructive_rm"},
      {home, "printf '%s\\n' \"$HOME\" | xargs -I{} nice rm -rf {}", "destructive_rm"},
      {home, "pwd | xargs rm -rf", "destructive_rm"},
      {home, "find ~ -maxdepth 0 | xargs -r rm -rf", "destructive_rm"},
      {home, "realpath proj/.. | xargs rm -rf", "destructive_rm"},
      // find runs rm on what it reaches, or deletes it.
      {home, "find ~ -maxdepth 0 -exec rm -rf {} +", "destructive_rm"},
      {home, "find ~ -mindepth 1 -maxdepth 1 -exec rm -rf {} +", "destructive_rm"},
      {home, "nice find -L ~ -depth -execdir timeout 5 rm -rf {} \\;", "destructive_rm"},
      {home, "find \"$HOME\" -delete", "destructive_rm"},
      {home, "find proj -name x -o -delete", ""},
      {home, "find ~ -name x -o -exec rm -rf {} +", "destructive_rm"},
      // Near misses.
      {home, "rm -rf build \"${HOME}/build\"", ""},
      {home, "rm -rf build \"${PWD}/build\"", ""},
      {home, "rm -rf \"${HOME%/}/build\" \"${HOME/#$HOME/x}\"", ""},
      {home, "cd proj && rm -rf \"$OLDPWD/build\"", ""},
      {home, "find ~ -name '*.tmp' -delete", ""},
      {home, "find ~ -maxdepth 1 -type d -empty -exec rm -rf {} +", ""},
      {home, "find ~ -maxdepth 0 -exec ls {} +", ""},
      {home, "echo build | xargs rm -rf", ""},
      {home, "cat list | xargs rm -rf", ""},
      {home + "/proj", "rm -rf ?* .[!.]*", ""},
      {home, "rm -rf build{1,2} x{1..20}", ""},
      {home, "rm -rf ~/*.log /tmp/*.nothing-here", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checkCommandFiltered(state, c.command, c.cwd).kind, c.kind) << c.command;
  }
  state.grantSeconds("destructive_rm", 600);
  EXPECT_EQ(checkCommandFiltered(state, "rm -rf \"${HOME:?}\"", home).kind, "");
}

}  // namespace
}  // namespace rizodiv::permissions
