// pbuf: the stack's packet buffer, a singly linked chain of buffers that together hold one
// packet (or one queue of TCP data).
//
// Owns: buffer memory and its reference counts. Every buffer is one heap allocation (header and
// data together); there are no fixed pools, so "pool" names only the element size of a chain.
//
// Contract used by the protocol blocks and by the bridge:
//   - `tot_len` of a buffer is its own `len` plus the `tot_len` of `next`; the last buffer of a
//     packet has tot_len == len. Only the first buffer of a chain is handed around.
//   - pbuf_alloc(layer, n, type) reserves `layer` bytes of head-room in front of the payload so
//     that lower layers can prepend their headers with pbuf_add_header without copying:
//     PBUF_TRANSPORT leaves room for an IP header (IPv4 or IPv6, 40 bytes) plus a TCP header
//     with options (60 bytes); PBUF_IP leaves room for the IP header only; PBUF_RAW none.
//   - Reference counting: pbuf_alloc gives ref 1; pbuf_ref adds one; pbuf_free drops one from
//     the head and frees every buffer of the chain whose count reaches 0, stopping at the first
//     buffer that is still referenced (so a chain built by pbuf_chain keeps the tail alive).
//   - PBUF_REF / PBUF_ROM buffers point at memory the stack does not own (the caller's bytes);
//     they have no head-room (a removed header can be added back) and must not be written. The bridge's zero-copy UDP
//     input uses them: the stack consumes such a datagram before the input call returns.
//   - pbuf_cat(h, t) takes over the caller's reference to t; pbuf_chain(h, t) adds one.
//   - Functions never read or write beyond tot_len; bad arguments give an error, not a crash.
// Runs with the stack lock held; never blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "core/stack/err.h"

namespace corvane::stack {

// Head-room reserved in front of the payload, in bytes.
enum pbuf_layer : std::uint16_t {
  PBUF_RAW = 0,
  PBUF_RAW_TX = 0,
  PBUF_LINK = 0,             // no link layer on a TUN interface
  PBUF_IP = 40,              // one IP header (IPv6 is the longer one)
  PBUF_TRANSPORT = 40 + 60,  // IP header + the longest TCP header
};

enum pbuf_type : std::uint8_t {
  PBUF_RAM,   // one buffer of exactly the requested size
  PBUF_ROM,   // points at constant memory owned elsewhere
  PBUF_REF,   // points at memory owned elsewhere that stays valid for the buffer's life
  PBUF_POOL,  // a chain of elements of PBUF_POOL_BUFSIZE bytes each
};

// Bytes one pool-kind element holds (head-room included): one 1500-byte packet plus 14.
inline constexpr std::uint16_t PBUF_POOL_BUFSIZE = 1514;

struct pbuf {
  pbuf* next = nullptr;
  void* payload = nullptr;
  std::uint16_t tot_len = 0;
  std::uint16_t len = 0;
  std::uint8_t type_internal = PBUF_RAM;
  std::uint8_t flags = 0;
  std::uint16_t ref = 1;
  // Own storage of this buffer (nullptr for ROM/REF) and its size.
  std::uint8_t* storage = nullptr;
  std::uint16_t capacity = 0;
  // Set on the first buffer of a TCP packet larger than one segment, which crosses the TUN
  // boundary whole with offload: the payload bytes of each segment it stands for (the sender's
  // MSS on input, ours on output). 0 for every other packet.
  std::uint16_t gso_size = 0;
  // Lowest address the payload may move back to: the storage, or for ROM/REF the first byte
  // of the referenced memory (so a header removed from a reference buffer can be put back).
  std::uint8_t* origin = nullptr;
};

// The bytes of the first buffer of a chain: `len` bytes at `payload`.
inline std::span<const std::byte> pbuf_first_bytes(const pbuf* p) {
  return {static_cast<const std::byte*>(p->payload), p->len};
}
inline std::span<std::byte> pbuf_first_bytes(pbuf* p) { return {static_cast<std::byte*>(p->payload), p->len}; }

// Returns nullptr when memory is short (also for a layer that does not fit a pool element).
pbuf* pbuf_alloc(pbuf_layer layer, std::uint16_t length, pbuf_type type);
pbuf* pbuf_alloc_reference(void* payload, std::uint16_t length, pbuf_type type);
// Frees the chain as far as reference counts allow; returns the number of buffers freed.
std::uint8_t pbuf_free(pbuf* p);
void pbuf_ref(pbuf* p);
// Number of buffers in the chain.
std::uint16_t pbuf_clen(const pbuf* p);
// Shrinks the chain to new_len bytes, freeing buffers no longer needed (never grows).
void pbuf_realloc(pbuf* p, std::uint16_t new_len);

// Move the payload of the first buffer back (add) or forward (remove) by n bytes and adjust
// len/tot_len. Return 0 on success, 1 when there is no head-room / not enough bytes in the
// first buffer (the buffer is then unchanged).
std::uint8_t pbuf_add_header(pbuf* p, std::size_t n);
std::uint8_t pbuf_remove_header(pbuf* p, std::size_t n);
// Positive grows, negative shrinks the header.
std::uint8_t pbuf_header(pbuf* p, std::int16_t n);
// Removes n bytes from the front of a chain, freeing buffers that become empty; returns the new
// head (nullptr when the whole chain was consumed and freed).
pbuf* pbuf_free_header(pbuf* p, std::uint16_t n);

// Owns one reference to a chain and drops it (pbuf_free) when it goes out of scope; release()
// hands the reference on (to a queue, a callback, pbuf_cat).
struct PbufFree {
  void operator()(pbuf* p) const { pbuf_free(p); }
};
using PbufPtr = std::unique_ptr<pbuf, PbufFree>;

void pbuf_cat(pbuf* head, pbuf* tail);
void pbuf_chain(pbuf* head, pbuf* tail);
// Unlinks the first buffer from the rest; returns the rest (its reference moves to the caller)
// or nullptr.
pbuf* pbuf_dechain(pbuf* p);

// Copies the whole of `from` into `to` (to->tot_len >= from->tot_len).
err_t pbuf_copy(pbuf* to, const pbuf* from);
// Copies up to len bytes starting at offset into dataptr; returns the count copied.
std::uint16_t pbuf_copy_partial(const pbuf* p, void* dataptr, std::uint16_t len, std::uint16_t offset);
// Copies len bytes into the chain from its start / from offset; ERR_ARG when they do not fit.
err_t pbuf_take(pbuf* p, const void* data, std::uint16_t len);
err_t pbuf_take_at(pbuf* p, const void* data, std::uint16_t len, std::uint16_t offset);
// Finds the buffer holding byte in_offset; *out_offset gets the offset inside it.
pbuf* pbuf_skip(pbuf* p, std::uint16_t in_offset, std::uint16_t* out_offset);
const pbuf* pbuf_skip(const pbuf* p, std::uint16_t in_offset, std::uint16_t* out_offset);
// Byte at offset, or -1 beyond the end.
int pbuf_try_get_at(const pbuf* p, std::uint16_t offset);
std::uint8_t pbuf_get_at(const pbuf* p, std::uint16_t offset);
void pbuf_put_at(pbuf* p, std::uint16_t offset, std::uint8_t data);
// 0 when the n bytes at offset equal s; otherwise the position of the first difference + 1
// (0xffff when the chain is too short).
std::uint16_t pbuf_memcmp(const pbuf* p, std::uint16_t offset, const void* s, std::uint16_t n);
// A fresh copy of the chain in a new buffer of the given layer and type (nullptr when short).
pbuf* pbuf_clone(pbuf_layer layer, pbuf_type type, const pbuf* p);
// True when every buffer of the chain may be written (no ROM/REF buffer).
bool pbuf_is_writable(const pbuf* p);

// Buffer allocations that failed since the process started. Memory is the process's: every stack
// that sees the count move lets TCP drop one connection's out-of-order data at its next timer run.
std::uint64_t pbuf_alloc_failures();

// Buffers currently allocated (for leak checks in tests and the fuzzer).
std::size_t pbuf_live_count();
// Heap those buffers occupy, headers and storage (memory tests).
std::size_t pbuf_live_bytes();
// Heap one buffer occupies (its header and storage).
std::size_t pbuf_memory(const pbuf* p);

}  // namespace corvane::stack
