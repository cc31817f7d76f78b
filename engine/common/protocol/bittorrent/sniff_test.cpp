/*
 * Exercises SniffBitTorrent on a whole handshake and on short or altered openings, checking which
 * error each rejected input gives.
 */
#include "engine/common/protocol/bittorrent/sniff.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/common/common.h"
#include "engine/common/protocol/testing/first_bytes.h"

namespace ondrix::common::protocol::bittorrent {
namespace {

using testing::Bytes;

TEST(SniffBitTorrent, Handshake) {
  // The length byte is its own literal because a hex escape would also swallow the following B.
  // The handshake is 1 + 19 + 8 + 20 + 20 = 68 bytes.
  std::string hs =
      "\x13"
      "BitTorrent protocol" +
      std::string(8, '\0') + std::string(20, 'h') + std::string(20, 'p');
  auto r = SniffBitTorrent(Bytes(hs));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Protocol(), "bittorrent");
  EXPECT_EQ(r->Domain(), "");
}

TEST(SniffBitTorrent, ShortOrOtherData) {
  std::string hs =
      "\x13"
      "BitTorrent protocol";
  EXPECT_TRUE(SniffBitTorrent(Bytes(hs.substr(0, 19))).error().is(ErrNoClue()));
  // Twenty bytes, the length byte and the protocol name, are enough; the 19 above are undecided.
  EXPECT_TRUE(SniffBitTorrent(Bytes(hs)).has_value());
  EXPECT_TRUE(SniffBitTorrent(Bytes("\x13"
                                    "BitTorrent protocoL"))
                  .error()
                  .is(errNotBitTorrent()));
  EXPECT_TRUE(SniffBitTorrent(Bytes("\x12"
                                    "BitTorrent protocol"))
                  .error()
                  .is(errNotBitTorrent()));
  EXPECT_EQ(SniffBitTorrent(Bytes("GET / HTTP/1.1\r\nHost: x\r\n")).error().text(), "not bittorrent header");
}

}  // namespace
}  // namespace ondrix::common::protocol::bittorrent
