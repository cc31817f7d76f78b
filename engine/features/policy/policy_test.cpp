/*
 * Pins down the setting-to-bytes rule and the default manager's answers per level. The parsing
 * rule is tested as a pure function, because the environment value is read only once per process.
 */
#include "engine/features/policy/default_manager.h"

#include <gtest/gtest.h>

namespace ondrix::features::policy {
namespace {

using std::chrono::seconds;

TEST(Policy, BufferSizeSetting) {
  struct Case {
    std::optional<int32_t> mib;
    int32_t bytes;
  };
  const Case cases[] = {
      {std::nullopt, 524288}, {0, -1}, {1, 1048576}, {16, 16777216}, {-1, -1048576},  // negative: unlimited, as given
      {4096, 2147483647},                                                             // would wrap in 32 bits: capped
  };
  for (const auto& c : cases) EXPECT_EQ(BufferSizeFromSetting(c.mib), c.bytes);
}

TEST(Policy, DefaultManagerLevels) {
  DefaultManager m;
  Session s0 = m.ForLevel(0);
  EXPECT_EQ(s0.Timeouts.Handshake, seconds(4));
  EXPECT_EQ(s0.Timeouts.ConnectionIdle, seconds(300));
  EXPECT_EQ(s0.Timeouts.UplinkOnly, seconds(1));
  EXPECT_EQ(s0.Timeouts.DownlinkOnly, seconds(1));
  EXPECT_FALSE(s0.Stats.UserUplink || s0.Stats.UserDownlink);
  // Compared with the function, not with 524288, since the environment of the test run may set
  // another size.
  EXPECT_EQ(s0.Buffer.PerConnection, DefaultBufferSize());
  EXPECT_EQ(m.ForLevel(1).Timeouts.ConnectionIdle, seconds(600));
  // Whole-struct equality: level 2 has no special case and must match level 0 in every field.
  EXPECT_EQ(m.ForLevel(2), s0);
  EXPECT_FALSE(m.ForSystem().Stats.InboundUplink || m.ForSystem().Stats.InboundDownlink);
  // Roles are identified by address, so an equal name would not be enough.
  EXPECT_EQ(&m.Type(), &Manager::kType);
}

}  // namespace
}  // namespace ondrix::features::policy
