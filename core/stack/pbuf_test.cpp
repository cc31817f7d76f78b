/*
 * Checks the buffer contract on which the protocol code and PbufQueue build: how lengths spread
 * over a chain, how headers move the payload, and who frees what. Most tests build a small chain,
 * change it and compare lengths, bytes and the counts returned by pbuf_free. Those counts matter
 * because they show where a chain stopped being owned.
 */
#include "core/stack/pbuf.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>
#include <vector>

namespace corvane::stack {
namespace {

std::vector<std::uint8_t> iota_bytes(std::size_t n) {
  std::vector<std::uint8_t> v(n);
  // Values start at 1 and wrap after 255, so index 1514 holds 1515 mod 256 = 235. As 1514 is not a
  // multiple of 256, a copy that restarts at an element boundary shows up.
  std::iota(v.begin(), v.end(), std::uint8_t{1});
  return v;
}

TEST(Pbuf, PoolChainHolds1514BytesPerElementAndRoundTrips) {
  auto data = iota_bytes(3000);
  pbuf* p = pbuf_alloc(PBUF_RAW, 3000, PBUF_POOL);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(pbuf_clen(p), 2);
  EXPECT_EQ(p->len, 1514);
  EXPECT_EQ(p->tot_len, 3000);
  EXPECT_EQ(p->next->len, 3000 - 1514);
  EXPECT_EQ(p->next->tot_len, p->next->len);
  ASSERT_EQ(pbuf_take(p, data.data(), 3000), ERR_OK);
  std::vector<std::uint8_t> back(3000);
  EXPECT_EQ(pbuf_copy_partial(p, back.data(), 3000, 0), 3000);
  EXPECT_EQ(back, data);
  // A window straddling the element boundary.
  std::uint8_t mid[10];
  // Bytes 1510 to 1519 are 4 from the first element and 6 from the second.
  EXPECT_EQ(pbuf_copy_partial(p, mid, 10, 1510), 10);
  EXPECT_EQ(0, std::memcmp(mid, data.data() + 1510, 10));
  EXPECT_EQ(pbuf_copy_partial(p, mid, 10, 2995), 5) << "copy stops at the end of the chain";
  EXPECT_EQ(pbuf_take(p, data.data(), 3000 - 1), ERR_OK);
  // 2995 + 10 = 3005 passes the end at 3000. Unlike the partial copy above, which shortens to 5
  // bytes, a take is refused outright.
  EXPECT_NE(pbuf_take_at(p, data.data(), 10, 2995), ERR_OK) << "take beyond tot_len must fail";
  EXPECT_EQ(pbuf_get_at(p, 1514), data[1514]);
  EXPECT_EQ(pbuf_try_get_at(p, 3000), -1);
  EXPECT_EQ(pbuf_free(p), 2);
}

TEST(Pbuf, LayersReserveHeadRoomForPrependedHeaders) {
  pbuf* p = pbuf_alloc(PBUF_TRANSPORT, 100, PBUF_RAM);
  ASSERT_NE(p, nullptr);
  auto* data = static_cast<std::uint8_t*>(p->payload);
  ASSERT_EQ(pbuf_add_header(p, 60), 0);  // TCP header with options
  // 60 + 40 uses up the whole PBUF_TRANSPORT head-room of 100 bytes, so one more byte must fail.
  ASSERT_EQ(pbuf_add_header(p, 40), 0);  // IPv6 header
  EXPECT_EQ(p->tot_len, 200);
  EXPECT_EQ(static_cast<std::uint8_t*>(p->payload), data - 100);
  EXPECT_EQ(pbuf_add_header(p, 1), 1) << "no room left";
  EXPECT_EQ(p->tot_len, 200) << "a failed add leaves the buffer unchanged";
  ASSERT_EQ(pbuf_remove_header(p, 100), 0);
  EXPECT_EQ(p->payload, data);
  // The buffer holds 100 bytes again, so removing 101 is refused.
  EXPECT_EQ(pbuf_remove_header(p, 101), 1);
  pbuf_free(p);

  pbuf* ip = pbuf_alloc(PBUF_IP, 10, PBUF_POOL);
  ASSERT_NE(ip, nullptr);
  EXPECT_EQ(ip->len, 10);
  EXPECT_EQ(pbuf_add_header(ip, 40), 0);
  pbuf_free(ip);
}

TEST(Pbuf, ReferenceBufferPointsAtCallerBytesAndCanRestoreRemovedHeader) {
  std::uint8_t bytes[64] = {0x45};
  pbuf* p = pbuf_alloc_reference(bytes, sizeof bytes, PBUF_REF);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(p->payload, bytes);
  EXPECT_FALSE(pbuf_is_writable(p));
  EXPECT_EQ(pbuf_take(p, "x", 1), ERR_VAL) << "reference memory is never written";
  // The payload already sits at the first referenced byte. Only after a removal is there room to
  // move back, and then just by the 20 bytes removed.
  EXPECT_EQ(pbuf_add_header(p, 1), 1);
  ASSERT_EQ(pbuf_remove_header(p, 20), 0);
  EXPECT_EQ(pbuf_add_header(p, 20), 0);
  EXPECT_EQ(p->payload, bytes);
  // An owning type is refused here, since the bytes belong to the caller.
  EXPECT_EQ(pbuf_alloc_reference(bytes, 1, PBUF_RAM), nullptr);
  pbuf_free(p);
}

TEST(Pbuf, ReferenceCountsKeepSharedTailsAlive) {
  std::size_t before = pbuf_live_count();
  pbuf* head = pbuf_alloc(PBUF_RAW, 10, PBUF_RAM);
  pbuf* tail = pbuf_alloc(PBUF_RAW, 20, PBUF_RAM);
  pbuf_chain(head, tail);  // tail now referenced by the chain and by us
  EXPECT_EQ(head->tot_len, 30);
  EXPECT_EQ(tail->ref, 2);
  // The head's count reaches 0, then the walk lowers the tail from 2 to 1 and stops there.
  EXPECT_EQ(pbuf_free(head), 1) << "only the head dies; the tail is still ours";
  EXPECT_EQ(tail->ref, 1);
  pbuf* a = pbuf_alloc(PBUF_RAW, 5, PBUF_RAM);
  pbuf_cat(a, tail);  // our reference moves into the chain
  pbuf_ref(a);
  // The extra reference makes the first free only lower the count from 2 to 1; the second frees
  // both buffers, as pbuf_cat left us no separate claim on the tail.
  EXPECT_EQ(pbuf_free(a), 0);
  EXPECT_EQ(pbuf_free(a), 2);
  EXPECT_EQ(pbuf_live_count(), before);
}

TEST(Pbuf, ReallocShrinksAndFreesTheRest) {
  pbuf* p = pbuf_alloc(PBUF_RAW, 4000, PBUF_POOL);
  // 4000 = 1514 + 1514 + 972, and shrinking to 1600 keeps 1514 + 86 and frees the third element.
  ASSERT_EQ(pbuf_clen(p), 3);
  pbuf_realloc(p, 1600);
  EXPECT_EQ(pbuf_clen(p), 2);
  EXPECT_EQ(p->tot_len, 1600);
  EXPECT_EQ(p->next->len, 1600 - 1514);
  EXPECT_EQ(p->next->tot_len, p->next->len);
  pbuf_realloc(p, 9000);
  EXPECT_EQ(p->tot_len, 1600) << "realloc never grows";
  // The head's tot_len falls back to its own len, and the reference to the rest is now ours, so
  // each part is freed separately.
  pbuf* rest = pbuf_dechain(p);
  EXPECT_EQ(p->tot_len, 1514);
  ASSERT_NE(rest, nullptr);
  EXPECT_EQ(pbuf_free(rest), 1);
  EXPECT_EQ(pbuf_free(p), 1);
}

TEST(Pbuf, FreeHeaderDropsConsumedBuffersAndClonesAreFlat) {
  auto data = iota_bytes(3000);
  pbuf* p = pbuf_alloc(PBUF_RAW, 3000, PBUF_POOL);
  pbuf_take(p, data.data(), 3000);
  pbuf* c = pbuf_clone(PBUF_IP, PBUF_RAM, p);
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(pbuf_clen(c), 1);
  EXPECT_EQ(pbuf_memcmp(c, 0, data.data(), 3000), 0);
  // 2990 + 20 runs past 3000, which gives the too-short result even though the first 10 bytes
  // match.
  EXPECT_EQ(pbuf_memcmp(c, 2990, data.data(), 20), 0xFFFF);
  // Drops the first element (1514) and 86 bytes of the second, leaving 1486 - 86 = 1400. The old
  // head is gone, so p must take the returned one.
  p = pbuf_free_header(p, 1600);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(pbuf_clen(p), 1);
  EXPECT_EQ(p->tot_len, 1400);
  EXPECT_EQ(pbuf_get_at(p, 0), data[1600]);
  // Consuming everything frees the chain inside the call, so p must not be freed again.
  EXPECT_EQ(pbuf_free_header(p, 1400), nullptr);
  pbuf_free(c);
}

}  // namespace
}  // namespace corvane::stack
