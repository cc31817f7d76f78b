// The relay filter against the real kernel. Each test moves itself into a fresh, unnamed network
// namespace (it vanishes with the test process, so nothing is left behind and no two tests
// meet), brings its loopback up and lets every group open datagram ICMP sockets there. Pings go
// only to loopback addresses of that namespace.
#include "common/testing/require_root.h"
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "common/log/log.h"
#include "filter/icmp_relay_filter.h"
#include "core/stack/wire/checksum.h"
#include "filter/icmp_packet.h"
#include "filter/recording_writer.h"

namespace corvane::filter {
namespace {

using namespace std::chrono_literals;

// Gives each test a network it has to itself. unshare moves only the calling thread, so a filter
// must be created after SetUp: its worker thread then starts inside the new namespace and opens
// its sockets there.
class RelayInNamespace : public testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) CORVANE_SKIP_OR_FAIL("a network namespace needs root");
    ASSERT_EQ(unshare(CLONE_NEWNET), 0) << std::strerror(errno);
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(s, 0);
    // Zeroing the request keeps the name terminated, because strncpy copies at most IFNAMSIZ - 1
    // bytes.
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    // A new namespace starts with its loopback down. The flags are read first so that setting
    // IFF_UP keeps the others.
    ASSERT_EQ(ioctl(s, SIOCGIFFLAGS, &ifr), 0);
    ifr.ifr_flags |= IFF_UP;
    ASSERT_EQ(ioctl(s, SIOCSIFFLAGS, &ifr), 0);
    close(s);
    // Read through this thread's namespace, so only the test namespace changes.
    int f = open("/proc/sys/net/ipv4/ping_group_range", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(f, 0);
    const char range[] = "0 2147483647\n";
    // One write carries both ends of the range, and the string's terminating zero byte is left
    // out.
    ASSERT_EQ(write(f, range, sizeof range - 1), static_cast<ssize_t>(sizeof range - 1));
    close(f);
  }

  // Polls for up to 5000 sleeps of 1 ms. pending() also counts open sockets, so idle means that no
  // reply is awaited any more; only then does a check for missing or extra packets mean anything.
  static void wait_idle(const icmpRelayFilter& filter) {
    for (int i = 0; i < 5000 && filter.pending() > 0; ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(filter.pending(), 0);
  }
};

// No interface of the namespace has this address. It serves only as the source of the pings and
// the destination expected in the replies.
constexpr IPv4Address kApp = {10, 0, 0, 2};

// Identifier and sequence go in high byte first: 0x4321 becomes 0x43, 0x21. `type` lets a test
// send a message other than an echo request with the same layout.
std::vector<std::byte> echo_request(IPv4Address to, std::uint16_t id, std::uint16_t seq, std::string_view text,
                                    std::uint8_t type = stack::wire::ICMP_ECHO) {
  auto icmp = Bytes({type, 0, 0, 0, id >> 8, id & 0xff, seq >> 8, seq & 0xff});
  for (char c : text) icmp.push_back(static_cast<std::byte>(c));
  icmp[2] = icmp[3] = std::byte{0};
  // The sum is taken while the checksum field is zero, as the receiver's check requires.
  std::uint16_t sum = stack::wire::internet_checksum(icmp);
  icmp[2] = static_cast<std::byte>(sum >> 8);
  icmp[3] = static_cast<std::byte>(sum & 0xff);
  return BuildIPv4Packet(kApp, to, kProtocolICMP, icmp);
}

void expect_reply(const std::vector<std::byte>& packet, IPv4Address from, std::uint16_t id, std::uint16_t seq,
                  std::string_view text) {
  auto decoded = DecodeIPv4(packet);
  ASSERT_TRUE(decoded);
  const auto& header = decoded->header;
  // The sum covers the header alone and includes the stored checksum, so a correct header gives 0.
  EXPECT_EQ(stack::wire::internet_checksum(std::span(packet).first(header.header_len)), 0);
  EXPECT_EQ(header.protocol, kProtocolICMP);
  EXPECT_EQ(header.src, from);
  EXPECT_EQ(header.dst, kApp);
  auto icmp = decoded->payload;
  EXPECT_EQ(stack::wire::internet_checksum(icmp), 0);
  auto echo = ParseICMPEcho(icmp);
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->type, stack::wire::ICMP_ECHO_REPLY);
  EXPECT_EQ(echo->code, 0);
  // A Linux datagram ICMP socket puts its own identifier on the wire, so this shows that the
  // application's identifier was restored.
  EXPECT_EQ(echo->identifier, id);
  EXPECT_EQ(echo->sequence, seq);
  // The length must match before memcmp, which would otherwise read past a short reply.
  ASSERT_EQ(icmp.size(), stack::wire::ICMP_HEADER_LEN + text.size());
  EXPECT_EQ(std::memcmp(icmp.data() + stack::wire::ICMP_HEADER_LEN, text.data(), text.size()), 0);
}

TEST_F(RelayInNamespace, RelayedPingsAreAnsweredThroughTheTun) {
  struct Case {
    const char* send_through;
    bool privileged;
    IPv4Address target;
  };
  const Case cases[] = {
      {"127.0.0.1", false, {127, 0, 0, 1}},
      {"", false, {127, 0, 0, 2}},  // any local address; the reply comes from the pinged one
      {"127.0.0.1", true, {127, 0, 0, 1}},
  };
  // A new sequence number for each case ties a reply to its own request.
  std::uint16_t seq = 1;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "sendThrough '" << c.send_through << "' privileged " << c.privileged);
    RecordingWriter stack, tun;
    auto filter = NewICMPRelayFilter(stack, tun, c.send_through, c.privileged);
    auto ping = echo_request(c.target, 0x4321, seq, "corvane relay");
    auto taken = filter->Write(ping);
    ASSERT_TRUE(taken);
    EXPECT_EQ(*taken, ping.size());
    auto replies = tun.wait_for(1, 5s);
    ASSERT_EQ(replies.size(), 1u);
    expect_reply(replies[0].packet, c.target, 0x4321, seq, "corvane relay");
    // Waiting until the sockets are closed gives a second reply time to show up before the records
    // are counted.
    wait_idle(*filter);
    EXPECT_EQ(tun.records().size(), 1u);   // one reply per request
    EXPECT_TRUE(stack.records().empty());  // the stack never saw the ping
    ++seq;
  }
}

TEST_F(RelayInNamespace, SendThroughAddressNotOwnedLogsListenFailure) {
  RecordingWriter stack, tun;
  auto filter = NewICMPRelayFilter(stack, tun, "192.0.2.77", false);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(filter->Write(echo_request({127, 0, 0, 1}, 7, 1, "x")));
  // The log line comes from the filter's thread, so the capture is read only after that thread has
  // finished the message.
  wait_idle(*filter);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("listen ICMP failed: "), std::string::npos) << log;
  EXPECT_NE(log.find("192.0.2.77"), std::string::npos) << log;
  EXPECT_TRUE(tun.records().empty());
  EXPECT_TRUE(stack.records().empty());
}

// The twelve text bytes after the 8-byte header make 20 bytes, the full size of an ICMP timestamp
// message, so its type is what the socket objects to, not its length.
TEST_F(RelayInNamespace, MessageTheSocketRefusesIsLoggedAtDebugLevel) {
  RecordingWriter stack, tun;
  auto filter = NewICMPRelayFilter(stack, tun, "127.0.0.1", false);
  log::SetLevel(log::DEBUG);
  testing::internal::CaptureStderr();
  // Datagram ICMP sockets carry echo requests only; a timestamp request is refused.
  ASSERT_TRUE(filter->Write(echo_request({127, 0, 0, 1}, 7, 1, "0123456789ab", 13)));
  wait_idle(*filter);
  std::string log = testing::internal::GetCapturedStderr();
  // Later tests in the same process should not run at debug level.
  log::SetLevel(log::INFO);
  EXPECT_NE(log.find("failed to send ICMP packet: "), std::string::npos) << log;
  EXPECT_TRUE(tun.records().empty());
}

}  // namespace
}  // namespace corvane::filter
