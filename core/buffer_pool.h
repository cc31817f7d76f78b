// The byte buffers that the bridge shares with the engine.
//
// `NewBytes` hands out a buffer for a copy that cannot be avoided (a chained stack packet leaving
// towards the TUN device, a chained datagram towards a handler); `FreeBytes` gives it back. Small
// requests come from the process-wide pool, which the engine replaces at start-up with its own
// (`SetBufferPool`); larger ones are fresh allocations of exactly their size. A pool may keep or
// drop what it is given; every buffer it hands out is at least its own size long.
#pragma once

#include <cstddef>
#include <memory>
#include <span>

namespace corvane::core {

// An owned byte buffer; `size()` is its whole length, which may exceed what was asked for.
class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::size_t n) : data_(n ? new std::byte[n] : nullptr), size_(n) {}

  std::byte* data() { return data_.get(); }
  const std::byte* data() const { return data_.get(); }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<std::byte> span() { return {data_.get(), size_}; }
  std::span<const std::byte> span() const { return {data_.get(), size_}; }

 private:
  std::unique_ptr<std::byte[]> data_;
  std::size_t size_ = 0;
};

class BufferPool {
 public:
  virtual ~BufferPool() = default;
  // The length of the buffers this pool hands out (at least).
  virtual std::size_t BufferSize() const = 0;
  virtual Bytes Get() = 0;
  // Takes a buffer at least BufferSize() long; may keep or drop it.
  virtual void Put(Bytes b) = 0;
};

// A pool with a bounded free list of fresh `size`-byte buffers; safe for concurrent use.
std::shared_ptr<BufferPool> NewBufferPool(std::size_t size, std::size_t keep = 256);

inline constexpr std::size_t kPooledBytesLimit = 2048;

// Replaces the process-wide pool. Start-up only, before packets flow.
void SetBufferPool(std::shared_ptr<BufferPool> pool);

// A buffer of at least n bytes: from the pool for n <= 2048, else a fresh one of exactly n.
Bytes NewBytes(std::size_t n);
// Gives the buffer to the pool when it is at least as long as the pool's buffers; else drops it.
void FreeBytes(Bytes b);

}  // namespace corvane::core
