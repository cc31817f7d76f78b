// pbuf_queue: a FIFO of received bytes held in packet buffers, for data that waits for its
// reader (refused data, the bridge's receive queue).
//
// Owns the buffers queued in it. Appending is O(1) in the queue's length (a tail pointer; the
// chain's tot_len fields are put right only when the queue is taken whole). A buffer that holds
// little of its storage (a one-byte segment in a 1514-byte input buffer) is copied into the
// free end of the last buffer or into a compact buffer of its own and freed, so the memory held
// stays within about twice the bytes held, whatever the segment sizes.
// Runs with the stack lock held; never blocks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/stack/pbuf.h"

namespace corvane::stack {

class PbufQueue {
 public:
  PbufQueue() = default;
  // `gather` false: buffers are linked as they come, never copied (a queue that is emptied at
  // once, where a copy would buy nothing).
  explicit PbufQueue(bool gather) : gather_(gather) {}
  PbufQueue(const PbufQueue&) = delete;
  PbufQueue& operator=(const PbufQueue&) = delete;
  // Moving hands the buffers over (so that a caller can free them later, under the stack lock).
  PbufQueue(PbufQueue&& o) noexcept;
  PbufQueue& operator=(PbufQueue&& o) noexcept;
  ~PbufQueue() { clear(); }

  // Takes the chain `p` (nullptr is ignored).
  void append(pbuf* p);
  // Copies up to `len` bytes from the front into `out`; returns the count.
  std::size_t copy_front(void* out, std::size_t len) const;
  // Drops `len` bytes (at most what is queued) from the front.
  void consume(std::size_t len);
  // The queue's front as one well-formed chain of at most 65535 bytes (whole buffers, so a
  // longer queue keeps its rest); nullptr when empty.
  pbuf* take();
  void clear();

  bool empty() const { return head_ == nullptr; }
  std::size_t bytes() const { return bytes_; }
  // Heap the queued buffers occupy: their storage and headers.
  std::size_t memory() const { return memory_; }

 private:
  void link(pbuf* b);
  void put(pbuf* b, const std::uint8_t* src, std::size_t n);
  bool copy_in(const pbuf* b);

  pbuf* head_ = nullptr;  // every buffer's tot_len equals its len while queued
  pbuf* tail_ = nullptr;
  std::size_t bytes_ = 0;
  std::size_t memory_ = 0;
  bool gather_ = true;
};

// `p` itself when its buffers are well filled, else a copy in one buffer of its size (`p` is
// freed); `p` when the copy cannot be made. For data that waits in a queue of its own (the
// out-of-order queue), so that what it holds stays near its size.
pbuf* pbuf_compact(pbuf* p);

}  // namespace corvane::stack
