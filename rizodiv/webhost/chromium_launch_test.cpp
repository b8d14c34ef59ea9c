#include "rizodiv/webhost/chromium_launch.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace rizodiv::webhost {
namespace {

constexpr std::string_view kFeaturesSwitch = "--disable-features=";

std::vector<std::string> featureSwitches(const std::vector<std::string>& args) {
  std::vector<std::string> found;
  for (const auto& arg : args) {
    if (arg.starts_with(kFeaturesSwitch)) found.push_back(arg.substr(kFeaturesSwitch.size()));
  }
  return found;
}

std::vector<std::string> splitList(const std::string& list) {
  std::vector<std::string> items;
  size_t from = 0;
  for (size_t comma; (comma = list.find(',', from)) != std::string::npos; from = comma + 1) {
    items.push_back(list.substr(from, comma - from));
  }
  items.push_back(list.substr(from));
  return items;
}

// The browser reads only the last --disable-features switch, so every feature a
// setting turns off must join the one switch the quiet set already holds.
TEST(ChromiumArgumentsTest, EveryDisabledFeatureIsInTheOneSwitch) {
  const std::vector<std::string> quiet = [] {
    LaunchSettings plain;
    plain.userDataDir = "/tmp/profile";
    auto lists = featureSwitches(chromiumArguments(plain));
    return lists.size() == 1 ? splitList(lists[0]) : std::vector<std::string>{};
  }();
  ASSERT_FALSE(quiet.empty());

  struct Case {
    const char* name;
    bool testService;
    bool noPopup;
    bool headless;
    std::vector<std::string> added;
  };
  const Case cases[] = {
      {"neither", false, false, false, {}},
      {"test service", true, false, false, {"LocalNetworkAccessChecks"}},
      {"no address-bar popup", false, true, false, {"WebUIOmniboxPopup", "WebUIOmniboxAimPopup"}},
      {"headless", false, false, true, {"WebUIOmniboxPopup", "WebUIOmniboxAimPopup"}},
      {"both",
       true,
       true,
       false,
       {"LocalNetworkAccessChecks", "WebUIOmniboxPopup", "WebUIOmniboxAimPopup"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LaunchSettings s;
    s.userDataDir = "/tmp/profile";
    s.testServiceOnLoopback = c.testService;
    s.noAddressBarPopup = c.noPopup;
    s.headless = c.headless;
    const auto lists = featureSwitches(chromiumArguments(s));
    ASSERT_EQ(lists.size(), 1u);
    std::vector<std::string> want = quiet;
    want.insert(want.end(), c.added.begin(), c.added.end());
    EXPECT_EQ(splitList(lists[0]), want);
  }
}

}  // namespace
}  // namespace rizodiv::webhost
