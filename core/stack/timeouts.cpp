/*
 * Keeps one-shot and periodic timers in a single list sorted by due time, on a millisecond clock
 * that wraps at 32 bits. Arming inserts at the sorted place, so the check and the sleep time need
 * only the front entry. Nothing fires by itself: handlers run inside sys_check_timeouts, on the
 * caller's thread.
 */
#include "core/stack/timeouts.h"

#include <chrono>
#include <cstdint>
#include <atomic>
#include <list>

namespace corvane::stack {

namespace {

using Entry = Timeouts::Entry;

// The clock is the process's, shared by every stack; tests replace it before any stack runs.
std::atomic<sys_now_fn> now_fn{nullptr};

// a is before b on the wrapping 32-bit clock.
bool before(std::uint32_t a, std::uint32_t b) { return static_cast<std::int32_t>(a - b) < 0; }

void insert(std::list<Entry>& l, Entry e) {
  auto it = l.begin();
  while (it != l.end() && !before(e.due, it->due)) ++it;  // equal due times keep insertion order
  l.insert(it, e);
}

std::uint32_t monotonic_ms() {
  using namespace std::chrono;
  return static_cast<std::uint32_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

}  // namespace

std::uint32_t sys_now() {
  const sys_now_fn fn = now_fn.load(std::memory_order_relaxed);
  return fn != nullptr ? fn() : monotonic_ms();
}
void sys_set_now(sys_now_fn fn) { now_fn.store(fn, std::memory_order_relaxed); }

// Delays must stay below 2^31 ms, or the signed comparison takes the new entry as already past.
void sys_timeout(Timeouts& t, std::uint32_t msecs, sys_timeout_handler handler, void* arg) {
  if (handler == nullptr) return;
  insert(t.entries, {sys_now() + msecs, 0, handler, nullptr, arg});
}

// Removes just the earliest match; the same handler and argument armed twice stays armed once.
void sys_untimeout(Timeouts& t, sys_timeout_handler handler, void* arg) {
  auto& l = t.entries;
  for (auto it = l.begin(); it != l.end(); ++it) {
    if (it->oneshot == handler && it->arg == arg) {
      l.erase(it);
      return;
    }
  }
}

bool sys_cyclic_pending(const Timeouts& t, sys_cyclic_handler handler, void* arg) {
  for (const auto& e : t.entries) {
    if (e.cyclic == handler && e.arg == arg) return true;
  }
  return false;
}

void sys_cyclic_timeout(Timeouts& t, std::uint32_t period_ms, sys_cyclic_handler handler, void* arg) {
  if (handler == nullptr || period_ms == 0 || sys_cyclic_pending(t, handler, arg)) return;
  insert(t.entries, {sys_now() + period_ms, period_ms, nullptr, handler, arg});
}

void sys_cyclic_untimeout(Timeouts& t, sys_cyclic_handler handler, void* arg) {
  t.entries.remove_if([&](const Entry& e) { return e.cyclic == handler && e.arg == arg; });
}

void sys_check_timeouts(Timeouts& t) {
  auto& l = t.entries;
  for (;;) {
    std::uint32_t now = sys_now();
    if (l.empty() || before(now, l.front().due)) return;
    // Copied and unlinked before the call, so the handler can add or cancel timers without
    // invalidating what the loop holds.
    Entry e = l.front();
    l.pop_front();
    if (e.oneshot != nullptr) {
      e.oneshot(e.arg);
      continue;
    }
    // The handler may have re-armed or cancelled itself; only re-arm when it did neither.
    bool again = e.cyclic(e.arg);
    if (!again || sys_cyclic_pending(t, e.cyclic, e.arg)) continue;
    std::uint32_t next = e.due + e.period;
    now = sys_now();
    // Counting from the due time avoids drift: due 1000, period 250, now 1100 gives 1250. At now
    // 1400, 1250 has passed, so the next run is 1650 and missed ticks are dropped.
    if (before(next, now)) next = now + e.period;  // fell behind by more than one period
    insert(l, {next, e.period, nullptr, e.cyclic, e.arg});
  }
}

// Shifts all entries equally, keeping gaps and order: dues 1000 and 1300 at now 5000 become 5000
// and 5300.
void sys_restart_timeouts(Timeouts& t) {
  auto& l = t.entries;
  if (l.empty()) return;
  std::uint32_t base = l.front().due;
  std::uint32_t now = sys_now();
  for (auto& e : l) e.due = now + (e.due - base);
}

std::uint32_t sys_timeouts_sleeptime(const Timeouts& t) {
  const auto& l = t.entries;
  if (l.empty()) return UINT32_MAX;
  std::uint32_t now = sys_now();
  if (!before(now, l.front().due)) return 0;
  // Unsigned subtraction stays right across the wrap: due 5 at now 0xFFFFFFFB gives 10.
  return l.front().due - now;
}

std::size_t sys_timeouts_pending(const Timeouts& t) { return t.entries.size(); }
void sys_timeouts_clear(Timeouts& t) { t.entries.clear(); }

}  // namespace corvane::stack
