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
  const std::string name = std::filesystem::path(home).filename().string();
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
  };
  for (const auto& c : cases) {
    EXPECT_EQ(checkCommandFiltered(state, c.command, c.cwd).kind, c.kind) << c.command;
  }
  state.grantSeconds("destructive_rm", 600);
  EXPECT_EQ(checkCommandFiltered(state, "rm -rf \"${HOME:?}\"", home).kind, "");
}

}  // namespace
}  // namespace rizodiv::permissions
