/*
 * Checks that a message survives packing and unpacking by type name, that bad input comes back as
 * an error, and which text form each kind of value gets. The message tests use the linked Endpoint
 * and PortList types, so they also depend on the generated descriptor pool.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>

#include "engine/common/net/destination.h"
#include "engine/common/serial/string.h"
#include "engine/common/serial/typed_message.h"

namespace ondrix::common::serial {
namespace {

namespace pnet = ::ondrix::core::common::net;

TEST(TypedMessage, RoundTripThroughGeneratedPool) {
  pnet::Endpoint ep;
  ep.set_port(53);
  ep.set_network(pnet::UDP);
  TypedMessage t = ToTypedMessage(ep);
  EXPECT_EQ(t.type(), "ondrix.core.common.net.Endpoint");
  auto back = GetInstance(t);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ((*back)->GetDescriptor(), pnet::Endpoint::descriptor());
  auto typed = GetInstanceAs<pnet::Endpoint>(t);
  ASSERT_TRUE(typed);
  EXPECT_EQ(typed->port(), 53u);
  EXPECT_FALSE(ToTypedMessage(nullptr).has_value());
  // The bytes decode as an Endpoint first; the error comes from comparing its descriptor with that
  // of PortList.
  EXPECT_FALSE(GetInstanceAs<pnet::PortList>(t));
}

TEST(TypedMessage, BadInputGivesErrors) {
  TypedMessage unknown;
  unknown.set_type("ondrix.core.no.Such");
  auto r = GetInstance(unknown);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Serial: Unknown type: ondrix.core.no.Such");

  // The type name resolves here, so the failure comes from parsing the value and not from the
  // lookup.
  TypedMessage corrupt;
  corrupt.set_type("ondrix.core.common.net.Endpoint");
  corrupt.set_value(std::string("\x1a\x05\x0a", 3));  // field 3 length-delimited, truncated
  r = GetInstance(corrupt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "Serial: Invalid value for type: ondrix.core.common.net.Endpoint");
}

struct Named {
  std::string String() const { return "named"; }
};

TEST(ToString, Forms) {
  std::string s = "ref";
  const std::string* ps = &s;
  const std::string* none = nullptr;
  std::shared_ptr<Named> sp = std::make_shared<Named>();
  std::optional<int> empty;
  EXPECT_EQ(ToString(nullptr), " ");
  // A std::string pointer does not convert to string_view, so it takes the pointer branch, which
  // prints the pointee.
  EXPECT_EQ(ToString(ps), "ref");
  EXPECT_EQ(ToString(none), " ");
  EXPECT_EQ(ToString(sp), "named");
  EXPECT_EQ(ToString(empty), " ");
  EXPECT_EQ(ToString(corvane::Error("boom")), "boom");
  // bool has its own branch ahead of the general formatter, and the optional is unwrapped before
  // its 7 is printed.
  EXPECT_EQ(Concat("a", 1, Named{}, false, std::optional<int>(7)), "a1namedfalse7");
}

}  // namespace
}  // namespace ondrix::common::serial
