#include "core/lwip.h"

#include "core/async_wait.h"

namespace corvane::core {
namespace {
thread_local bool holdsLwipMutex = false;
}

std::mutex& lwipMutex() {
  static std::mutex mu;
  return mu;
}

LwipLock::LwipLock() : outer_(!holdsLwipMutex) {
  // Re-entry on one thread would deadlock; the flag lets callers test before locking, and this
  // guard makes a nested LwipLock a no-op instead of a hang.
  if (outer_) {
    lwipMutex().lock();
    holdsLwipMutex = true;
  }
}

LwipLock::~LwipLock() {
  if (outer_) {
    holdsLwipMutex = false;
    lwipMutex().unlock();
    flushDeferredWakes();
  }
}

bool LwipLock::HeldByThisThread() { return holdsLwipMutex; }

}  // namespace corvane::core
