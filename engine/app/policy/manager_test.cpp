// Builds instances from configurations only: the creator must be registered by the module's
// start-up registration, without this test naming anything of manager.cpp.
#include <gtest/gtest.h>

#include "engine/app/policy/config.pb.h"
#include "engine/common/serial/typed_message.h"
#include "engine/features/policy/default_manager.h"
#include "engine/instance.h"

namespace ondrix::app::policy {
namespace {

namespace proto = ::ondrix::core::app::policy;
namespace fp = features::policy;
using std::chrono::seconds;

// Wraps the policy config as the single app of an instance and returns the manager that the
// instance made from it. On failure it returns null, so callers must assert the result before use.
// The instance itself goes away on return; the tests work on the manager alone.
std::shared_ptr<fp::Manager> Build(const proto::Config& cfg) {
  Config config;
  *config.add_app() = common::serial::ToTypedMessage(cfg);
  auto inst = New(config);
  EXPECT_TRUE(inst) << inst.error().text();
  if (!inst) return nullptr;
  auto m = (*inst)->GetFeature<fp::Manager>();
  EXPECT_EQ(dynamic_cast<fp::DefaultManager*>(m.get()), nullptr);  // the configured one replaced it
  return m;
}

TEST(PolicyConfig, LevelsMergeOverDefaults) {
  proto::Config cfg;
  // Indexing the map creates the level, so level 1 exists with just the fields set below.
  proto::Policy& one = (*cfg.mutable_level())[1];
  one.mutable_timeout()->mutable_handshake()->set_value(10);
  one.mutable_timeout()->mutable_downlink_only()->set_value(0);  // present zero replaces too
  one.mutable_stats()->set_user_uplink(true);
  proto::Policy& two = (*cfg.mutable_level())[2];
  // A negative size must come through the merge unchanged, neither clamped nor replaced by the
  // default.
  two.mutable_buffer()->set_connection(-1);
  cfg.mutable_system()->mutable_stats()->set_inbound_downlink(true);

  auto m = Build(cfg);
  ASSERT_TRUE(m);
  fp::Session s1 = m->ForLevel(1);
  EXPECT_EQ(s1.Timeouts.Handshake, seconds(10));
  // Idle and uplink-only were not set for level 1, so they show the defaults, written here as
  // plain numbers so that a changed default is noticed.
  EXPECT_EQ(s1.Timeouts.ConnectionIdle, seconds(300));
  EXPECT_EQ(s1.Timeouts.UplinkOnly, seconds(1));
  EXPECT_EQ(s1.Timeouts.DownlinkOnly, seconds(0));
  EXPECT_TRUE(s1.Stats.UserUplink);
  // Level 1 has stats with just the uplink flag set, so the downlink flag comes from the message
  // as false.
  EXPECT_FALSE(s1.Stats.UserDownlink);
  EXPECT_EQ(s1.Buffer.PerConnection, fp::DefaultBufferSize());

  fp::Session s2 = m->ForLevel(2);
  EXPECT_EQ(s2.Buffer.PerConnection, -1);
  // Level 2 sets a buffer and nothing else, so its timeouts must equal the default ones as a
  // group.
  EXPECT_EQ(s2.Timeouts, fp::SessionDefault().Timeouts);

  // Level 7 was never configured and gets the default policy.
  EXPECT_EQ(m->ForLevel(7), fp::SessionDefault());
  EXPECT_TRUE(m->ForSystem().Stats.InboundDownlink);
  EXPECT_FALSE(m->ForSystem().Stats.InboundUplink);
}

// With an empty configuration, level 1 must behave like any unknown level, with the 300 second
// idle default, and both system flags stay off.
TEST(PolicyConfig, UnconfiguredLevelOneIdlesLikeAnyOther) {
  auto m = Build(proto::Config());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ForLevel(1).Timeouts.ConnectionIdle, seconds(300));
  EXPECT_FALSE(m->ForSystem().Stats.InboundUplink || m->ForSystem().Stats.InboundDownlink);
}

}  // namespace
}  // namespace ondrix::app::policy
