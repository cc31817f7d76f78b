// Built twice, with the fake modules linked in opposite orders (see CMakeLists.txt): the
// registration order must not follow the order of static initialisation.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/corvane/registry.h"
#include "cmd/corvane/testdata/fake_modules.h"

#ifndef MODULE_ORDER_SUITE
#define MODULE_ORDER_SUITE ModuleOrder
#endif

namespace corvane::cmd {
namespace {

using namespace std::chrono_literals;

TEST(MODULE_ORDER_SUITE, FeatureModulesRegisterInTheFixedOrderWhateverTheLinkOrder) {
  const std::vector<std::string> fixed = {"dns cache", "dns fallback", "fake dns", "ondrix"};
  const auto& ran = RegisterModules();
  std::vector<std::string> ran_names;
  for (const auto& m : ran) ran_names.emplace_back(m.name);
  EXPECT_EQ(ran_names, fixed);
  EXPECT_EQ(testing::registrationLog(), fixed);

  // What the modules registered is in place, and the post-parse actions keep module order.
  EXPECT_TRUE(handlerCreater.contains("dnsfallback"));
  EXPECT_TRUE(handlerCreater.contains("ondrix"));
  ASSERT_NE(args.UdpTimeout, nullptr);
  EXPECT_EQ(*args.UdpTimeout, 60s);
  ASSERT_EQ(postFlagsInitFn.size(), 2u);
  testing::postParseLog().clear();
  for (const auto& action : postFlagsInitFn) action();
  EXPECT_EQ(testing::postParseLog(), (std::vector<std::string>{"dns cache", "fake dns"}));

  // A second call runs nothing again.
  RegisterModules();
  EXPECT_EQ(testing::registrationLog().size(), fixed.size());
}

}  // namespace
}  // namespace corvane::cmd
