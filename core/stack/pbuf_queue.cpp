/*
 * Keeps a singly linked FIFO of buffers with running byte and memory totals. append splits a chain
 * into single buffers, and each is dropped when empty, copied by copy_in when gathering pays, or
 * attached by link. Readers call copy_front and then consume, or detach a ready chain with take.
 * Links and totals change together in these steps, so a new path must update both.
 */
#include "core/stack/pbuf_queue.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace corvane::stack {

namespace {

// Small payloads are gathered into buffers of this size.
constexpr std::size_t kChunk = 2048;

// More than twice its bytes in storage (beyond the head-room every input buffer carries): worth
// a copy.
bool wasteful(const pbuf* b) { return b->storage != nullptr && b->capacity > 2u * b->len + PBUF_TRANSPORT; }

std::uint8_t* end_of(pbuf* b) { return static_cast<std::uint8_t*>(b->payload) + b->len; }

// Free room after a buffer's bytes that may be written: only in storage of its own that nobody
// else holds.
std::size_t room_after(pbuf* b) {
  if (b == nullptr || b->ref != 1 || b->storage == nullptr || b->type_internal == PBUF_ROM ||
      b->type_internal == PBUF_REF) {
    return 0;
  }
  // Counts only what lies behind the payload, so bytes consumed from the front are not reclaimed.
  // One byte at the start of 1514 bytes of storage leaves 1513.
  return static_cast<std::size_t>((b->storage + b->capacity) - end_of(b));
}

}  // namespace

pbuf* pbuf_compact(pbuf* p) {
  if (p == nullptr) return nullptr;
  std::size_t storage = 0;
  for (const pbuf* q = p; q != nullptr; q = q->next) storage += q->capacity;
  // A 100-byte packet may occupy up to 2 * 100 + 100 = 300 bytes of storage before it is copied.
  if (storage <= 2u * p->tot_len + PBUF_TRANSPORT) return p;
  pbuf* c = pbuf_clone(PBUF_RAW, PBUF_RAM, p);
  if (c == nullptr) return p;
  pbuf_free(p);
  return c;
}

PbufQueue::PbufQueue(PbufQueue&& o) noexcept
    : head_(std::exchange(o.head_, nullptr)),
      tail_(std::exchange(o.tail_, nullptr)),
      bytes_(std::exchange(o.bytes_, 0)),
      memory_(std::exchange(o.memory_, 0)),
      gather_(o.gather_) {}

PbufQueue& PbufQueue::operator=(PbufQueue&& o) noexcept {
  if (this != &o) {
    clear();
    head_ = std::exchange(o.head_, nullptr);
    tail_ = std::exchange(o.tail_, nullptr);
    bytes_ = std::exchange(o.bytes_, 0);
    memory_ = std::exchange(o.memory_, 0);
    gather_ = o.gather_;
  }
  return *this;
}

void PbufQueue::link(pbuf* b) {
  b->next = nullptr;
  b->tot_len = b->len;
  (tail_ ? tail_->next : head_) = b;
  tail_ = b;
  bytes_ += b->len;
  memory_ += pbuf_memory(b);
}

void PbufQueue::put(pbuf* b, const std::uint8_t* src, std::size_t n) {
  std::memcpy(end_of(b), src, n);
  b->len = b->tot_len = static_cast<std::uint16_t>(b->len + n);
  bytes_ += n;
}

bool PbufQueue::copy_in(const pbuf* b) {
  const std::size_t room = room_after(tail_);
  pbuf* extra = nullptr;
  // The allocation comes before the first write, so a failure leaves the queue unchanged and
  // append links the original buffer instead. With room 10 and 300 bytes to copy, 10 go to the
  // tail and 290 to a new 2048-byte buffer.
  if (room < b->len) {
    extra = pbuf_alloc(PBUF_RAW, static_cast<std::uint16_t>(std::max(kChunk, b->len - room)), PBUF_RAM);
    if (extra == nullptr) return false;
    extra->len = extra->tot_len = 0;
  }
  const auto* src = static_cast<const std::uint8_t*>(b->payload);
  const std::size_t first = std::min<std::size_t>(room, b->len);
  if (first > 0) put(tail_, src, first);
  if (extra != nullptr) {
    // Linked while still empty, because link adds the buffer's len to bytes_ and put adds it again
    // for what it copies; the other order would count the bytes twice.
    link(extra);
    put(extra, src + first, b->len - first);
  }
  return true;
}

void PbufQueue::append(pbuf* p) {
  while (p != nullptr) {
    if (p->ref != 1) {
      // Shared with someone else from here on: not ours to relink, so a copy is queued instead.
      pbuf* c = pbuf_clone(PBUF_RAW, PBUF_RAM, p);
      pbuf_free(p);
      p = c;
      if (p == nullptr) return;
    }
    pbuf* rest = pbuf_dechain(p);
    if (p->len == 0) {
      pbuf_free(p);
    } else if (gather_ && wasteful(p) && copy_in(p)) {
      pbuf_free(p);
    } else {
      link(p);
    }
    p = rest;
  }
}

std::size_t PbufQueue::copy_front(void* out, std::size_t len) const {
  auto* dst = static_cast<std::uint8_t*>(out);
  std::size_t done = 0;
  for (const pbuf* b = head_; b != nullptr && done < len; b = b->next) {
    const std::size_t n = std::min<std::size_t>(b->len, len - done);
    std::memcpy(dst + done, b->payload, n);
    done += n;
  }
  return done;
}

void PbufQueue::consume(std::size_t len) {
  while (head_ != nullptr && len > 0) {
    // A partly read buffer is trimmed in place and memory_ stays, since its storage is still held.
    // Consuming 6 from buffers of 5 and 3 bytes frees the first and trims 1 byte off the second.
    if (len < head_->len) {
      pbuf_remove_header(head_, len);
      bytes_ -= len;
      return;
    }
    pbuf* b = head_;
    head_ = b->next;
    // A stale tail_ would make the next link write into a freed buffer.
    if (head_ == nullptr) tail_ = nullptr;
    b->next = nullptr;
    len -= b->len;
    bytes_ -= b->len;
    memory_ -= pbuf_memory(b);
    pbuf_free(b);
  }
}

pbuf* PbufQueue::take() {
  if (head_ == nullptr) return nullptr;
  std::size_t total = 0;
  pbuf* last = nullptr;
  std::size_t memory = 0;
  // len has 16 bits, so the first buffer fits and last is set. Of 1460-byte buffers 44 fit (64240
  // bytes); a 45th would make 65700.
  for (pbuf* b = head_; b != nullptr && total + b->len <= 0xFFFF; b = b->next) {
    total += b->len;
    memory += pbuf_memory(b);
    last = b;
  }
  pbuf* first = head_;
  head_ = last->next;
  if (head_ == nullptr) tail_ = nullptr;
  last->next = nullptr;
  bytes_ -= total;
  memory_ -= memory;
  for (pbuf* b = first; b != nullptr; b = b->next) {
    b->tot_len = static_cast<std::uint16_t>(total);
    total -= b->len;
  }
  return first;
}

void PbufQueue::clear() {
  if (head_ != nullptr) pbuf_free(head_);  // every queued buffer is held by this queue alone
  head_ = tail_ = nullptr;
  bytes_ = memory_ = 0;
}

}  // namespace corvane::stack
