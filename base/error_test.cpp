#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace base {
namespace {

TEST(ErrorTest, SentinelIsFoundThroughWrapping) {
  const Error notFound = Error::sentinel("element not found");
  Error wrapped = Error::wrap("read token: element not found", notFound);
  Error twice = Error::wrap("load: read token: element not found", wrapped);
  EXPECT_TRUE(twice.is(notFound));
  EXPECT_TRUE(notFound.is(notFound));
  EXPECT_EQ(twice.message(), "load: read token: element not found");
  ASSERT_NE(twice.cause(), nullptr);
  EXPECT_EQ(twice.cause()->message(), "read token: element not found");
}

TEST(ErrorTest, EqualTextIsNotTheSameError) {
  const Error a = Error::sentinel("gone");
  const Error b = Error::sentinel("gone");
  EXPECT_FALSE(a.is(b));
  EXPECT_FALSE(Error("gone").is(a));
  EXPECT_FALSE(a.is(Error("gone")));
}

TEST(ErrorTest, ErrnoAndCodeTravelAlongTheChain) {
  Error e = Error::wrap("stat target: x", Error::fromErrno("stat /x", ENOENT));
  EXPECT_TRUE(e.isNotExist());
  EXPECT_TRUE(e.hasErrno(ENOENT));
  EXPECT_FALSE(e.hasErrno(EACCES));
  EXPECT_EQ(e.sysErrno(), 0);
  EXPECT_EQ(e.cause()->message(), "stat /x: No such file or directory");

  Error coded = Error::wrap("outer", Error("inner", "busy"));
  EXPECT_EQ(coded.code(), "");
  EXPECT_EQ(coded.codeInChain(), "busy");
  EXPECT_EQ(Error("x").withCode("rate_limited").code(), "rate_limited");
}

TEST(ErrorTest, ResultCarriesValueOrError) {
  auto half = [](int v) -> Result<int> {
    if (v % 2) return fail("odd value", "bad_input");
    return v / 2;
  };
  EXPECT_EQ(half(4).value(), 2);
  ASSERT_FALSE(half(3).has_value());
  EXPECT_EQ(half(3).error().code(), "bad_input");
  Status ok{};
  EXPECT_TRUE(ok.has_value());
}

}  // namespace
}  // namespace base
