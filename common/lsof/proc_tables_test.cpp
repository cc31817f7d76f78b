/*
 * Checks the parsers on fixed texts laid out like the kernel's, and once on the live stat line of
 * the test process. Expected socket ends are built by end_of through ParseAddressText, so the
 * table tests also check that both decoders agree on one form.
 */
#include "common/lsof/proc_tables.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include <bit>

namespace corvane::lsof {
namespace {

// The fixtures are written as a little-endian kernel prints them.
static_assert(std::endian::native == std::endian::little);

// The address must be a valid literal, since the optional is dereferenced unchecked.
SocketEnd end_of(std::string_view address, std::uint16_t port) {
  SocketEnd e = *ParseAddressText(address);
  e.port = port;
  return e;
}

// same_address ignores the port, so it is compared here as well.
bool same(const SocketEnd& a, const SocketEnd& b) { return a.same_address(b) && a.port == b.port; }

// The header has enough fields but "sl" lacks the colon; the last row has the colon but only three
// fields. Each is thus dropped by a different check.
constexpr std::string_view kProcNetTcp4 =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n"
    "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 "
    "4711 1 0000000000000000 100 0 0 10 0\n"
    "   1: 0200000A:C738 0101A8C0:01BB 01 00000000:00000000 02:000A7B2C 00000000  1000        0 "
    "4712 2 0000000000000000 20 4 30 10 -1\n"
    "   2: 0200000A:C739 0101A8C0:01BB 06 00000000:00000000 03:00001234 00000000     0        0 "
    "0 3 0000000000000000\n"
    "   3: garbage line\n";

// Each address is four words with their bytes reversed: the last word 01000000 becomes 00 00 00
// 01, giving ::1, and FFFF0000 becomes 00 00 FF FF, the end of the mapped prefix.
constexpr std::string_view kProcNetTcp6 =
    "  sl  local_address                         remote_address                        st\n"
    "   0: 00000000000000000000000001000000:0050 00000000000000000000000000000000:0000 0A "
    "00000000:00000000 00:00000000 00000000     0        0 5001 1 0000000000000000\n"
    "   1: 0000000000000000FFFF00000100007F:CBA8 0000000000000000FFFF00000100007F:C6BD 01 "
    "00000000:00000000 00:00000000 00000000     0        0 5002 2 0000000000000000\n"
    "   2: 000000FD000000000000000002000000:1234 00000000000000000000000000000000:0000 07 "
    "00000000:00000000 00:00000000 00000000     0        0 5003 2 0000000000000000\n";

TEST(ParseSocketTable, ReadsIPv4Entries) {
  auto entries = ParseSocketTable(kProcNetTcp4);
  ASSERT_EQ(entries.size(), 3u);  // header and the garbage line skipped
  EXPECT_TRUE(same(entries[0].local, end_of("127.0.0.1", 8080)));
  EXPECT_TRUE(same(entries[0].remote, end_of("0.0.0.0", 0)));
  EXPECT_EQ(entries[0].inode, 4711u);
  EXPECT_TRUE(same(entries[1].local, end_of("10.0.0.2", 51000)));
  EXPECT_TRUE(same(entries[1].remote, end_of("192.168.1.1", 443)));
  // A row with inode 0 is kept, not treated as malformed.
  EXPECT_EQ(entries[2].inode, 0u);
}

TEST(ParseSocketTable, ReadsIPv6EntriesAndMapsIPv4) {
  auto entries = ParseSocketTable(kProcNetTcp6);
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_TRUE(same(entries[0].local, end_of("::1", 80)));
  EXPECT_FALSE(entries[0].local.ipv4);
  // A dual-stack socket talking IPv4 is matched by its IPv4 address, as lsof does.
  EXPECT_TRUE(entries[1].local.ipv4);
  EXPECT_TRUE(same(entries[1].local, end_of("127.0.0.1", 52136)));
  // The expected text is in mapped form and is reduced to IPv4 too, so both sides match.
  EXPECT_TRUE(same(entries[1].remote, end_of("::ffff:127.0.0.1", 50877)));
  EXPECT_TRUE(same(entries[2].local, end_of("fd00::2", 0x1234)));
  EXPECT_EQ(entries[2].inode, 5003u);
}

TEST(ParseAddressText, RejectsNonAddresses) {
  // Only a bare numeric address counts: host names, brackets, a port suffix or a missing part are
  // refused.
  for (std::string_view bad : {"", "localhost", "10.0.0", "[::1]", "1.2.3.4:80"}) {
    EXPECT_FALSE(ParseAddressText(bad)) << bad;
  }
}

TEST(SocketInodeFromLink, OnlySocketLinks) {
  EXPECT_EQ(SocketInodeFromLink("socket:[19334]"), 19334u);
  EXPECT_FALSE(SocketInodeFromLink("pipe:[19334]"));
  EXPECT_FALSE(SocketInodeFromLink("/dev/null"));
  // Prefix and bracket are right here, so it is the digit check that refuses this link and the
  // next.
  EXPECT_FALSE(SocketInodeFromLink("socket:[]"));
  EXPECT_FALSE(SocketInodeFromLink("socket:[12x]"));
  EXPECT_FALSE(SocketInodeFromLink("socket:[12"));
}

TEST(ParseProcStat, NameMayHoldBlanksAndParentheses) {
  auto plain = ParseProcStat("8318 (python3) S 8316 8318 8 0 -1 4194304 1093");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->ppid, 8316);
  EXPECT_EQ(plain->comm, "python3");

  // The first " (" is at 2 and the last ")" at 12, so the name is the 8 characters from 4 on.
  // Stopping at the first ")" would give "a" and shift the fields after it.
  auto odd = ParseProcStat("77 (a) b (c)) R 12 77 77");
  ASSERT_TRUE(odd);
  EXPECT_EQ(odd->ppid, 12);
  EXPECT_EQ(odd->comm, "a) b (c)");

  // In turn: no name twice, an unclosed name, no parent id, and a parent id that is not a number.
  for (std::string_view bad : {"", "77", "77 (x", "77 (x) S", "77 (x) S abc"}) {
    EXPECT_FALSE(ParseProcStat(bad)) << bad;
  }
}

TEST(ParseProcStat, StartTimeIsTheTwentySecondField) {
  // A whole line as Linux 6 writes it (the name with a blank): start time 51234567.
  auto full = ParseProcStat(
      "4242 (web worker) S 4200 4242 4200 34816 4242 4194560 1503 0 0 0 12 3 0 0 20 0 1 0 51234567 "
      "12345678 2345 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0");
  ASSERT_TRUE(full);
  EXPECT_EQ(full->ppid, 4200);
  EXPECT_EQ(full->start, 51234567u);
  // Needs a mounted /proc: without it the line stays empty and the parse below fails.
  std::ifstream self("/proc/self/stat");
  std::string line;
  std::getline(self, line);
  auto own = ParseProcStat(line);
  ASSERT_TRUE(own);
  EXPECT_GT(own->start, 0u);  // this test process started after boot
  // Only eight fields follow the name, so index 19 is absent; the line still parses.
  auto short_line = ParseProcStat("8318 (python3) S 8316 8318 8 0 -1 4194304 1093");
  ASSERT_TRUE(short_line);
  EXPECT_EQ(short_line->start, 0u);
}

}  // namespace
}  // namespace corvane::lsof
