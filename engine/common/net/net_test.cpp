/*
 * Checks addresses, destinations, ports and networks through their text, byte and wire forms. The
 * two ParseTable tests run rows of input against the expected text, with the input streamed into
 * each failure so the row can be found. FromBytes replaces the log sink with Capture and reads
 * back what was collected in g_logged. The death tests cover calls that end the process instead of
 * returning an error.
 */
#include <gtest/gtest.h>

#include "engine/common/errors/errors.h"
#include "engine/common/net/destination.h"

namespace ondrix::common::net {
namespace {

// The text column is the printed form, not the input: "::1" gains brackets, hex digits become
// lower case and a mapped IPv6 address prints as IPv4. The rows holding NUL bytes pass an explicit
// length, since a string_view built from a bare literal would stop at the first NUL.
TEST(Address, ParseTable) {
  struct Case {
    std::string_view in;
    AddressFamily family;
    std::string_view text;
  };
  const Case cases[] = {
      {"1.2.3.4", AddressFamily::IPv4, "1.2.3.4"},
      {"[::1]", AddressFamily::IPv6, "[::1]"},
      {"::1", AddressFamily::IPv6, "[::1]"},
      {"2001:DB8::1", AddressFamily::IPv6, "[2001:db8::1]"},
      {"::ffff:1.2.3.4", AddressFamily::IPv4, "1.2.3.4"},
      {"[::ffff:1.2.3.4]", AddressFamily::IPv4, "1.2.3.4"},
      {"  example.com\t", AddressFamily::Domain, "example.com"},
      {" 1.2.3.4 ", AddressFamily::IPv4, "1.2.3.4"},
      {"Example.COM", AddressFamily::Domain, "Example.COM"},  // no case folding
      {"a b", AddressFamily::Domain, "a b"},                  // inner space kept
      {"1.2.3", AddressFamily::Domain, "1.2.3"},
      {"", AddressFamily::Domain, ""},
      // Text after a NUL is part of the name: "1.2.3.4\0.evil.example" is no IPv4 address.
      {std::string_view("1.2.3.4\0.evil.example", 21), AddressFamily::Domain,
       std::string_view("1.2.3.4\0.evil.example", 21)},
      {std::string_view("::f\0\0\0\0fff", 10), AddressFamily::Domain, std::string_view("::f\0\0\0\0fff", 10)},
  };
  for (const auto& c : cases) {
    Address a = ParseAddress(c.in);
    EXPECT_EQ(a.Family(), c.family) << c.in;
    EXPECT_EQ(a.String(), c.text) << c.in;
  }
  // These compare whole Address values, so family, bytes and domain must all agree, not just the
  // printed text.
  EXPECT_EQ(ParseAddress("[::1]"), LocalHostIPv6());
  EXPECT_EQ(ParseAddress("0.0.0.0"), AnyIP());
  EXPECT_EQ(LocalHostDomain().Domain(), "localhost");
  EXPECT_EQ(AnyIPv6().String(), "[::]");
}

// Capture appends here; FromBytes clears it first, so the count it checks covers its own calls
// only.
std::vector<std::pair<corvane::Severity, std::string>> g_logged;
void Capture(corvane::Severity s, const corvane::Error& e) { g_logged.emplace_back(s, e.text()); }

TEST(Address, FromBytes) {
  g_logged.clear();
  errors::SetLogSink(&Capture);
  const uint8_t v4[] = {10, 0, 0, 1};
  const uint8_t mapped[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1};
  // Differs from `mapped` only in the tenth byte, 1 instead of 0, which is enough to break the
  // mapped prefix and keep the address IPv6.
  const uint8_t almost[] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0xff, 0xff, 10, 0, 0, 1};
  const uint8_t bad[] = {1, 2, 3};
  EXPECT_EQ(IPAddress(v4)->String(), "10.0.0.1");
  EXPECT_EQ(IPAddress(mapped)->String(), "10.0.0.1");
  EXPECT_TRUE(IPAddress(almost)->IsIPv6());
  EXPECT_FALSE(IPAddress(bad).has_value());
  EXPECT_EQ(IPAddress(v4)->IP().size(), 4u);
  // The sink is put back before the ASSERT, which returns from the test on failure and would
  // otherwise leave Capture installed.
  errors::SetLogSink(nullptr);
  // Exactly one entry means the 3-byte input was logged and the valid inputs were not.
  ASSERT_EQ(g_logged.size(), 1u);
  EXPECT_EQ(g_logged[0].first, corvane::Severity::Error);
  EXPECT_EQ(g_logged[0].second, "ondrix/common/net: invalid IP format: [1 2 3]");
}

// Each statement runs in a child process, and its error output is matched against a regular
// expression, hence the escaped parentheses and bar.
TEST(AddressDeathTest, WrongAccessorEndsProcess) {
  EXPECT_DEATH((void)DomainAddress("x").IP(), "Calling IP\\(\\) on a DomainAddress.");
  EXPECT_DEATH((void)LocalHostIP().Domain(), "Calling Domain\\(\\) on an IPv4Address.");
  EXPECT_DEATH((void)LocalHostIPv6().Domain(), "Calling Domain\\(\\) on an IPv6Address.");
  ::ondrix::core::common::net::IPOrDomain empty;
  EXPECT_DEATH((void)AsAddress(&empty), "Common\\|Net: Invalid address.");
}

TEST(Destination, ParseTable) {
  struct Case {
    std::string_view in;
    std::string_view want;  // String() of the result, or the error text
    bool ok;
  };
  // The two large ports fail at different steps with the same wording: 70000 fits 32 bits and is
  // refused by the range check, while 99999999999 already overflows in the number parser.
  const Case cases[] = {
      {"udp:[::1]:53", "udp:[::1]:53", true},
      {"tcp:example.com:443", "tcp:example.com:443", true},
      {":0", "unknown:0.0.0.0:0", true},
      {"tcp::", "tcp:0.0.0.0:0", true},
      {"1.2.3.4:", "unknown:1.2.3.4:0", true},
      {"[::ffff:1.2.3.4]:80", "unknown:1.2.3.4:80", true},
      {"host:65535", "unknown:host:65535", true},
      {"host:70000", "ondrix/common/net: invalid port range: 70000", false},
      {"host:http", "ondrix/common/net: invalid port range: http", false},
      {"host:-1", "ondrix/common/net: invalid port range: -1", false},
      {"host:99999999999", "ondrix/common/net: invalid port range: 99999999999", false},
      {"example.com", "address example.com: missing port in address", false},
      {"::1:53", "address ::1:53: too many colons in address", false},
      {"[::1:53", "address [::1:53: missing ']' in address", false},
      {"[::1]", "address [::1]: missing port in address", false},
      {"[::1]x53", "address [::1]x53: missing port in address", false},
      {"a]:53", "address a]:53: unexpected ']' in address", false},
  };
  for (const auto& c : cases) {
    auto d = ParseDestination(c.in);
    // Stops the test on a mismatch, so the next line reads a value or an error only when the
    // result holds it.
    ASSERT_EQ(d.has_value(), c.ok) << c.in;
    EXPECT_EQ(c.ok ? d->String() : d.error().text(), c.want) << c.in;
  }
  auto d = ParseDestination("udp:[::1]:53");
  EXPECT_EQ(d->network, Network::UDP);
  EXPECT_EQ(d->address, LocalHostIPv6());
  EXPECT_EQ(d->port, Port(53));
  // Address and port are filled in by default, but without a prefix the network stays Unknown, and
  // that alone makes the destination invalid.
  auto any = ParseDestination(":0");
  EXPECT_EQ(any->address, AnyIP());
  EXPECT_FALSE(any->IsValid());
}

TEST(Destination, Texts) {
  EXPECT_EQ(TCPDestination(LocalHostIPv6(), Port(80)).String(), "tcp:[::1]:80");
  EXPECT_EQ(TCPDestination(LocalHostIPv6(), Port(80)).NetAddr(), "[::1]:80");
  // RawTCP has a name of its own in NetworkName, yet prints as "unknown" in String() and
  // SystemString.
  Destination unknown{DomainAddress("a.b"), Port(1), Network::RawTCP};
  EXPECT_EQ(unknown.String(), "unknown:a.b:1");
  EXPECT_EQ(Destination{}.String(), "unknown::0");  // absent address still prints
  EXPECT_EQ(NetworkName(Network::RawTCP), "RawTCP");
  EXPECT_EQ(SystemString(Network::UDP), "udp");
  EXPECT_EQ(SystemString(Network::RawTCP), "unknown");
}

TEST(Destination, SystemAddresses) {
  namespace ip = boost::asio::ip;
  // A mapped address comes out as IPv4 text, which shows that endpoints are normalised like parsed
  // text.
  auto mapped = ip::make_address("::ffff:192.0.2.1");
  Destination d = DestinationFromAddr(ip::tcp::endpoint(mapped, 8080));
  EXPECT_EQ(d.String(), "tcp:192.0.2.1:8080");
  EXPECT_EQ(DestinationFromAddr(ip::udp::endpoint(ip::make_address("::1"), 53)).String(), "udp:[::1]:53");
  EXPECT_EQ(DestinationFromAddr(boost::asio::local::stream_protocol::endpoint("/tmp/x")).String(), "tcp:127.0.0.1:9");
  auto udp = UDPDestination(ParseAddress("192.0.2.7"), Port(5353)).UDPAddr();
  ASSERT_TRUE(udp);
  EXPECT_EQ(udp->address().to_string(), "192.0.2.7");
  EXPECT_EQ(udp->port(), 5353);
  EXPECT_FALSE(UDPDestination(DomainAddress("x"), Port(1)).UDPAddr());
}

TEST(Destination, WireForms) {
  ::ondrix::core::common::net::Endpoint ep;
  ep.set_network(::ondrix::core::common::net::UDP);
  *ep.mutable_address() = NewIPOrDomain(ParseAddress("2001:db8::5"));
  ep.set_port(853);
  EXPECT_EQ(AsDestination(ep).String(), "udp:[2001:db8::5]:853");
  EXPECT_EQ(AsAddress(nullptr), std::nullopt);
  // The message needs a name because AsAddress takes a pointer. The lambda returns the domain by
  // value, so the text is copied before the temporary optional is destroyed.
  EXPECT_EQ(
      [] {
        auto m = NewIPOrDomain(DomainAddress("d.example"));
        return AsAddress(&m)->Domain();
      }(),
      "d.example");

  ::ondrix::core::common::net::PortList pl;
  auto* r = pl.add_range();
  r->set_from(80);
  r->set_to(90);
  r = pl.add_range();
  r->set_from(443);
  r->set_to(443);
  r = pl.add_range();
  r->set_from(70000);  // starts beyond any port: matches nothing
  r->set_to(70010);
  PortList list = PortListFromProto(pl);
  for (uint16_t p : {80, 85, 90, 443}) EXPECT_TRUE(list.Contains(Port(p))) << p;
  // 4464 is 70000 - 65536: had the third range been cut to 16 bits, it would run from 4464 to 4474
  // and match here.
  for (uint16_t p : {79, 91, 442, 444, 4464}) EXPECT_FALSE(list.Contains(Port(p))) << p;
}

}  // namespace
}  // namespace ondrix::common::net
