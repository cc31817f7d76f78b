/*
 * Exercises the context slots, the attribute table and the ID generator through the public
 * functions. The slot test builds one context step by step and then a child of it, to separate
 * what is copied per context from what is shared.
 */
#include "engine/common/session/session.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

namespace ondrix::common::session {
namespace {

// Local types suffice for the proxy slots, since their accessors are templates over the caller's
// type.
struct Record {
  std::string Tag;
};
struct OtherRecord {};

TEST(Session, ContextSlots) {
  ctx::Context base = ctx::Background();
  EXPECT_EQ(IDFromContext(base), 0u);
  EXPECT_EQ(InboundFromContext(base), nullptr);
  EXPECT_EQ(ContentFromContext(base), nullptr);

  auto in = std::make_shared<Inbound>();
  in->Tag = "corvane";
  auto record = std::make_shared<Record>();
  ctx::Context c = ContextWithID(base, 42);
  c = ContextWithInbound(c, in);
  c = ContextWithProxyRecord(c, record);
  c = ContextWithOutbound(c, std::make_shared<Outbound>());
  EXPECT_EQ(IDFromContext(c), 42u);
  EXPECT_EQ(InboundFromContext(c)->Tag, "corvane");
  EXPECT_EQ(ProxyRecordFromContext<Record>(c), record);
  EXPECT_EQ(ProxyRecordFromContext<OtherRecord>(c), nullptr);  // slot holds another type
  // The record was stored under the proxy record key, so the proxy session slot is still empty.
  EXPECT_EQ(ProxySessionFromContext<Record>(c), nullptr);

  // Records are shared: a change through one context shows through every descendant.
  ctx::Context child = ContextWithID(c, 43);
  // The child was given only a new ID, so it finds the parent's Outbound and the change shows
  // through c.
  OutboundFromContext(child)->Target = net::TCPDestination(net::DomainAddress("example.com"), net::Port(443));
  EXPECT_EQ(OutboundFromContext(c)->Target.String(), "tcp:example.com:443");
  EXPECT_EQ(IDFromContext(c), 42u);
  EXPECT_EQ(IDFromContext(child), 43u);
}

TEST(Session, ContentAttributes) {
  Content content;
  EXPECT_EQ(content.Attributes(), nullptr);
  EXPECT_EQ(content.Attribute(":method"), nullptr);
  content.SetAttribute(":method", std::string("GET"));
  // A second set under the same name replaces the value, hence POST and a size of 1 below.
  content.SetAttribute(":method", std::string("POST"));
  ASSERT_NE(content.Attribute(":method"), nullptr);
  EXPECT_EQ(std::any_cast<std::string>(*content.Attribute(":method")), "POST");
  EXPECT_EQ(content.Attributes()->size(), 1u);
}

TEST(Session, NewIDNeverZeroAndExportsIntoErrors) {
  std::vector<std::thread> threads;
  std::mutex mu;
  bool zero = false;
  for (int t = 0; t < 4; ++t) {
    // Four threads draw 80000 IDs in total from the shared generator; mu guards only the zero
    // flag.
    threads.emplace_back([&] {
      for (int i = 0; i < 20000; ++i) {
        if (NewID() == 0) {
          std::lock_guard lock(mu);
          zero = true;
        }
      }
    });
  }
  // Joining first makes the unlocked read of zero below free of races.
  for (auto& t : threads) t.join();
  EXPECT_FALSE(zero);

  errors::ExportOptionHolder h;
  ExportIDToError(ContextWithID(ctx::Background(), 7))(h);
  EXPECT_EQ(h.SessionID, 7u);
  // The holder still has 7 from the previous export, so reading 0 shows that a missing ID
  // overwrites the field.
  ExportIDToError(ctx::Background())(h);
  EXPECT_EQ(h.SessionID, 0u);
}

}  // namespace
}  // namespace ondrix::common::session
