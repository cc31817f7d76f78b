#include "core/stack/tcp/ooseq.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::stack::tcp {
namespace {

// Payload bytes of segment `seq` are the letters of a fixed text, so overlaps can be checked.
const std::string kText = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

pbuf* make(uint32_t seq, uint16_t len) {
  pbuf* p = pbuf_alloc(PBUF_RAW, len, PBUF_RAM);
  EXPECT_EQ(pbuf_take(p, kText.data() + seq, len), ERR_OK);
  return p;
}

std::string text_of(pbuf* p) {
  std::string s(p ? p->tot_len : 0, '\0');
  if (p) pbuf_copy_partial(p, s.data(), p->tot_len, 0);
  return s;
}

// Inserts the given (seq, len) pieces, then drains from 0 and returns the delivered text.
std::string run(const std::vector<std::pair<uint32_t, uint16_t>>& pieces, bool fin_at_end = false) {
  const size_t live = pbuf_live_count();
  std::string out;
  {
    OooQueue q;
    for (auto [seq, len] : pieces) q.insert(SeqNum(seq), make(seq, len), false);
    if (fin_at_end) q.insert(SeqNum(40), nullptr, true);
    SeqNum nxt(0);
    pbuf* p;
    uint16_t len;
    bool fin;
    while (q.pop(nxt, &p, &len, &fin)) {
      EXPECT_EQ(len, p ? p->tot_len : 0);
      out += text_of(p);
      if (p) pbuf_free(p);
      nxt += len + (fin ? 1 : 0);
      if (fin) out += "<FIN>";
    }
  }
  EXPECT_EQ(pbuf_live_count(), live) << "queue leaked buffers";
  return out;
}

TEST(OooQueue, DeliversInOrderWhateverTheArrivalOrder) {
  struct Case {
    std::vector<std::pair<uint32_t, uint16_t>> pieces;
    std::string want;
  };
  const Case cases[] = {
      {{{10, 10}, {0, 10}}, kText.substr(0, 20)},
      {{{20, 5}, {10, 10}, {0, 10}}, kText.substr(0, 25)},
      {{{5, 10}, {0, 8}}, kText.substr(0, 15)},                  // overlap at the front
      {{{0, 8}, {5, 10}}, kText.substr(0, 15)},                  // overlap at the back
      {{{4, 2}, {8, 2}, {2, 12}, {0, 2}}, kText.substr(0, 14)},  // new one covers two queued
      {{{0, 10}, {2, 3}}, kText.substr(0, 10)},                  // duplicate inside
      {{{10, 5}}, ""},                                           // gap never filled
  };
  for (const auto& c : cases) EXPECT_EQ(run(c.pieces), c.want);
}

TEST(OooQueue, KeepsFinAfterData) { EXPECT_EQ(run({{20, 20}, {0, 20}}, true), kText.substr(0, 40) + "<FIN>"); }

TEST(OooQueue, PopTrimsToRcvNxtAndDropsStale) {
  OooQueue q;
  q.insert(SeqNum(10), make(10, 10), false);
  q.insert(SeqNum(30), make(30, 5), false);
  pbuf* p;
  uint16_t len;
  bool fin;
  EXPECT_FALSE(q.pop(SeqNum(5), &p, &len, &fin));
  // In-order data up to 14 arrived meanwhile: the head is trimmed.
  ASSERT_TRUE(q.pop(SeqNum(14), &p, &len, &fin));
  EXPECT_EQ(text_of(p), kText.substr(14, 6));
  pbuf_free(p);
  // Everything up to 40 arrived in order: the rest is stale.
  EXPECT_FALSE(q.pop(SeqNum(40), &p, &len, &fin));
  EXPECT_TRUE(q.empty());
}

TEST(OooQueue, BoundedSegmentCount) {
  OooQueue q;
  for (uint32_t i = 0; i < OooQueue::kMaxSegments + 10; ++i) {
    pbuf* p = pbuf_alloc(PBUF_RAW, 1, PBUF_RAM);
    q.insert(SeqNum(1000 + 2 * i), p, false);
  }
  EXPECT_EQ(q.size(), OooQueue::kMaxSegments);
  q.clear();
  EXPECT_EQ(q.bytes(), 0u);
}

}  // namespace
}  // namespace corvane::stack::tcp
