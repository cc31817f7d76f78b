// The pure parts of the engine flow handlers: the "sniffingType" option and where a flow to a
// (possibly fake) address is dialled.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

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

// The owner named in two steps (the reply waits only for the first) gives the list the one-step
// lookup gives: a python3 child connected to our listener, kept alive until both have looked.
TEST(OwnerLookup, TwoStepsNameWhatOneStepNames) {
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);
  std::string cmd = "python3 -c 'import socket,sys; s=socket.create_connection((\"127.0.0.1\", " +
                    std::to_string(port) + ")); sys.stdin.read()'";
  FILE* child = popen(cmd.c_str(), "w");
  ASSERT_NE(child, nullptr);
  sockaddr_in peer{};
  len = sizeof peer;
  int conn = accept4(listener, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
  ASSERT_GE(conn, 0);
  const auto loopback = asio::ip::make_address("127.0.0.1");
  const auto child_port = ntohs(peer.sin_port);
  auto first = FirstOwnerOf("tcp", loopback, child_port, loopback, static_cast<std::uint16_t>(port));
  auto whole = OwnerOf("tcp", loopback, child_port, loopback, static_cast<std::uint16_t>(port));
  EXPECT_EQ(first.command, "python3");
  EXPECT_GT(first.ppid, 1);
  EXPECT_EQ(OwnerChain(first), whole);
  EXPECT_GE(whole.size(), 2u);  // popen's shell, at least, is an ancestor
  close(conn);
  pclose(child);
  close(listener);
}

TEST(OwnerLookup, NoSocketIsAnUnknownProcessWithoutAncestors) {
  const auto loopback = asio::ip::make_address("127.0.0.1");
  auto first = FirstOwnerOf("tcp", loopback, 1, loopback, 1);
  EXPECT_EQ(first.command, kUnknownProcess);
  EXPECT_EQ(OwnerChain(first), std::vector<std::string>{kUnknownProcess});
  EXPECT_EQ(OwnerOf("tcp", loopback, 1, loopback, 1), std::vector<std::string>{kUnknownProcess});
}

}  // namespace
}  // namespace corvane::proxy::ondrix
