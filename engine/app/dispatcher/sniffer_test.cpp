/*
 * Runs the default sniffer set on byte strings for three outcomes: a match after a first undecided
 * call, no match at all, and a match without a domain.
 */
#include "engine/app/dispatcher/sniffer.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/common/common.h"

namespace ondrix::app::dispatcher {
namespace {

// Only a view: the characters behind s must outlive the span.
std::span<const std::byte> Bytes(std::string_view s) {
  return {reinterpret_cast<const std::byte*>(s.data()), s.size()};
}

TEST(Sniffer, NarrowsDownThenDecides) {
  Sniffer s;
  // Two bytes are too few for every sniffer.
  EXPECT_TRUE(s.Sniff(Bytes("GE")).error().is(common::ErrNoClue()));
  // The second call repeats the two bytes already seen, since Sniff expects the whole payload so
  // far.
  auto r = s.Sniff(Bytes("GET / HTTP/1.1\r\nHost: a.example\r\n\r\n"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->protocol, "http1");
  EXPECT_EQ(r->domain, "a.example");
}

TEST(Sniffer, UnknownContentOnceEverySnifferGaveUp) {
  Sniffer s;
  std::string junk(40, 'z');
  EXPECT_TRUE(s.Sniff(Bytes(junk)).error().is(errUnknownContent()));
}

TEST(Sniffer, BitTorrentHasNoDomain) {
  Sniffer s;
  // The literal is split after \x13 because the B that follows is a hex digit and would be read as
  // part of the escape. The handshake is 1 + 19 + 48 = 68 bytes long.
  std::string hs =
      "\x13"
      "BitTorrent protocol" +
      std::string(48, '\0');
  auto r = s.Sniff(Bytes(hs));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->protocol, "bittorrent");
  EXPECT_EQ(r->domain, "");
}

}  // namespace
}  // namespace ondrix::app::dispatcher
