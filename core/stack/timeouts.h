// timeouts: the stack's clock and its timers.
//
// A Timeouts object (one per stack) owns the list of pending timeouts, kept ordered by due time
// (milliseconds of sys_now, compared with wrap-around so the 32-bit clock may wrap). Nothing runs by itself: the owner
// of the stack calls sys_check_timeouts (every 250 ms in the daemon; at chosen fake times in tests), which runs every
// timeout that is due, oldest first.
//
// Two kinds of entry:
//   - one-shot (sys_timeout): runs once, due `msecs` after now;
//   - cyclic (sys_cyclic_timeout): runs every `period` ms while its handler returns true. It is
//     re-armed relative to its previous due time, so the period does not drift with the
//     processing delay, or relative to now when it has fallen behind by more than one period
//     (so a stalled clock does not cause a burst of catch-up runs). TCP's 250 ms timer is one of
//     these, started on demand when a block becomes active; its handler returns false once no
//     active or TIME-WAIT block remains.
// An entry is identified by (handler, arg); handlers may add or remove entries, including
// their own, while they run.
//
// sys_now is injectable (sys_set_now) so that tests run at fixed timestamps.
// Runs with the stack lock held; never blocks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <list>

namespace corvane::stack {

// The stack's clock: milliseconds from a monotonic source, wrapping at 2^32.
std::uint32_t sys_now();
// Replaces the clock (nullptr restores the monotonic one).
using sys_now_fn = std::uint32_t (*)();
void sys_set_now(sys_now_fn fn);

using sys_timeout_handler = void (*)(void* arg);
using sys_cyclic_handler = bool (*)(void* arg);  // return false to stop

class Timeouts {
 public:
  struct Entry {
    std::uint32_t due;
    std::uint32_t period;  // 0 for one-shot entries
    sys_timeout_handler oneshot;
    sys_cyclic_handler cyclic;
    void* arg;
  };
  // Kept sorted by due time; entries are heap nodes, few at any time.
  std::list<Entry> entries;
};

void sys_timeout(Timeouts& t, std::uint32_t msecs, sys_timeout_handler handler, void* arg);
// Removes the first pending one-shot entry with this handler and argument (no-op if none).
void sys_untimeout(Timeouts& t, sys_timeout_handler handler, void* arg);

// Arms a cyclic timer whose first run is one period from now; does nothing when an entry with
// the same handler and argument is already pending (so "start on demand" may be called often).
void sys_cyclic_timeout(Timeouts& t, std::uint32_t period_ms, sys_cyclic_handler handler, void* arg);
void sys_cyclic_untimeout(Timeouts& t, sys_cyclic_handler handler, void* arg);
bool sys_cyclic_pending(const Timeouts& t, sys_cyclic_handler handler, void* arg);

// Runs every due entry (the stack's own sys_check_timeouts(Stack&) adds its memory check).
void sys_check_timeouts(Timeouts& t);
// Shifts every pending entry so that it falls due as if the time base had been reset to now:
// the earliest entry becomes due now and the others keep their distance from it.
void sys_restart_timeouts(Timeouts& t);
// Milliseconds until the next entry is due (0 when one is due now, UINT32_MAX when none).
std::uint32_t sys_timeouts_sleeptime(const Timeouts& t);
// Number of pending entries (tests).
std::size_t sys_timeouts_pending(const Timeouts& t);
// Drops every pending entry (lwip_init starts from a clean list).
void sys_timeouts_clear(Timeouts& t);

}  // namespace corvane::stack
