// The receive queue's contract: bytes out in the order they went in, whatever the buffer
// boundaries; memory near the bytes held; a well-formed chain when taken whole.
#include "core/stack/pbuf_queue.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvane::stack {
namespace {

// An input-like buffer: `text` in a pool-kind element (1514 bytes of storage), or a chain of
// them for longer text.
pbuf* input(const std::string& text) {
  // Text of up to 1514 bytes gives one buffer, and short text leaves most of its storage unused,
  // which is what triggers gathering.
  pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<std::uint16_t>(text.size()), PBUF_POOL);
  EXPECT_NE(p, nullptr);
  EXPECT_EQ(pbuf_take(p, text.data(), static_cast<std::uint16_t>(text.size())), ERR_OK);
  return p;
}

std::string drain(PbufQueue& q) {
  // Sized from bytes(), so the check on the returned count also compares the running total with
  // the bytes really linked.
  std::string out(q.bytes(), '\0');
  EXPECT_EQ(q.copy_front(out.data(), out.size()), out.size());
  q.consume(out.size());
  return out;
}

class PbufQueueTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_EQ(pbuf_live_count(), baseline) << "packet buffers leaked"; }
  // Read when the fixture is built, before the test body; queues local to the body are destroyed
  // before TearDown compares.
  std::size_t baseline = pbuf_live_count();
};

TEST_F(PbufQueueTest, TinyBuffersAreGatheredIntoCompactOnes) {
  PbufQueue q;
  std::string want;
  for (int i = 0; i < 32000; ++i) {
    want += static_cast<char>('a' + i % 26);
    q.append(input(want.substr(want.size() - 1)));
  }
  EXPECT_EQ(q.bytes(), 32000u);
  EXPECT_LE(q.memory(), 2u * 32000u) << "instead of 32000 buffers of 1514 bytes";
  // 32000 / 2048 rounds up to 16, so each buffer must be filled before the next is allocated.
  EXPECT_EQ(pbuf_live_count() - baseline, (32000u + 2047) / 2048) << "in buffers of 2048 bytes";
  EXPECT_EQ(drain(q), want);
  EXPECT_TRUE(q.empty());
  EXPECT_EQ(q.memory(), 0u);
}

TEST_F(PbufQueueTest, MixedSizesComeOutInOrderAcrossPartialReads) {
  PbufQueue q;
  std::string want;
  // The sizes take both paths. 1460 is linked, while 700 is just sparse enough to be copied (1514
  // > 2 * 700 + 100) and is split between the 51 bytes left in the tail and a new buffer. The 5000
  // bytes arrive as three full elements and a sparse one of 458.
  for (std::size_t n : {1u, 1460u, 3u, 700u, 1460u, 5000u, 2u}) {
    std::string part;
    for (std::size_t i = 0; i < n; ++i) part += static_cast<char>('A' + (want.size() + i) % 50);
    want += part;
    q.append(input(part));
  }
  EXPECT_EQ(q.bytes(), want.size());
  std::string got;
  // These reads take 3848 of the 8626 bytes and stop inside buffers as well as at their ends;
  // drain gets the rest.
  for (std::size_t step : {1u, 7u, 1459u, 2048u, 333u}) {
    std::string chunk(step, '\0');
    const std::size_t n = q.copy_front(chunk.data(), step);
    q.consume(n);
    got += chunk.substr(0, n);
  }
  got += drain(q);
  EXPECT_EQ(got, want);
}

TEST_F(PbufQueueTest, TakenWholeItIsAWellFormedChainOfAtMost65535Bytes) {
  PbufQueue q;
  std::string want;
  for (int i = 0; i < 60; ++i) {
    std::string part(1460, static_cast<char>('0' + i % 10));
    want += part;
    q.append(input(part));
  }
  // 60 * 1460 = 87600 bytes exceed one chain, so take returns 44 buffers (64240 bytes) and 23360
  // bytes stay queued for drain.
  pbuf* first = q.take();
  ASSERT_NE(first, nullptr);
  EXPECT_LE(first->tot_len, 0xFFFFu);
  std::size_t sum = 0;
  for (pbuf* b = first; b; b = b->next) {
    EXPECT_EQ(b->tot_len, first->tot_len - sum) << "tot_len counts the rest of the chain";
    sum += b->len;
  }
  EXPECT_EQ(sum, first->tot_len);
  std::string got(first->tot_len, '\0');
  pbuf_copy_partial(first, got.data(), first->tot_len, 0);
  pbuf_free(first);
  got += drain(q);
  EXPECT_EQ(got, want);
}

TEST_F(PbufQueueTest, ABufferSharedWithSomeoneElseIsCopiedNotRelinked) {
  PbufQueue q;
  pbuf* shared = input("shared");
  pbuf* tail = input("tail");
  pbuf_chain(shared, tail);  // tail is held by the chain and by us
  // Takes over our reference to shared only. The tail has a count of 2, so its bytes are cloned
  // and the chain's reference dropped, which leaves ours to free at the end.
  q.append(shared);
  EXPECT_EQ(tail->next, nullptr);
  EXPECT_EQ(tail->tot_len, 4u);
  EXPECT_EQ(drain(q), "sharedtail");
  pbuf_free(tail);
}

}  // namespace
}  // namespace corvane::stack
