/*
 * Checks the argument lists built for ifconfig and ip as plain values, so no device is opened and
 * no command runs. Lists and error texts are compared exactly, because argument order and the
 * wording of a failure are both part of what callers get. Whether an address counts as IPv6,
 * tested last through isIPv6 from tun/tun.h, is also what separates the two shapes of list.
 */
#include "tun/addressing.h"

#include <gtest/gtest.h>

#include "tun/tun.h"

namespace corvane::tun {
namespace {

TEST(Ifconfig, ArgumentListsFollowTheAddressFamily) {
  struct Case {
    const char* name;
    const char* addr;
    const char* gw;
    const char* mask;
    Args want;
  } cases[] = {
      {"utun5",
       "10.255.0.2",
       "10.255.0.1",
       "255.255.255.0",
       {"utun5", "inet", "10.255.0.2", "netmask", "255.255.255.0", "10.255.0.1"}},
      {"utun2", "fd00::2", "", "64", {"utun2", "inet6", "fd00::2/64"}},
      {"utun2", "fd00::2", "ignored", "+064", {"utun2", "inet6", "fd00::2/64"}},
      {"utun1",
       "10.0.0.1",
       "10.0.0.2",
       "255.255.0.0 extra",
       {"utun1", "inet", "10.0.0.1", "netmask", "255.255.0.0", "extra", "10.0.0.2"}},
      {"utun1",
       "::ffff:10.0.0.1",
       "10.0.0.2",
       "255.0.0.0",
       {"utun1", "inet", "::ffff:10.0.0.1", "netmask", "255.0.0.0", "10.0.0.2"}},
  };
  for (const auto& c : cases) {
    auto args = BuildIfconfigArgs(c.name, c.addr, c.gw, c.mask);
    ASSERT_TRUE(args) << c.addr << ": " << args.error().text();
    EXPECT_EQ(*args, c.want) << c.addr << " " << c.mask;
  }
}

TEST(Ifconfig, BadAddressesAndPrefixesFailWithTheirTexts) {
  auto bad_v4 = BuildIfconfigArgs("utun5", "10.255.0.300", "10.255.0.1", "255.255.255.0");
  ASSERT_FALSE(bad_v4);
  EXPECT_EQ(bad_v4.error().text(), "invalid IP address");
  auto bad_prefix = BuildIfconfigArgs("utun5", "fd00::2", "", "255.255.255.0");
  ASSERT_FALSE(bad_prefix);
  EXPECT_EQ(bad_prefix.error().text(), "parse IPv6 prefixlen failed: parsing \"255.255.255.0\": invalid syntax");
  // 99999999999 is all digits but exceeds the int maximum of 2147483647, so it gets the range text
  // and not the syntax one.
  auto huge = BuildIfconfigArgs("utun5", "fd00::2", "", "99999999999");
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().text(), "parse IPv6 prefixlen failed: parsing \"99999999999\": value out of range");
  EXPECT_FALSE(BuildIfconfigArgs("utun5", "", "", "64"));
  EXPECT_FALSE(BuildIfconfigArgs("utun5", "fd00::2%en0", "", "64")) << "zones are not addresses";
}

TEST(IpCommand, LinuxArgumentListsAddressThenRaiseTheLink) {
  auto v4 = BuildIpCommands("tun1", "10.255.0.2", "10.255.0.1", "255.255.255.0");
  ASSERT_TRUE(v4);
  EXPECT_EQ(*v4, (std::vector<Args>{{"address", "add", "10.255.0.2", "peer", "10.255.0.1/255.255.255.0", "dev", "tun1"},
                                    {"link", "set", "dev", "tun1", "up"}}));
  auto v6 = BuildIpCommands("tun1", "fd00::2", "fd00::1", "64");
  ASSERT_TRUE(v6);
  EXPECT_EQ((*v6)[0], (Args{"-6", "address", "add", "fd00::2/64", "dev", "tun1"}));
  EXPECT_EQ(BuildIpCommands("tun1", "fd00::2", "", "x").error().text(),
            "parse IPv6 prefixlen failed: parsing \"x\": invalid syntax");
  EXPECT_EQ(BuildIpCommands("tun1", "nonsense", "", "24").error().text(), "invalid IP address");
}

TEST(Addressing, IsIPv6AndSplitting) {
  EXPECT_TRUE(isIPv6("fd00::2"));
  EXPECT_TRUE(isIPv6("::1"));
  EXPECT_FALSE(isIPv6("10.0.0.1"));
  EXPECT_FALSE(isIPv6("::ffff:10.0.0.1")) << "an IPv4-mapped address has a 4-byte form";
  // Text that is no address gives false too, so false alone does not mean IPv4.
  EXPECT_FALSE(isIPv6("bogus"));
  EXPECT_EQ(SplitAtBlanks("a  b"), (Args{"a", "", "b"}));
  // Empty text still yields one empty argument, not an empty list.
  EXPECT_EQ(SplitAtBlanks(""), (Args{""}));
}

}  // namespace
}  // namespace corvane::tun
