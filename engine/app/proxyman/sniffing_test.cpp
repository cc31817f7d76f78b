/*
 * Checks that sniffing settings reach the Content of a context, both when it has to be created and
 * when the context already carries one.
 */
#include "engine/app/proxyman/sniffing.h"

#include <gtest/gtest.h>

#include "engine/common/session/session.h"

namespace ondrix::app::proxyman {
namespace {

namespace session = common::session;

TEST(SniffingConfig, FillsTheContentsRequestCreatingTheContentWhenAbsent) {
  SniffingConfig config;
  config.set_enabled(true);
  config.add_destination_override("http");
  config.add_destination_override("tls");
  auto c = ContextWithSniffingConfig(ctx::Background(), config);
  auto content = session::ContentFromContext(c);
  ASSERT_NE(content, nullptr);
  EXPECT_TRUE(content->SniffingRequest.Enabled);
  // The prefixes must arrive in the order they were configured.
  EXPECT_EQ(content->SniffingRequest.OverrideDestinationForProtocol, (std::vector<std::string>{"http", "tls"}));

  // An existing Content is changed in place.
  auto existing = std::make_shared<session::Content>();
  auto d = session::ContextWithContent(ctx::Background(), existing);
  config.set_enabled(false);
  // The returned context can be dropped, because the change is looked for in the object held by
  // the test.
  ContextWithSniffingConfig(d, config);
  EXPECT_FALSE(existing->SniffingRequest.Enabled);
}

}  // namespace
}  // namespace ondrix::app::proxyman
