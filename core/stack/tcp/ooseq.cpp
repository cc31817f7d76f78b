#include "core/stack/tcp/ooseq.h"

#include <algorithm>
#include <new>

#include "core/stack/pbuf_queue.h"

namespace corvane::stack::tcp {

namespace {
// Drops n bytes from the front of a payload chain; nullptr when nothing is left.
pbuf* trim_front(pbuf* p, uint16_t n) {
  if (p == nullptr || n == 0) return p;
  if (n >= p->tot_len) {
    pbuf_free(p);
    return nullptr;
  }
  return pbuf_free_header(p, n);
}
// Keeps the first n bytes; nullptr when n == 0.
pbuf* trim_back(pbuf* p, uint16_t n) {
  if (p == nullptr) return nullptr;
  if (n == 0) {
    pbuf_free(p);
    return nullptr;
  }
  if (n < p->tot_len) pbuf_realloc(p, n);
  return p;
}
}  // namespace

void OooQueue::unlink_after(Segment* prev, Segment* s) {
  (prev ? prev->next : head_) = s->next;
  if (tail_ == s) tail_ = prev;
  if (s->p) pbuf_free(s->p);
  delete s;
  --count_;
}

void OooQueue::insert(SeqNum seq, pbuf* p, bool fin) {
  uint16_t len = p ? p->tot_len : 0;
  if (len == 0 && !fin) {
    if (p) pbuf_free(p);
    return;
  }
  // prev: the last queued segment that starts at or before the new one.
  Segment* prev = nullptr;
  if (tail_ && tail_->seq <= seq) {
    prev = tail_;
  } else {
    for (Segment* s = head_; s && s->seq <= seq; s = s->next) prev = s;
  }
  SeqNum end = seq + len + (fin ? 1u : 0u);
  if (prev) {
    if (prev->end() >= end) {  // nothing new
      touch_range(seq);
      if (p) pbuf_free(p);
      return;
    }
    if (prev->fin) {  // data beyond a FIN is not data of this connection
      if (p) pbuf_free(p);
      return;
    }
    if (prev->end() > seq) {
      const auto cut = static_cast<uint16_t>(prev->end() - seq);
      p = trim_front(p, cut);
      len = static_cast<uint16_t>(len - (cut > len ? len : cut));
      seq = prev->end();
    }
  }
  // Replace queued segments that the new one covers completely.
  Segment* next = prev ? prev->next : head_;
  while (next && next->end() <= end) {
    Segment* after = next->next;
    unlink_after(prev, next);
    next = after;
  }
  if (next && next->seq < end) {
    // Overlaps the start of the next one: keep only the part before it (and never a FIN).
    len = static_cast<uint16_t>(next->seq - seq);
    p = trim_back(p, len);
    fin = false;
  }
  if (len == 0 && !fin) {  // every byte was queued already
    touch_range(seq);
    if (p) pbuf_free(p);
    return;
  }
  if (count_ >= kMaxSegments) {
    if (p) pbuf_free(p);
    return;
  }
  // A small segment would hold a whole input buffer for as long as the gap before it lasts.
  p = pbuf_compact(p);
  auto* seg = new (std::nothrow) Segment{next, seq, len, fin, p};
  if (seg == nullptr) {
    if (p) pbuf_free(p);
    return;
  }
  (prev ? prev->next : head_) = seg;
  if (next == nullptr) tail_ = seg;
  ++count_;
  add_range(seg->seq, seg->end());
}

void OooQueue::add_range(SeqNum left, SeqNum right) {
  const uint32_t stamp = ++clock_;
  // The first block that ends at or after `left`: it touches or follows the new piece.
  auto first = ranges_.end();
  if (ranges_.empty() || ranges_.back().right < left) {
    first = ranges_.end();  // the usual case: data arriving in order behind the highest gap
  } else {
    first =
        std::lower_bound(ranges_.begin(), ranges_.end(), left, [](const Range& r, SeqNum s) { return r.right < s; });
  }
  auto last = first;
  while (last != ranges_.end() && last->left <= right) ++last;
  if (first == last) {
    ranges_.insert(first, Range{left, right, stamp});
    return;
  }
  first->left = seq_min(first->left, left);
  first->right = seq_max((last - 1)->right, right);
  first->stamp = stamp;
  ranges_.erase(first + 1, last);
}

void OooQueue::touch_range(SeqNum seq) {
  auto it =
      std::lower_bound(ranges_.begin(), ranges_.end(), seq, [](const Range& r, SeqNum s) { return r.right <= s; });
  if (it != ranges_.end() && it->left <= seq) it->stamp = ++clock_;
}

void OooQueue::trim_ranges(SeqNum below) {
  auto it = ranges_.begin();
  while (it != ranges_.end() && it->right <= below) ++it;
  ranges_.erase(ranges_.begin(), it);
  if (!ranges_.empty() && ranges_.front().left < below) ranges_.front().left = below;
  if (ranges_.empty()) ranges_.shrink_to_fit();  // a loss episode leaves no memory behind
}

size_t OooQueue::sack_blocks(Block* out, size_t max) const {
  size_t n = 0;
  uint32_t newer_than = 0;  // stamps are distinct: each pass takes the newest one below the last
  bool first_pass = true;
  while (n < max) {
    const Range* best = nullptr;
    for (const Range& r : ranges_) {
      if (!first_pass && r.stamp >= newer_than) continue;
      if (best == nullptr || r.stamp > best->stamp) best = &r;
    }
    if (best == nullptr) break;
    out[n++] = Block{best->left, best->right};
    newer_than = best->stamp;
    first_pass = false;
  }
  return n;
}

bool OooQueue::pop(SeqNum rcv_nxt, pbuf** out, uint16_t* len, bool* fin) {
  while (head_ && head_->end() <= rcv_nxt) unlink_after(nullptr, head_);
  trim_ranges(rcv_nxt);
  if (head_ == nullptr || head_->seq > rcv_nxt) return false;
  Segment* s = head_;
  head_ = s->next;
  if (tail_ == s) tail_ = nullptr;
  --count_;
  const auto cut = static_cast<uint16_t>(rcv_nxt - s->seq);
  pbuf* p = trim_front(s->p, cut);
  *len = static_cast<uint16_t>(s->len - cut);
  *fin = s->fin;
  *out = p;
  trim_ranges(s->end());
  delete s;
  return true;
}

void OooQueue::clear() {
  while (head_) unlink_after(nullptr, head_);
  ranges_.clear();
  ranges_.shrink_to_fit();
}

uint32_t OooQueue::bytes() const {
  uint32_t n = 0;
  for (Segment* s = head_; s; s = s->next) n += s->len;
  return n;
}

}  // namespace corvane::stack::tcp
