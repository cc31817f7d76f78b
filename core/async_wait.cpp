#include "core/async_wait.h"

#include "core/lwip.h"

namespace corvane::core {
namespace {
thread_local std::vector<ParkedWaiter> deferred;
}

void postWake(ParkedWaiter w) {
  if (LwipLock::HeldByThisThread()) {
    deferred.push_back(std::move(w));
    return;
  }
  w.Post();
}

void flushDeferredWakes() {
  if (deferred.empty()) return;
  std::vector<ParkedWaiter> ready;
  ready.swap(deferred);
  for (auto& w : ready) w.Post();
}

}  // namespace corvane::core
