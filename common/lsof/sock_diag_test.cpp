/*
 * Checks ParseDiagDatagram on datagrams built in memory, so no netlink socket is opened. The
 * helper diag fills a kernel socket record from readable addresses, and append_message wraps it in
 * a netlink header and adds it to a byte vector. One test reads good records and the end marker;
 * the other feeds an error message and two kinds of wrong length.
 */
#include "common/lsof/sock_diag.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>

#include <gtest/gtest.h>

#include <cstring>

namespace corvane::lsof {
namespace {

// nlmsg_len counts the header and the unpadded body, while the vector grows by the aligned size,
// so a following message starts where the parser looks for it. A 10-byte body gives a length of 26
// in 28 bytes.
void append_message(std::vector<std::byte>& out, std::uint16_t type, const void* body, std::size_t body_len) {
  nlmsghdr h{};
  h.nlmsg_len = static_cast<std::uint32_t>(NLMSG_HDRLEN + body_len);
  h.nlmsg_type = type;
  std::size_t at = out.size();
  out.resize(at + NLMSG_ALIGN(h.nlmsg_len));
  std::memcpy(out.data() + at, &h, sizeof h);
  if (body_len > 0) std::memcpy(out.data() + at + NLMSG_HDRLEN, body, body_len);
}

// Ports are stored in network byte order because the parser applies ntohs; addresses must be valid
// text for `family`, as the result of inet_pton is not checked.
inet_diag_msg diag(int family, const char* src, int sport, const char* dst, int dport, std::uint32_t inode) {
  inet_diag_msg m{};
  m.idiag_family = static_cast<__u8>(family);
  inet_pton(family, src, m.id.idiag_src);
  inet_pton(family, dst, m.id.idiag_dst);
  m.id.idiag_sport = htons(static_cast<std::uint16_t>(sport));
  m.id.idiag_dport = htons(static_cast<std::uint16_t>(dport));
  m.idiag_inode = inode;
  return m;
}

TEST(ParseDiagDatagram, ReadsEntriesUntilDone) {
  std::vector<std::byte> datagram;
  auto a = diag(AF_INET, "10.0.0.2", 51000, "192.168.1.1", 443, 77);
  auto b = diag(AF_INET6, "::ffff:127.0.0.1", 8080, "::ffff:127.0.0.1", 40000, 78);
  auto c = diag(AF_INET6, "fd00::2", 53, "::", 0, 79);
  append_message(datagram, SOCK_DIAG_BY_FAMILY, &a, sizeof a);
  append_message(datagram, SOCK_DIAG_BY_FAMILY, &b, sizeof b);
  append_message(datagram, SOCK_DIAG_BY_FAMILY, &c, sizeof c);

  std::vector<SocketEntry> entries;
  auto done = ParseDiagDatagram(datagram, entries);
  ASSERT_TRUE(done);
  // Three records without an end marker: the dump goes on, so a caller has to receive again.
  EXPECT_FALSE(*done);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_TRUE(entries[0].local.same_address(*ParseAddressText("10.0.0.2")));
  EXPECT_EQ(entries[0].local.port, 51000);
  EXPECT_TRUE(entries[0].remote.same_address(*ParseAddressText("192.168.1.1")));
  EXPECT_EQ(entries[0].remote.port, 443);
  EXPECT_EQ(entries[0].inode, 77u);
  EXPECT_TRUE(entries[1].local.ipv4);  // IPv4-mapped, held as IPv4
  EXPECT_TRUE(entries[1].local.same_address(*ParseAddressText("127.0.0.1")));
  EXPECT_FALSE(entries[2].local.ipv4);
  EXPECT_TRUE(entries[2].local.same_address(*ParseAddressText("fd00::2")));

  std::vector<std::byte> last;
  int zero = 0;
  append_message(last, NLMSG_DONE, &zero, sizeof zero);
  auto finished = ParseDiagDatagram(last, entries);
  ASSERT_TRUE(finished);
  EXPECT_TRUE(*finished);
}

TEST(ParseDiagDatagram, RejectsErrorsAndBrokenLengths) {
  std::vector<std::byte> error;
  nlmsgerr err{};
  err.error = -EINVAL;
  append_message(error, NLMSG_ERROR, &err, sizeof err);
  // Shared by all three cases, so the last check shows that none of them added an entry.
  std::vector<SocketEntry> entries;
  auto refused = ParseDiagDatagram(error, entries);
  ASSERT_FALSE(refused);
  // The kernel sends a negated errno; the parser turns it back to positive.
  EXPECT_EQ(refused.error().code(), EINVAL);

  std::vector<std::byte> overlong;
  auto a = diag(AF_INET, "10.0.0.2", 1, "10.0.0.3", 2, 5);
  append_message(overlong, SOCK_DIAG_BY_FAMILY, &a, sizeof a);
  overlong.resize(overlong.size() - 8);  // cut inside the message
  EXPECT_FALSE(ParseDiagDatagram(overlong, entries));

  std::vector<std::byte> short_body;
  // The header's length is consistent here, so only the check of the body size can refuse it.
  append_message(short_body, SOCK_DIAG_BY_FAMILY, &a, 10);
  EXPECT_FALSE(ParseDiagDatagram(short_body, entries));
  EXPECT_TRUE(entries.empty());
}

}  // namespace
}  // namespace corvane::lsof
