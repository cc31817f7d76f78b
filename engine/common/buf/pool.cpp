#include "engine/common/buf/pool.h"

#include <array>
#include <new>

namespace ondrix::common::buf {

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kKeepIdle = false;
#else
constexpr bool kKeepIdle = true;
#endif

// Idle bytes kept per pool: about 16 MiB for the large pool, less for the small ones.
std::array<BytePool, kNumPools>& Pools() {
  static std::array<BytePool, kNumPools> pools{BytePool(1024, 1024), BytePool(4096, 1024), BytePool(16384, 512),
                                               BytePool(65536, 256)};
  return pools;
}

}  // namespace

Bytes BytePool::Get() {
  if (kKeepIdle) {
    std::lock_guard lk(mu_);
    if (!idle_.empty()) {
      auto* p = static_cast<std::byte*>(idle_.back());
      idle_.pop_back();
      return Bytes{std::unique_ptr<std::byte[]>(p), size_};
    }
  }
  return Bytes{std::unique_ptr<std::byte[]>(new std::byte[size_]), size_};
}

void BytePool::Put(Bytes b) {
  if (kKeepIdle) {
    std::lock_guard lk(mu_);
    if (idle_.size() < max_idle_) {
      idle_.push_back(b.data.release());
      return;
    }
  }
}

BytePool* GetPool(std::size_t size) {
  for (auto& p : Pools()) {
    if (size <= p.Size()) return &p;
  }
  return nullptr;
}

Bytes Alloc(std::size_t size) {
  if (BytePool* p = GetPool(size)) return p->Get();
  return Bytes{std::unique_ptr<std::byte[]>(new std::byte[size]), size};
}

void Free(Bytes b) {
  auto& pools = Pools();
  for (std::size_t i = pools.size(); i-- > 0;) {
    if (b.size >= pools[i].Size()) {
      // A larger array serves its pool at the pool's size; the tail is simply unused.
      b.size = pools[i].Size();
      pools[i].Put(std::move(b));
      return;
    }
  }
}

}  // namespace ondrix::common::buf
