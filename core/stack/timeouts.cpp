#include "core/stack/timeouts.h"

#include <chrono>
#include <cstdint>
#include <list>

#include "core/stack/pbuf.h"

namespace corvane::stack {

namespace {

struct Entry {
  std::uint32_t due;
  std::uint32_t period;  // 0 for one-shot entries
  sys_timeout_handler oneshot;
  sys_cyclic_handler cyclic;
  void* arg;
};

// Kept sorted by due time; entries are heap nodes, few at any time.
std::list<Entry>& entries() {
  static auto* list = new std::list<Entry>;
  return *list;
}

sys_now_fn now_fn = nullptr;

// a is before b on the wrapping 32-bit clock.
bool before(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) < 0; }

void insert(Entry e) {
  auto& l = entries();
  auto it = l.begin();
  while (it != l.end() && !before(e.due, it->due)) ++it;  // equal due times keep insertion order
  l.insert(it, e);
}

std::uint32_t monotonic_ms() {
  using namespace std::chrono;
  return static_cast<std::uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

std::uint32_t sys_now() { return now_fn != nullptr ? now_fn() : monotonic_ms(); }
void sys_set_now(sys_now_fn fn) { now_fn = fn; }

void sys_timeout(std::uint32_t msecs, sys_timeout_handler handler, void* arg) {
  if (handler == nullptr) return;
  insert({sys_now() + msecs, 0, handler, nullptr, arg});
}

void sys_untimeout(sys_timeout_handler handler, void* arg) {
  auto& l = entries();
  for (auto it = l.begin(); it != l.end(); ++it) {
    if (it->oneshot == handler && it->arg == arg) {
      l.erase(it);
      return;
    }
  }
}

bool sys_cyclic_pending(sys_cyclic_handler handler, void* arg) {
  for (const auto& e : entries()) {
    if (e.cyclic == handler && e.arg == arg) return true;
  }
  return false;
}

void sys_cyclic_timeout(std::uint32_t period_ms, sys_cyclic_handler handler, void* arg) {
  if (handler == nullptr || period_ms == 0 || sys_cyclic_pending(handler, arg)) return;
  insert({sys_now() + period_ms, period_ms, nullptr, handler, arg});
}

void sys_cyclic_untimeout(sys_cyclic_handler handler, void* arg) {
  entries().remove_if([&](const Entry& e) { return e.cyclic == handler && e.arg == arg; });
}

void sys_check_timeouts() {
  pbuf_check_free_ooseq();
  auto& l = entries();
  for (;;) {
    std::uint32_t now = sys_now();
    if (l.empty() || before(now, l.front().due)) return;
    Entry e = l.front();
    l.pop_front();
    if (e.oneshot != nullptr) {
      e.oneshot(e.arg);
      continue;
    }
    // The handler may have re-armed or cancelled itself; only re-arm when it did neither.
    bool again = e.cyclic(e.arg);
    if (!again || sys_cyclic_pending(e.cyclic, e.arg)) continue;
    std::uint32_t next = e.due + e.period;
    now = sys_now();
    if (before(next, now)) next = now + e.period;  // fell behind by more than one period
    insert({next, e.period, nullptr, e.cyclic, e.arg});
  }
}

void sys_restart_timeouts() {
  auto& l = entries();
  if (l.empty()) return;
  std::uint32_t base = l.front().due;
  std::uint32_t now = sys_now();
  for (auto& e : l) e.due = now + (e.due - base);
}

std::uint32_t sys_timeouts_sleeptime() {
  auto& l = entries();
  if (l.empty()) return UINT32_MAX;
  std::uint32_t now = sys_now();
  if (!before(now, l.front().due)) return 0;
  return l.front().due - now;
}

std::size_t sys_timeouts_pending() { return entries().size(); }
void sys_timeouts_clear() { entries().clear(); }

}  // namespace corvane::stack
