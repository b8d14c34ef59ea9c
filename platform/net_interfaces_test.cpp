#include "platform/net_interfaces.h"

#include <gtest/gtest.h>

namespace platform {
namespace {

TEST(InterfaceAddresses, ListsTheLoopbackNetwork) {
  auto list = interfaceAddresses();
  ASSERT_TRUE(list) << list.error().message();
  bool loopback = false;
  for (const auto& entry : *list) {
    if (entry.address == "127.0.0.1") {
      loopback = true;
      EXPECT_EQ(entry.prefixLength, 8);
    }
  }
  EXPECT_TRUE(loopback);
}

}  // namespace
}  // namespace platform
