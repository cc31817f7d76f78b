// The out-of-order queue: segments received beyond RCV.NXT, kept until the gap before them is
// filled (RFC 9293 section 3.10.7.4, "seventh, process the segment text"; RFC 1122 4.2.2.20).
//
// Owns the buffers queued in it. Keeps them sorted and without overlap: a new segment is
// trimmed to the gaps between queued ones, and queued segments it covers entirely are replaced.
// Bounded by a segment count; the receive window bounds the bytes, and small segments are kept
// compact. Also keeps the blocks of contiguous queued data with the order in which they last
// grew, which is what SACK reports (RFC 2018 section 4). Knows nothing of the control block;
// reads no clock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "core/stack/pbuf.h"
#include "core/stack/tcp/seq.h"

namespace corvane::stack::tcp {

class OooQueue {
 public:
  // Segments queued at most; a segment beyond is dropped (the peer sends it again). Enough for
  // the default scaled window of 4 MiB in segments of 512 bytes: a queue that overflows while
  // the peer has a whole window in flight leaves it a hole per dropped segment to repair.
  static constexpr uint16_t kMaxSegments = 8192;

  struct Segment {
    Segment* next;
    SeqNum seq;
    uint16_t len;  // payload bytes (the FIN is not counted)
    bool fin;
    pbuf* p;  // payload only; nullptr when len == 0
    SeqNum end() const { return seq + len + (fin ? 1u : 0u); }
  };

  OooQueue() = default;
  OooQueue(const OooQueue&) = delete;
  OooQueue& operator=(const OooQueue&) = delete;
  ~OooQueue() { clear(); }

  // Takes `p` (the payload, len = p->tot_len, may be nullptr with fin) in every case.
  void insert(SeqNum seq, pbuf* p, bool fin);
  // When the first queued segment reaches `rcv_nxt`, unlinks it, trimmed to start exactly at
  // rcv_nxt, and returns its buffer (or nullptr for a lone FIN) through `out`; `len` and `fin`
  // describe it. Segments wholly below rcv_nxt are freed on the way. False when none is ready.
  bool pop(SeqNum rcv_nxt, pbuf** out, uint16_t* len, bool* fin);
  void clear();

  bool empty() const { return head_ == nullptr; }
  uint16_t size() const { return count_; }
  // Bytes held (tests, memory accounting).
  uint32_t bytes() const;

  // A block of contiguous queued sequence space, [left, right).
  struct Block {
    SeqNum left;
    SeqNum right;
    bool operator==(const Block&) const = default;
  };
  // Up to `max` blocks, the one that grew or was hit last first, then the others by how
  // recently that happened: an ACK that carries them repeats each block in several ACKs, so
  // losing some ACKs loses no information (RFC 2018 section 4). Returns how many were written.
  size_t sack_blocks(Block* out, size_t max) const;

 private:
  struct Range {
    SeqNum left;
    SeqNum right;
    uint32_t stamp;  // clock_ when the block last grew or received a duplicate
  };
  void unlink_after(Segment* prev, Segment* s);
  void add_range(SeqNum left, SeqNum right);
  void touch_range(SeqNum seq);
  void trim_ranges(SeqNum below);

  Segment* head_ = nullptr;
  Segment* tail_ = nullptr;  // segments mostly arrive in order behind a gap: appended in O(1)
  uint16_t count_ = 0;
  uint32_t clock_ = 0;
  std::vector<Range> ranges_;  // sorted, disjoint and never adjacent: the union of the segments
};

}  // namespace corvane::stack::tcp
