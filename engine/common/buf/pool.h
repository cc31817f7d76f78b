// Process-wide pools of byte arrays: 1024, 4096, 16384 and 65536 bytes.
//
// Owns the free lists; every operation is thread-safe and holds its lock only to push or pop.
// A pool keeps a bounded number of idle arrays so a burst does not pin its memory for ever.
// Under AddressSanitizer nothing is kept, so a use after Free is reported instead of hidden.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace ondrix::common::buf {

// An owned byte array from Alloc; Free hands it back.
struct Bytes {
  std::unique_ptr<std::byte[]> data;
  std::size_t size = 0;
  std::byte* begin() const { return data.get(); }
  bool empty() const { return size == 0; }
};

class BytePool {
 public:
  explicit BytePool(std::size_t size, std::size_t max_idle) : size_(size), max_idle_(max_idle) {}
  std::size_t Size() const { return size_; }
  // An array of exactly Size() bytes, reused when one is idle.
  Bytes Get();
  void Put(Bytes b);

 private:
  const std::size_t size_;
  const std::size_t max_idle_;
  std::mutex mu_;
  std::vector<void*> idle_;
};

inline constexpr std::size_t kNumPools = 4;
inline constexpr std::size_t kSizeMulti = 4;
inline constexpr std::size_t kMinPoolSize = 1024;
inline constexpr std::size_t kMaxPoolSize = 65536;

// The first pool whose size is at least `size`; null above 65536.
BytePool* GetPool(std::size_t size);
// An array of the chosen pool's full size, or a fresh array of exactly `size` when none is
// large enough.
Bytes Alloc(std::size_t size);
// Back to the largest pool not larger than the array; arrays under 1024 bytes are dropped.
void Free(Bytes b);

}  // namespace ondrix::common::buf
