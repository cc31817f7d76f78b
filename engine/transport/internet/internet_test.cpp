/*
 * Exercises socket options, source address rules, the system dialer and stream settings against
 * real sockets on the loopback interface. Socket options are read back from the kernel instead of
 * being taken from the call's result. Asynchronous calls run on an io_context local to each test,
 * driven on the test's own thread until no work is left. The send-through address is process-wide
 * state, so the test that sets it also clears it.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "engine/transport/internet/dial.h"
#include "engine/transport/internet/socket_conn.h"
#include "engine/transport/internet/sockopt.h"
#include "engine/transport/internet/stream_config.h"
#include "engine/transport/internet/system_dialer.h"

namespace ondrix::transport::internet {
namespace {

namespace net = common::net;

// Runs `task` on `io`, which must outlive whatever sockets the task hands back.
template <class T>
T RunIO(asio::io_context& io, asio::awaitable<T> task) {
  // An io_context that has run out of work stays stopped, and without the restart a second call on
  // the same one would return from run() at once.
  io.restart();
  // Optional, so that T needs no default constructor.
  std::optional<T> out;
  // The lambda holds references to this function's locals, which is sound because run() below
  // blocks until the work is done.
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { out.emplace(co_await std::move(task)); }, asio::detached);
  io.run();
  return std::move(*out);
}

int GetInt(int fd, int level, int option) {
  // Stays -1 if getsockopt fails, which matches none of the values the tests expect.
  int v = -1;
  socklen_t len = sizeof v;
  getsockopt(fd, level, option, &v, &len);
  return v;
}

TEST(SocketOptions, FastOpenUsesTheLinuxClientOptionAndTOSMarksUDP) {
  int tcp = ::socket(AF_INET6, SOCK_STREAM, 0);
  int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  SocketConfig on;
  on.set_tfo(SocketConfig::Enable);
  ASSERT_TRUE(ApplyOutboundSocketOptions(tcp, true, on));
  EXPECT_EQ(GetInt(tcp, IPPROTO_TCP, TCP_FASTOPEN_CONNECT), 1);
  SocketConfig off;
  off.set_tfo(SocketConfig::Disable);
  // Uses the descriptor that Enable was just applied to, so reading 0 shows that Disable clears
  // the option and does not merely leave a default alone.
  ASSERT_TRUE(ApplyOutboundSocketOptions(tcp, true, off));
  EXPECT_EQ(GetInt(tcp, IPPROTO_TCP, TCP_FASTOPEN_CONNECT), 0);
  SocketConfig tos;
  tos.set_tos(0x20);
  ASSERT_TRUE(ApplyOutboundSocketOptions(udp, false, tos));
  EXPECT_EQ(GetInt(udp, IPPROTO_IP, IP_TOS), 0x20);
  // The mark (needs CAP_NET_ADMIN, as the daemon has) goes on both kinds of socket.
  SocketConfig marked;
  marked.set_mark(0x77);
  if (ApplyOutboundSocketOptions(udp, false, marked)) {
    EXPECT_EQ(GetInt(udp, SOL_SOCKET, SO_MARK), 0x77);
    ASSERT_TRUE(ApplyOutboundSocketOptions(tcp, true, marked));
    EXPECT_EQ(GetInt(tcp, SOL_SOCKET, SO_MARK), 0x77);
  } else {
    EXPECT_NE(::geteuid(), 0u) << "root may always set SO_MARK";
  }
  // Descriptor -1 makes setsockopt fail. With no mark set and tcp false, the TOS step is the first
  // to touch the descriptor, so its message is the one to look for.
  auto bad = ApplyOutboundSocketOptions(-1, false, tos);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().text().find("failed to set TOS"), std::string::npos);
  ::close(tcp);
  ::close(udp);
}

TEST(SourceRule, UnspecifiedOrAbsentSourceIsNone) {
  EXPECT_FALSE(ResolveSrcAddr(std::nullopt));
  EXPECT_FALSE(ResolveSrcAddr(net::AnyIP()));
  EXPECT_EQ(ResolveSrcAddr(net::ParseAddress("10.1.2.3"))->to_string(), "10.1.2.3");
  asio::ip::udp::endpoint mapped(asio::ip::make_address("::ffff:192.0.2.1"), 53);
  EXPECT_EQ(Unmapped(mapped), asio::ip::udp::endpoint(asio::ip::make_address("192.0.2.1"), 53));
}

TEST(SystemDialer, RefusedConnectionSaysWhereAndWhy) {
  uint16_t port;
  {
    // The system picks a free port, and the acceptor closes at the end of this block, so nothing
    // listens on that port when it is dialled.
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port = a.local_endpoint().port();
  }
  asio::io_context io;
  DefaultSystemDialer d;
  auto r = RunIO(
      io, d.Dial(ctx::Background(), std::nullopt, net::TCPDestination(net::LocalHostIP(), net::Port(port)), nullptr));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(), "dial tcp 127.0.0.1:" + std::to_string(port) + ": Connection refused");
}

TEST(SystemDialer, LoopbackDestinationsAreDialledFromLoopback) {
  // Declared before the dial result, so it is destroyed after the connection whose socket depends
  // on it.
  asio::io_context io;
  // Nothing calls accept: the kernel completes the handshake from the listen backlog, which is
  // enough for the connect to succeed.
  asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  SetSendThroughIP(asio::ip::make_address("192.0.2.200"));  // not on this host: a bind would fail
  DefaultSystemDialer d;
  auto r = RunIO(io, d.Dial(ctx::Background(), net::ParseAddress("192.0.2.201"),
                            net::TCPDestination(net::LocalHostIP(), net::Port(a.local_endpoint().port())), nullptr));
  // Cleared before the first assertion, since a failing ASSERT returns at once and would leave the
  // address set for later tests.
  SetSendThroughIP(std::nullopt);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ((*r)->LocalEndpoint()->address().to_string(), "127.0.0.1");
  // The bound source left the port to the connect, which needs it unique for the four-tuple only.
  auto* tcp = dynamic_cast<TCPConnection*>(r->get());
  ASSERT_NE(tcp, nullptr);
  EXPECT_EQ(GetInt(tcp->socket().native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT), 1);
  EXPECT_NE((*r)->LocalEndpoint()->port(), 0);
}

TEST(SystemDialer, WildcardPacketSocketServesBothFamilies) {
  asio::io_context io;
  // The peer is IPv4 only, while the socket under test is bound to the IPv6 wildcard, so both
  // directions have to cross between the families.
  asio::ip::udp::socket peer(io, asio::ip::udp::endpoint(asio::ip::address_v4::loopback(), 0));
  std::optional<ReadFromResult> back;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        DefaultSystemDialer d;
        auto r = co_await d.ListenPacket(ctx::Background(), asio::ip::udp::endpoint(asio::ip::address_v6::any(), 0),
                                         nullptr);
        EXPECT_TRUE(r);
        if (!r) co_return;
        auto pc = *r;
        // The length of 2 leaves out the literal's terminating zero.
        auto sent = co_await pc->WriteTo(std::as_bytes(std::span("hi", 2)), peer.local_endpoint());
        EXPECT_FALSE(sent.err);
        char got[8];
        asio::ip::udp::endpoint from;
        // Learns the address the wildcard socket sent from, which the reply then goes to.
        co_await peer.async_receive_from(asio::buffer(got), from, asio::use_awaitable);
        co_await peer.async_send_to(asio::buffer("back", 4), from, asio::use_awaitable);
        std::byte in[8];
        back = co_await pc->ReadFrom(in);
        (void)pc->Close();
      },
      asio::detached);
  io.run();
  // Empty if ListenPacket failed and the coroutine left early; the checks below would then have
  // nothing to read.
  ASSERT_TRUE(back);
  EXPECT_EQ(back->n, 4u);
  EXPECT_EQ(back->addr, peer.local_endpoint());  // an IPv4 sender, not an IPv4-mapped one
}

TEST(StreamSettings, NamesDefaultsAndWhatThisBuildCarries) {
  auto none = ToMemoryStreamConfig(nullptr);
  ASSERT_TRUE(none);
  EXPECT_EQ(none->ProtocolName, "tcp");
  EXPECT_TRUE(Supported(*none));
  StreamConfig kcp;
  kcp.set_protocol(::ondrix::core::transport::internet::MKCP);
  auto m = ToMemoryStreamConfig(&kcp);
  ASSERT_TRUE(m);
  // The name is known although the transport is not carried: converting the settings succeeds, and
  // only Supported turns them down.
  EXPECT_EQ(m->ProtocolName, "mkcp");
  EXPECT_FALSE(Supported(*m));
  StreamConfig named;
  named.set_protocol(::ondrix::core::transport::internet::MKCP);
  // With both set, the explicit name wins over the enum, so MKCP with "udp" gives "udp".
  named.set_protocol_name("udp");
  EXPECT_EQ(ToMemoryStreamConfig(&named)->ProtocolName, "udp");
  StreamConfig unknown_security;
  // A security type that names no known message fails the whole conversion.
  unknown_security.set_security_type("no.such.Message");
  EXPECT_FALSE(ToMemoryStreamConfig(&unknown_security));
  EXPECT_FALSE(CreateTransportConfig("mkcp"));
  EXPECT_EQ(TransportProtocolName(static_cast<TransportProtocol>(42)), "unknown");
}

}  // namespace
}  // namespace ondrix::transport::internet
