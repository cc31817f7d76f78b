/*
 * Delays wakes in a per-thread queue while the thread holds the stack lock or an open batch;
 * whichever ends last flushes it.
 */
#include "core/async_wait.h"

#include "core/lwip.h"

namespace corvane::core {
namespace {
thread_local std::vector<ParkedWaiter> deferred;
thread_local int openBatches = 0;
}  // namespace

WakeBatch::WakeBatch() { ++openBatches; }

WakeBatch::~WakeBatch() {
  if (--openBatches == 0 && !LwipLock::HeldByThisThread()) flushDeferredWakes();
}

void postWake(ParkedWaiter w) {
  if (LwipLock::HeldByThisThread() || openBatches > 0) {
    deferred.push_back(std::move(w));
    return;
  }
  w.Post();
}

void flushDeferredWakes() {
  if (openBatches > 0 || deferred.empty()) return;
  std::vector<ParkedWaiter> ready;
  // Emptying the queue first keeps the loop valid if posting defers further wakes.
  ready.swap(deferred);
  for (auto& w : ready) w.Post();
}

}  // namespace corvane::core
