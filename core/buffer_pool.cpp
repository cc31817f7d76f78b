/*
 * Recycles byte buffers through one process-wide pool. NewBytes draws on it up to
 * kPooledBytesLimit and allocates above that, and FreeBytes offers back buffers that are long
 * enough. The default pool starts empty and fills only from returned buffers.
 */
#include "core/buffer_pool.h"

#include <mutex>
#include <vector>

namespace corvane::core {
namespace {

class freeListPool final : public BufferPool {
 public:
  freeListPool(std::size_t size, std::size_t keep) : size_(size), keep_(keep) {}

  std::size_t BufferSize() const override { return size_; }

  // A reused buffer still holds its old bytes and may be longer than size_, because Put accepts
  // longer ones.
  Bytes Get() override {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        Bytes b = std::move(free_.back());
        free_.pop_back();
        return b;
      }
    }
    return Bytes(size_);
  }

  void Put(Bytes b) override {
    if (b.size() < size_) return;
    std::lock_guard lock(mu_);
    // Once keep_ buffers are stored, further ones are simply freed, which bounds the list.
    if (free_.size() < keep_) free_.push_back(std::move(b));
  }

 private:
  const std::size_t size_;
  const std::size_t keep_;
  std::mutex mu_;
  std::vector<Bytes> free_;
};

// Written at start-up before packets flow, read without a lock afterwards.
std::shared_ptr<BufferPool>& poolSlot() {
  static std::shared_ptr<BufferPool> pool = NewBufferPool(kPooledBytesLimit);
  return pool;
}

}  // namespace

std::shared_ptr<BufferPool> NewBufferPool(std::size_t size, std::size_t keep) {
  return std::make_shared<freeListPool>(size, keep);
}

void SetBufferPool(std::shared_ptr<BufferPool> pool) { poolSlot() = std::move(pool); }

Bytes NewBytes(std::size_t n) {
  if (n > kPooledBytesLimit) return Bytes(n);
  return poolSlot()->Get();
}

void FreeBytes(Bytes b) {
  auto& pool = poolSlot();
  if (b.size() >= pool->BufferSize()) pool->Put(std::move(b));
}

}  // namespace corvane::core
