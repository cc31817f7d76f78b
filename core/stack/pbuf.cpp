/*
 * Allocates, reference-counts, trims and copies packets held as chains of buffers. A buffer is one
 * heap block of header plus storage, or a bare header pointing at outside memory; new_buffer and
 * delete_buffer make and destroy both kinds and keep the counters in step. The code relies on
 * tot_len being a buffer's own len plus the lengths after it, so length changes must start from
 * the head of the chain. A chain owns one reference to its next buffer, which pbuf_free drops as
 * it walks.
 */
#include "core/stack/pbuf.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>

namespace corvane::stack {

namespace {

// Relaxed order is enough for these counters, as no other data is published through them.
std::atomic<std::size_t> live_buffers{0};
std::atomic<std::size_t> live_bytes{0};
std::atomic<std::uint64_t> alloc_failures{0};

// Header and storage share one allocation; the header size keeps the storage 8-byte aligned.
constexpr std::size_t kHeaderSize = (sizeof(pbuf) + 7) & ~std::size_t{7};

// Leaves payload and lengths for the caller to set. With capacity 0 the block is just the header,
// and the data lives elsewhere.
pbuf* new_buffer(std::uint16_t capacity, pbuf_type type) {
  void* mem = ::operator new(kHeaderSize + capacity, std::nothrow);
  if (mem == nullptr) {
    alloc_failures.fetch_add(1, std::memory_order_relaxed);
    return nullptr;
  }
  auto* p = new (mem) pbuf;
  p->type_internal = type;
  if (capacity > 0) {
    p->storage = static_cast<std::uint8_t*>(mem) + kHeaderSize;
    p->capacity = capacity;
    p->origin = p->storage;
  }
  live_buffers.fetch_add(1, std::memory_order_relaxed);
  live_bytes.fetch_add(kHeaderSize + capacity, std::memory_order_relaxed);
  return p;
}

// The capacity must be read before the destructor runs, and the amount must equal what new_buffer
// added, or live_bytes drifts.
void delete_buffer(pbuf* p) {
  live_bytes.fetch_sub(kHeaderSize + p->capacity, std::memory_order_relaxed);
  p->~pbuf();
  ::operator delete(static_cast<void*>(p));
  live_buffers.fetch_sub(1, std::memory_order_relaxed);
}

std::uint8_t* bytes(pbuf* p) { return static_cast<std::uint8_t*>(p->payload); }
const std::uint8_t* bytes(const pbuf* p) { return static_cast<const std::uint8_t*>(p->payload); }

}  // namespace

pbuf* pbuf_alloc(pbuf_layer layer, std::uint16_t length, pbuf_type type) {
  switch (type) {
    case PBUF_RAM: {
      std::size_t cap = std::size_t{layer} + length;
      // Head-room and data share one 16-bit capacity, so a large layer lowers the longest possible
      // packet.
      if (cap > 0xFFFF) return nullptr;
      pbuf* p = new_buffer(static_cast<std::uint16_t>(cap), PBUF_RAM);
      if (p == nullptr) return nullptr;
      // The skipped bytes are the head-room that pbuf_add_header can later claim.
      p->payload = p->storage + layer;
      p->len = p->tot_len = length;
      return p;
    }
    case PBUF_POOL: {
      if (layer >= PBUF_POOL_BUFSIZE) return nullptr;
      pbuf* head = nullptr;
      pbuf* tail = nullptr;
      std::uint16_t remaining = length;
      std::uint16_t offset = layer;
      // Runs at least once, so a length of 0 still yields one empty buffer. The head-room goes
      // into the first buffer alone.
      do {
        pbuf* q = new_buffer(PBUF_POOL_BUFSIZE, PBUF_POOL);
        if (q == nullptr) {
          // The failed buffer was not linked yet, so freeing the head releases exactly the buffers
          // built so far.
          if (head != nullptr) pbuf_free(head);
          return nullptr;
        }
        q->payload = q->storage + offset;
        q->len = std::min<std::uint16_t>(remaining, static_cast<std::uint16_t>(PBUF_POOL_BUFSIZE - offset));
        // Set before this buffer's share is subtracted, because tot_len includes the buffer
        // itself.
        q->tot_len = remaining;
        remaining = static_cast<std::uint16_t>(remaining - q->len);
        offset = 0;
        if (head == nullptr)
          head = q;
        else
          tail->next = q;
        tail = q;
      } while (remaining > 0);
      return head;
    }
    case PBUF_ROM:
    // Payload and origin start out null; while origin is null, pbuf_add_header refuses to grow the
    // buffer.
    case PBUF_REF: return pbuf_alloc_reference(nullptr, length, type);
  }
  return nullptr;
}

pbuf* pbuf_alloc_reference(void* payload, std::uint16_t length, pbuf_type type) {
  if (type != PBUF_REF && type != PBUF_ROM) return nullptr;
  pbuf* p = new_buffer(0, type);
  if (p == nullptr) return nullptr;
  p->payload = payload;
  // Marks how far back headers may be restored: bytes removed earlier can be exposed again, but
  // nothing before this address.
  p->origin = static_cast<std::uint8_t*>(payload);
  p->len = p->tot_len = length;
  return p;
}

std::uint8_t pbuf_free(pbuf* p) {
  std::uint8_t count = 0;
  while (p != nullptr) {
    // Stops at the first buffer someone else still holds. With reference counts 1, 2, 1 the first
    // buffer is deleted, the second drops to 1, the third is untouched and the result is 1.
    if (--p->ref > 0) break;
    pbuf* next = p->next;
    delete_buffer(p);
    ++count;
    p = next;
  }
  return count;
}

void pbuf_ref(pbuf* p) {
  if (p != nullptr) ++p->ref;
}

std::uint16_t pbuf_clen(const pbuf* p) {
  std::uint16_t n = 0;
  for (; p != nullptr; p = p->next) ++n;
  return n;
}

// Shrinks only; a longer length is ignored. Cutting buffers of 100, 100 and 50 bytes to 150 sets
// the first tot_len to 150, the second len and tot_len to 50, and frees the third.
void pbuf_realloc(pbuf* p, std::uint16_t new_len) {
  if (p == nullptr || new_len >= p->tot_len) return;
  std::uint16_t rem = new_len;
  pbuf* q = p;
  // Strictly greater, so a cut on a buffer boundary ends in the full buffer instead of leaving an
  // empty one behind it.
  while (rem > q->len) {
    rem = static_cast<std::uint16_t>(rem - q->len);
    q->tot_len = static_cast<std::uint16_t>(rem + q->len);
    q = q->next;
  }
  // q holds the new end of the packet.
  q->len = rem;
  q->tot_len = rem;
  if (q->next != nullptr) pbuf_free(q->next);
  q->next = nullptr;
  // A leading buffer may now be empty only when new_len is 0; keep it (callers free the head).
  if (new_len == 0) p->len = p->tot_len = 0;
}

std::uint8_t pbuf_add_header(pbuf* p, std::size_t n) {
  if (p == nullptr || n > 0xFFFF) return 1;
  if (n == 0) return 0;
  // Fails without changing anything when fewer than n bytes lie between origin and payload.
  if (p->origin == nullptr || static_cast<std::size_t>(bytes(p) - p->origin) < n) return 1;
  if (std::size_t{p->tot_len} + n > 0xFFFF) return 1;
  p->payload = bytes(p) - n;
  p->len = static_cast<std::uint16_t>(p->len + n);
  p->tot_len = static_cast<std::uint16_t>(p->tot_len + n);
  return 0;
}

// Works within the first buffer and fails if n exceeds its len; pbuf_free_header is the one that
// crosses buffers. The bytes stay in memory, so pbuf_add_header can bring them back.
std::uint8_t pbuf_remove_header(pbuf* p, std::size_t n) {
  if (p == nullptr || n > p->len) return 1;
  if (n == 0) return 0;
  p->payload = bytes(p) + n;
  p->len = static_cast<std::uint16_t>(p->len - n);
  p->tot_len = static_cast<std::uint16_t>(p->tot_len - n);
  return 0;
}

std::uint8_t pbuf_header(pbuf* p, std::int16_t n) {
  return n >= 0 ? pbuf_add_header(p, static_cast<std::size_t>(n)) : pbuf_remove_header(p, static_cast<std::size_t>(-n));
}

// Returns the new head, or null once all data is consumed. Removing 15 from buffers of 10 and 20
// bytes frees the first and takes 5 off the second.
pbuf* pbuf_free_header(pbuf* p, std::uint16_t n) {
  while (p != nullptr && n > 0) {
    if (n >= p->len) {
      n = static_cast<std::uint16_t>(n - p->len);
      pbuf* rest = p->next;
      // Unlinked first, so that pbuf_free stops here and the reference to the rest passes to this
      // function.
      p->next = nullptr;
      pbuf_free(p);
      p = rest;
    } else {
      pbuf_remove_header(p, n);
      n = 0;
    }
  }
  return p;
}

// Takes over the caller's reference to tail. The sums are 16-bit, so both packets together must
// stay within 65535 bytes.
void pbuf_cat(pbuf* head, pbuf* tail) {
  if (head == nullptr || tail == nullptr) return;
  pbuf* q = head;
  for (; q->next != nullptr; q = q->next) q->tot_len = static_cast<std::uint16_t>(q->tot_len + tail->tot_len);
  q->tot_len = static_cast<std::uint16_t>(q->tot_len + tail->tot_len);
  q->next = tail;
}

void pbuf_chain(pbuf* head, pbuf* tail) {
  if (head == nullptr || tail == nullptr) return;
  pbuf_cat(head, tail);
  // The extra reference lets the caller keep its own, unlike with pbuf_cat.
  pbuf_ref(tail);
}

pbuf* pbuf_dechain(pbuf* p) {
  if (p == nullptr) return nullptr;
  pbuf* rest = p->next;
  p->next = nullptr;
  p->tot_len = p->len;
  return rest;  // the chain's reference to rest is now the caller's
}

// The two chains may be split differently, since pieces are written by offset. A longer target
// keeps its bytes past the copied part.
err_t pbuf_copy(pbuf* to, const pbuf* from) {
  if (to == nullptr || from == nullptr || to->tot_len < from->tot_len) return ERR_ARG;
  std::uint16_t off = 0;
  for (const pbuf* q = from; q != nullptr; q = q->next) {
    if (pbuf_take_at(to, q->payload, q->len, off) != ERR_OK) return ERR_ARG;
    off = static_cast<std::uint16_t>(off + q->len);
  }
  return ERR_OK;
}

std::uint16_t pbuf_copy_partial(const pbuf* p, void* dataptr, std::uint16_t len, std::uint16_t offset) {
  if (p == nullptr || dataptr == nullptr) return 0;
  auto* out = static_cast<std::uint8_t*>(dataptr);
  std::uint16_t copied = 0;
  // Returns fewer than len bytes if the packet ends first. Reading 5 bytes at offset 8 from two
  // 10-byte buffers copies 2, then 3 from the start of the second.
  for (const pbuf* q = p; q != nullptr && copied < len; q = q->next) {
    if (offset >= q->len) {
      offset = static_cast<std::uint16_t>(offset - q->len);
      continue;
    }
    std::uint16_t n =
        std::min<std::uint16_t>(static_cast<std::uint16_t>(q->len - offset), static_cast<std::uint16_t>(len - copied));
    std::memcpy(out + copied, bytes(q) + offset, n);
    copied = static_cast<std::uint16_t>(copied + n);
    offset = 0;
  }
  return copied;
}

err_t pbuf_take(pbuf* p, const void* data, std::uint16_t len) { return pbuf_take_at(p, data, len, 0); }

err_t pbuf_take_at(pbuf* p, const void* data, std::uint16_t len, std::uint16_t offset) {
  if (p == nullptr || (data == nullptr && len > 0)) return ERR_ARG;
  // Range and writability are checked up front, so a refused write leaves the packet unchanged.
  if (std::size_t{offset} + len > p->tot_len) return ERR_MEM;
  if (!pbuf_is_writable(p)) return ERR_VAL;
  const auto* in = static_cast<const std::uint8_t*>(data);
  std::uint16_t done = 0;
  for (pbuf* q = p; q != nullptr && done < len; q = q->next) {
    if (offset >= q->len) {
      offset = static_cast<std::uint16_t>(offset - q->len);
      continue;
    }
    std::uint16_t n =
        std::min<std::uint16_t>(static_cast<std::uint16_t>(q->len - offset), static_cast<std::uint16_t>(len - done));
    std::memcpy(bytes(q) + offset, in + done, n);
    done = static_cast<std::uint16_t>(done + n);
    offset = 0;
  }
  return ERR_OK;
}

// An offset on a boundary belongs to the next buffer: with 10 and 20 bytes, offset 10 gives the
// second buffer at 0, and offset 30 gives null.
const pbuf* pbuf_skip(const pbuf* p, std::uint16_t in_offset, std::uint16_t* out_offset) {
  while (p != nullptr && in_offset >= p->len) {
    in_offset = static_cast<std::uint16_t>(in_offset - p->len);
    p = p->next;
  }
  if (out_offset != nullptr) *out_offset = in_offset;
  return p;
}

pbuf* pbuf_skip(pbuf* p, std::uint16_t in_offset, std::uint16_t* out_offset) {
  return const_cast<pbuf*>(pbuf_skip(static_cast<const pbuf*>(p), in_offset, out_offset));
}

// Returns -1 past the end, which pbuf_get_at turns into 0 and so cannot be told from a zero byte.
int pbuf_try_get_at(const pbuf* p, std::uint16_t offset) {
  std::uint16_t off = 0;
  const pbuf* q = pbuf_skip(p, offset, &off);
  if (q == nullptr || off >= q->len) return -1;
  return bytes(q)[off];
}

std::uint8_t pbuf_get_at(const pbuf* p, std::uint16_t offset) {
  int v = pbuf_try_get_at(p, offset);
  return v < 0 ? 0 : static_cast<std::uint8_t>(v);
}

void pbuf_put_at(pbuf* p, std::uint16_t offset, std::uint8_t data) {
  std::uint16_t off = 0;
  pbuf* q = pbuf_skip(p, offset, &off);
  // Writes past the end or into outside memory are silently ignored.
  if (q != nullptr && off < q->len && q->storage != nullptr) bytes(q)[off] = data;
}

std::uint16_t pbuf_memcmp(const pbuf* p, std::uint16_t offset, const void* s, std::uint16_t n) {
  if (p == nullptr || std::size_t{offset} + n > p->tot_len) return 0xFFFF;
  const auto* cmp = static_cast<const std::uint8_t*>(s);
  for (std::uint16_t i = 0; i < n; ++i) {
    // The result is the index of the first difference plus one, leaving 0 for equal. Each lookup
    // walks from the head, so long chains cost more.
    if (pbuf_get_at(p, static_cast<std::uint16_t>(offset + i)) != cmp[i]) return static_cast<std::uint16_t>(i + 1);
  }
  return 0;
}

// A PBUF_RAM clone gathers a whole chain into one buffer. PBUF_REF and PBUF_ROM have no storage to
// copy into, so they yield null.
pbuf* pbuf_clone(pbuf_layer layer, pbuf_type type, const pbuf* p) {
  if (p == nullptr) return nullptr;
  pbuf* q = pbuf_alloc(layer, p->tot_len, type);
  if (q == nullptr) return nullptr;
  if (pbuf_copy(q, p) != ERR_OK) {
    pbuf_free(q);
    return nullptr;
  }
  return q;
}

// Looks at storage alone; the reference count plays no part.
bool pbuf_is_writable(const pbuf* p) {
  for (; p != nullptr; p = p->next) {
    if (p->storage == nullptr) return false;
  }
  return true;
}

std::uint64_t pbuf_alloc_failures() { return alloc_failures.load(std::memory_order_relaxed); }

std::size_t pbuf_live_count() { return live_buffers.load(std::memory_order_relaxed); }
std::size_t pbuf_live_bytes() { return live_bytes.load(std::memory_order_relaxed); }
// Counts this one buffer, not its chain, nor any outside memory it points at.
std::size_t pbuf_memory(const pbuf* p) { return p == nullptr ? 0 : kHeaderSize + p->capacity; }

}  // namespace corvane::stack
