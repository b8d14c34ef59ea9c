#include "platform/machine_id.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/testing/temp_dir.h"

namespace platform {
namespace {

TEST(MachineIdTest, ReadsTrimmedIdentityOrNothing) {
  base::TempDir tmp;
  std::ofstream(tmp.join("machine-id")) << "0123456789abcdef0123456789abcdef\n";
  EXPECT_EQ(machineID(tmp.join("machine-id")), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(machineID(tmp.join("missing")), "");
  EXPECT_EQ(machineID(tmp.path()), "");
  EXPECT_FALSE(hostName().empty());
}

}  // namespace
}  // namespace platform
