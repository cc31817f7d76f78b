/*
 * Checks that the configuration message yields the manager feature, and that a manager used
 * directly starts, finds and closes its handlers by tag. A fake handler counts the calls it gets,
 * so the tests see how often each one was started or closed.
 */
#include <gtest/gtest.h>

#include "engine/app/proxyman/inbound/config.pb.h"
#include "engine/app/proxyman/inbound/manager.h"
#include "engine/common/serial/typed_message.h"
#include "engine/instance.h"

namespace ondrix::app::proxyman::inbound {
namespace {

class FakeHandler final : public features::inbound::Handler {
 public:
  explicit FakeHandler(std::string tag) : tag_(std::move(tag)) {}
  corvane::Result<void> Start() override {
    ++starts;
    return corvane::Ok();
  }
  corvane::Result<void> Close() override {
    ++closes;
    return corvane::Ok();
  }
  std::string Tag() const override { return tag_; }
  // Counts, not flags, so that a second start or close would show.
  int starts = 0;
  int closes = 0;

 private:
  std::string tag_;
};

TEST(InboundManager, TheConfigurationMakesTheFeature) {
  Config config;
  *config.add_app() = common::serial::ToTypedMessage(::ondrix::core::app::proxyman::InboundConfig());
  auto inst = New(config);
  ASSERT_TRUE(inst) << inst.error().text();
  EXPECT_TRUE((*inst)->GetFeature<features::inbound::Manager>());
  EXPECT_TRUE((*inst)->Start());
}

TEST(InboundManager, HandlersByTag) {
  Manager m;
  auto ctx = ctx::Background();
  auto a = std::make_shared<FakeHandler>("a");
  ASSERT_TRUE(m.AddHandler(ctx, a));
  // The second handler with tag "a" is refused and the first stays held.
  EXPECT_FALSE(m.AddHandler(ctx, std::make_shared<FakeHandler>("a")));
  ASSERT_TRUE(m.Start());
  // Added before Start, so it is Start that reaches it, once.
  EXPECT_EQ(a->starts, 1);
  auto late = std::make_shared<FakeHandler>("late");
  ASSERT_TRUE(m.AddHandler(ctx, late));
  EXPECT_EQ(late->starts, 1);  // added while running: started at once
  auto got = m.GetHandler(ctx, "late");
  ASSERT_TRUE(got);
  // The same object must come back, not just one with an equal tag.
  EXPECT_EQ(got->get(), late.get());
  EXPECT_FALSE(m.GetHandler(ctx, "none"));
  EXPECT_TRUE(m.RemoveHandler(ctx, "late"));
  // Removing a handler also closes it; the lookup below shows that it has left the list.
  EXPECT_EQ(late->closes, 1);
  EXPECT_FALSE(m.GetHandler(ctx, "late"));
  EXPECT_FALSE(m.RemoveHandler(ctx, ""));
  EXPECT_TRUE(m.Close());
  EXPECT_EQ(a->closes, 1);
}

}  // namespace
}  // namespace ondrix::app::proxyman::inbound
