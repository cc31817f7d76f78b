// The pure parts of the engine flow handlers: the "sniffingType" option and where a flow to a
// (possibly fake) address is dialled.
#include <gtest/gtest.h>

#include <boost/asio/ip/address.hpp>

#include "common/dns/fakedns/fakedns.h"
#include "engine/common/session/session.h"
#include "proxy/ondrix/sniffing.h"
#include "proxy/ondrix/tcp_handler.h"

namespace corvane::proxy::ondrix {
namespace {

namespace asio = boost::asio;

TEST(SniffingType, KeepsExactHttpAndTlsInOrder) {
  struct Case {
    const char* text;
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {"http,tls", {"http", "tls"}},
      {"HTTP,tls,quic", {"tls"}},
      {"tls,http,tls", {"tls", "http", "tls"}},
      {",", {}},
      {"", {}},
      {"quic, http", {}},  // " http" is not "http"
  };
  for (const auto& c : cases) {
    auto config = ParseSniffingType(c.text);
    EXPECT_EQ(config.DestinationOverride, c.kept) << c.text;
    EXPECT_EQ(config.Enabled, !c.kept.empty()) << c.text;
  }
}

TEST(SniffingType, ContextCarriesTheRequest) {
  auto c = ContextWithSniffingConfig(::ondrix::ctx::Background(), ParseSniffingType("tls"));
  auto content = ::ondrix::common::session::ContentFromContext(c);
  ASSERT_NE(content, nullptr);
  EXPECT_TRUE(content->SniffingRequest.Enabled);
  EXPECT_EQ(content->SniffingRequest.OverrideDestinationForProtocol, std::vector<std::string>{"tls"});
}

TEST(RestoreDomain, MapsOnlyHandedOutIPv4Addresses) {
  auto made = dns::fakedns::NewSimpleFakeDns("172.30.0.0", "172.30.0.255", "");
  ASSERT_TRUE(made);
  auto fake = *made;
  // Hand out one address for a name: an A query for "www.web.test".
  const unsigned char query[] = {0x12, 0x34, 0x01, 0x00, 0,   1, 0,   0,   0,   0,   0, 0, 3, 'w', 'w',
                                 'w',  3,    'w',  'e',  'b', 4, 't', 'e', 's', 't', 0, 0, 1, 0,   1};
  auto answer = fake->GenerateFakeResponse(std::as_bytes(std::span(query)));
  ASSERT_TRUE(answer);
  std::string mapped;
  for (int i = 0; i < 256 && mapped.empty(); ++i) {
    auto ip = asio::ip::make_address("172.30.0." + std::to_string(i));
    if (!fake->QueryDomain(ip).empty()) mapped = ip.to_string();
  }
  ASSERT_FALSE(mapped.empty());

  auto to = RestoreDomain(fake, asio::ip::make_address(mapped));
  ASSERT_TRUE(to);
  EXPECT_TRUE(to->IsDomain());
  EXPECT_EQ(to->Domain(), "www.web.test");
  // Unmapped inside the range: nothing (never a placeholder).
  std::string other = mapped == "172.30.0.200" ? "172.30.0.201" : "172.30.0.200";
  EXPECT_FALSE(RestoreDomain(fake, asio::ip::make_address(other)));
  // Outside the range, an IPv6 address sharing the last four bytes, or fake DNS off: unchanged.
  for (auto text : {"198.18.0.10", "::ffff:0:ac1e:0000", "2001:db8::ac1e:c8"}) {
    auto ip = asio::ip::make_address(text);
    auto kept = RestoreDomain(fake, ip);
    ASSERT_TRUE(kept) << text;
    EXPECT_EQ(kept->ToAsio(), ip) << text;
  }
  auto off = RestoreDomain(nullptr, asio::ip::make_address(mapped));
  ASSERT_TRUE(off);
  EXPECT_EQ(off->ToAsio().to_string(), mapped);
}

}  // namespace
}  // namespace corvane::proxy::ondrix
