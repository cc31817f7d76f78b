/*
 * Checks that the configuration registry creates objects by message type, and that the role
 * helpers choose between closing and interrupting from what an object implements at run time.
 * Small fakes count the calls made on them, which shows which role was used. The registry test
 * depends on its order: the creator is registered before CreateObject runs, and PortList stays
 * unregistered to provoke the lookup error.
 */
#include <gtest/gtest.h>

#include "engine/common/common.h"
#include "engine/common/net/destination.pb.h"
#include "engine/common/net/port.pb.h"
#include "engine/common/type.h"

namespace ondrix::common {
namespace {

namespace pnet = ::ondrix::core::common::net;

struct Made : Object {
  uint32_t port = 0;
};

TEST(ConfigRegistry, RegisterOnceCreateByType) {
  auto creator = [](const ctx::Context&, const pnet::Endpoint& ep) -> corvane::Result<ObjectPtr> {
    auto m = std::make_shared<Made>();
    m->port = ep.port();
    return ObjectPtr(m);
  };
  ASSERT_TRUE(RegisterConfig<pnet::Endpoint>(creator));
  auto again = RegisterConfig<pnet::Endpoint>(creator);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().text(), "ondrix/common: ondrix.core.common.net.Endpoint is already registered");
  EXPECT_EQ(again.error().severity(), corvane::Severity::Error);

  pnet::Endpoint ep;
  ep.set_port(8443);
  auto obj = CreateObject(ctx::Background(), ep);
  ASSERT_TRUE(obj);
  // 8443 shows that the creator was handed the caller's message, since a Made on its own reports
  // port 0.
  EXPECT_EQ(std::dynamic_pointer_cast<Made>(*obj)->port, 8443u);

  auto missing = CreateObject(ctx::Background(), pnet::PortList());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "ondrix/common: ondrix.core.common.net.PortList is not registered");
  EXPECT_EQ(missing.error().severity(), corvane::Severity::Error);
}

struct Closer : Closable {
  int closed = 0;
  bool fail = false;
  corvane::Result<void> Close() override {
    ++closed;
    if (fail) return corvane::Fail("close failed");
    return corvane::Ok();
  }
};
// Has both roles, so it shows which one Interrupt prefers. Object is a virtual base, so both roles
// share a single Object and the conversion to Object* stays unambiguous.
struct Both : Closer, Interruptible {
  int interrupted = 0;
  void Interrupt() override { ++interrupted; }
};

TEST(Roles, CloseAndInterruptDispatchOnRoles) {
  Object plain;
  Closer c;
  Both b;
  EXPECT_TRUE(Close(&plain));
  EXPECT_TRUE(Interrupt(&plain));
  EXPECT_TRUE(Interrupt(&c));
  EXPECT_EQ(c.closed, 1);  // no Interrupt role: closed instead
  EXPECT_TRUE(Interrupt(&b));
  EXPECT_EQ(b.interrupted, 1);
  EXPECT_EQ(b.closed, 0);

  auto a = std::make_shared<Closer>();
  auto f = std::make_shared<Closer>();
  f->fail = true;
  // The same closer stands before and after the failing one, so its count reaches 2 only if
  // closing goes on past the error and does not skip duplicates.
  ChainedClosable chain({a, f, a});
  auto r = chain.Close();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "close failed");
  EXPECT_EQ(a->closed, 2);  // every member closed despite the failure
}

TEST(Roles, ErrNoClueComparesByIdentity) {
  corvane::Error wrapped = corvane::Error("router").with_inner(ErrNoClue());
  EXPECT_TRUE(wrapped.cause().is(ErrNoClue()));
  EXPECT_FALSE(corvane::Error("not enough information for making a decision").is(ErrNoClue()));
  EXPECT_EQ(ErrNoClue().text(), "not enough information for making a decision");
}

}  // namespace
}  // namespace ondrix::common
