#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "rizodiv/permissions/prompt_services.h"

namespace rizodiv::permissions {
namespace {

using Shown = std::vector<std::pair<std::string, std::string>>;

TEST(NotifyUserOpenTest, QuietBuildShowsNothingOtherwiseOneCleanLine) {
  Shown shown;
  auto sink = [&shown](const std::string& t, const std::string& b) { shown.emplace_back(t, b); };
  notifyUserOpenWith("1", "Title", "body", sink);
  EXPECT_TRUE(shown.empty());

  notifyUserOpenWith("0", "", "line one\nline\ttwo", sink);
  notifyUserOpenWith("", "T\r", std::string(170, 'x') + "ăăăăăă", sink);
  EXPECT_EQ(shown, (Shown{{"Nimbrook Rizodiv", "line one line two"},
                          // 182 bytes: a cut at byte 177 would split the fourth "ă".
                          {"T ", std::string(170, 'x') + "ăăă" + "..."}}));
}

}  // namespace
}  // namespace rizodiv::permissions
