#include "rizodiv/page/bindings.h"

#include <gtest/gtest.h>

namespace rizodiv::page {
namespace {

using Json = nlohmann::json;

// Every page method decodes its arguments through these; the page shows their
// refusals as they are.
TEST(PageArgumentsTest, TakeTheWantedTypeOrSayWhichArgumentIsWrong) {
  const Json args = {"text", true, 7, 7.0, 7.5, {"a", "b"}, {"a", 1}};
  const Json huge = {1e19, 18446744073709551615ULL};
  EXPECT_EQ(stringArg(args, 0, "M").value(), "text");
  EXPECT_EQ(boolArg(args, 1, "M").value(), true);
  EXPECT_EQ(intArg(args, 2, "M").value(), 7);
  EXPECT_EQ(intArg(args, 3, "M").value(), 7);  // the page's numbers are doubles
  EXPECT_EQ(stringListArg(args, 5, "M").value(), (std::vector<std::string>{"a", "b"}));

  // The refusal's text; "" when the argument was taken.
  auto errorOf = [](const auto& r) { return r ? std::string() : r.error().message(); };
  const std::pair<std::string, std::string> cases[] = {
      {errorOf(stringArg(args, 1, "M")), "M: argument 2 must be a text"},
      {errorOf(boolArg(args, 0, "M")), "M: argument 1 must be true or false"},
      {errorOf(intArg(args, 4, "M")), "M: argument 5 must be a whole number"},
      // Past the signed range: refused, never wrapped to another number.
      {errorOf(intArg(huge, 0, "M")), "M: argument 1 must be a whole number"},
      {errorOf(intArg(huge, 1, "M")), "M: argument 2 must be a whole number"},
      {errorOf(stringListArg(args, 6, "M")), "M: argument 7 must be a list of texts"},
      {errorOf(stringListArg(args, 0, "M")), "M: argument 1 must be a list of texts"},
      {errorOf(stringArg(args, 7, "M")), "M: argument 8 is missing"},
      {errorOf(stringListArg(Json::object(), 0, "M")), "M: argument 1 is missing"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace rizodiv::page
