/*
 * Checks deferred options, module ordering and log level parsing inside the test process, without
 * running the declared modules. `args` and the parser are process-wide, so an option registered by
 * one test stays registered for later ones in the same run. The ordering test builds its own
 * entries and shares no state with the others.
 */
#include "cmd/corvane/registry.h"

#include <gtest/gtest.h>

#include "cmd/corvane/startup.h"

namespace corvane::cmd {
namespace {

// Fills the function pointer of a ModuleEntry; orderModules carries it along and never calls it.
void noop() {}

TEST(Registry, DeferredOptionsRegisterOnceHoweverOftenRequested) {
  args.addFlag(cmdFlagProxyServer);
  // Kept to show that the second request leaves the same value cell in place.
  std::string* first = args.ProxyServer;
  args.addFlag(cmdFlagProxyServer);  // a second registration would abort as a redefinition
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(args.ProxyServer, first);
  EXPECT_EQ(*args.ProxyServer, "1.2.3.4:1087");
  EXPECT_TRUE(commandLine().Lookup("proxyServer"));
}

TEST(RegistryDeathTest, UnknownDeferredOptionIsFatal) {
  // Key 7 has no entry in flagCreaters. The exit takes place in a child process, so the test
  // program itself carries on.
  EXPECT_EXIT(args.addFlag(static_cast<cmdFlag>(7)), ::testing::ExitedWithCode(1), "unsupported flag\n");
}

TEST(Registry, OrderModulesSortsByKeyAndRejectsSharedKeys) {
  auto ordered = orderModules({{kOndrixModule, "ondrix", noop},
                               {kDnsCacheModule, "dns cache", noop},
                               {kFakeDnsModule, "fake dns", noop},
                               {kDnsFallbackModule, "dns fallback", noop}});
  // ASSERT, not EXPECT, because the loop below dereferences the result and needs a value there.
  ASSERT_TRUE(ordered);
  std::vector<std::string_view> names;
  for (const auto& m : *ordered) names.push_back(m.name);
  EXPECT_EQ(names, (std::vector<std::string_view>{"dns cache", "dns fallback", "fake dns", "ondrix"}));

  auto clash = orderModules(
      {{kFakeDnsModule, "fake dns", noop}, {kDnsCacheModule, "dns cache", noop}, {kFakeDnsModule, "other", noop}});
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().text(), "modules \"fake dns\" and \"other\" share the order key 300");
}

TEST(Startup, LogLevelNamesMatchInAnyCase) {
  const struct {
    const char* name;
    log::LogLevel want;
  } good[] = {{"debug", log::DEBUG}, {"DEBUG", log::DEBUG}, {"Debug", log::DEBUG}, {"info", log::INFO},
              {"Warn", log::WARN},   {"ERROR", log::ERROR}, {"nOnE", log::NONE}};
  for (const auto& c : good) {
    auto level = parseLogLevel(c.name);
    ASSERT_TRUE(level) << c.name;
    EXPECT_EQ(*level, c.want) << c.name;
  }
  // Matching ignores case but covers the whole text: a trailing space, the longer word "warning"
  // and a number are all refused.
  for (const char* name : {"verbose", "", "debug ", "warning", "4"}) {
    auto level = parseLogLevel(name);
    ASSERT_FALSE(level) << name;
    EXPECT_EQ(level.error().text(), "unsupport logging level");
  }
}

}  // namespace
}  // namespace corvane::cmd
