// The bridge's building blocks that need no stack: buffers, addresses, errors, coroutine wake-ups.
#include "core/addr.h"
#include "core/async_wait.h"
#include "core/bridge_errors.h"
#include "core/buffer_pool.h"
#include "core/conn_table.h"
#include "core/lwip.h"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>

#include <optional>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace corvane::core {
namespace {

// Records what the bridge gives back, so the pool semantics are visible.
class recordingPool final : public BufferPool {
 public:
  std::size_t BufferSize() const override { return 4096; }
  Bytes Get() override {
    ++gets;
    return Bytes(4096);
  }
  // Only the size is recorded; the buffer itself is destroyed when Put returns.
  void Put(Bytes b) override { puts.push_back(b.size()); }
  int gets = 0;
  std::vector<std::size_t> puts;
};

TEST(BufferPool, SmallRequestsArePooledLargeOnesExact) {
  auto pool = std::make_shared<recordingPool>();
  SetBufferPool(pool);
  Bytes small = NewBytes(2048);
  // A pooled buffer comes back at the pool's full size, not the requested one, so callers cannot
  // take size() as the length they asked for.
  EXPECT_EQ(small.size(), 4096u);
  Bytes large = NewBytes(3000);
  EXPECT_EQ(large.size(), 3000u);
  EXPECT_EQ(pool->gets, 1);
  FreeBytes(std::move(small));
  FreeBytes(std::move(large));  // shorter than the pool's buffers: dropped
  FreeBytes(Bytes(5000));       // long enough: kept
  // 3000 is missing because a buffer shorter than BufferSize could not serve a later Get.
  EXPECT_EQ(pool->puts, (std::vector<std::size_t>{4096, 5000}));

  SetBufferPool(NewBufferPool(kPooledBytesLimit, 1));
  Bytes b = NewBytes(1);
  EXPECT_EQ(b.size(), 2048u);
  const std::byte* kept = b.data();
  FreeBytes(std::move(b));
  // Getting the same address back shows that the freed buffer was reused. kept is only compared,
  // never dereferenced.
  EXPECT_EQ(NewBytes(100).data(), kept);
}

TEST(Addr, ParseAndText) {
  auto v4 = ParseUDPAddr("192.0.2.53", 53);
  ASSERT_TRUE(v4);
  EXPECT_EQ(AddrText(*v4), "192.0.2.53:53");
  auto v6 = ParseTCPAddr("2001:db8::1", 443);
  ASSERT_TRUE(v6);
  EXPECT_EQ(AddrText(*v6), "[2001:db8::1]:443");
  EXPECT_FALSE(ParseTCPAddr("example.com", 80));
  EXPECT_FALSE(ParseUDPAddr("", 80));
  // The port has its own parameter, so a host that already carries one is rejected.
  EXPECT_FALSE(ParseUDPAddr("1.2.3.4:5", 80));
  // Two separately parsed but equal endpoints must hash alike, or a lookup by address would miss.
  EXPECT_EQ(UDPAddrHash{}(*v4), UDPAddrHash{}(*ParseUDPAddr("192.0.2.53", 53)));
}

TEST(Errors, TextsAndCodes) {
  EXPECT_EQ(NewLWIPError(bridgeClosed).Text(), "error code 3");
  EXPECT_EQ(ToStackCode(bridgeOk), 0);
  EXPECT_EQ(ToStackCode(bridgeAbort), -13);
  EXPECT_EQ(ToStackCode(bridgeRefuse), -11);
  EXPECT_EQ(ToStackCode(bridgeClosed), -15);
  Error copy = ErrEOF();
  EXPECT_TRUE(copy.is(ErrEOF()));
  EXPECT_FALSE(copy.is(ErrClosedPipe()));
  // Matching goes by identity rather than text: a copy of ErrEOF still matches, while a new error
  // with the same words does not.
  EXPECT_FALSE(Error("EOF").is(ErrEOF()));
}

TEST(LwipLock, TracksTheHoldingThreadAndNestsWithoutDeadlock) {
  EXPECT_FALSE(LwipLock::HeldByThisThread());
  {
    LwipLock outer;
    EXPECT_TRUE(LwipLock::HeldByThisThread());
    {
      LwipLock inner;
      EXPECT_TRUE(LwipLock::HeldByThisThread());
    }
    // Releasing the inner lock must not clear the held state while the outer one is still alive.
    EXPECT_TRUE(LwipLock::HeldByThisThread());
    bool otherHeld = true;
    std::thread([&] { otherHeld = LwipLock::HeldByThisThread(); }).join();
    // The state belongs to the thread, so another thread sees false even while the mutex is taken.
    EXPECT_FALSE(otherHeld);
  }
  EXPECT_FALSE(LwipLock::HeldByThisThread());
  // Confirms that the mutex itself was released, not just the per-thread mark.
  EXPECT_TRUE(lwipMutex().try_lock());
  lwipMutex().unlock();
}

TEST(ConnTable, RemoveOnlyTheExpectedRecord) {
  ConnTable<int, std::string> t;
  auto a = std::make_shared<std::string>("a");
  auto b = std::make_shared<std::string>("b");
  EXPECT_TRUE(t.Insert(1, a));
  EXPECT_FALSE(t.Insert(1, b));
  t.Store(1, b);
  // The key now maps to b, so a late removal on behalf of a must leave the newer record in place.
  EXPECT_FALSE(t.Remove(1, a.get()));
  EXPECT_EQ(*t.Load(1), "b");
  EXPECT_TRUE(t.Remove(1, b.get()));
  EXPECT_EQ(t.Load(1), nullptr);
  EXPECT_EQ(t.Size(), 0u);
}

// Many coroutines wait for a counter that foreign threads advance under the lock, the way stack
// callbacks do; no wake-up may be lost, whatever the interleaving.
TEST(WaitUntil, NoLostWakeupsAcrossThreads) {
  boost::asio::io_context io;
  // Keeps io.run from returning while every coroutine is parked and no handler is queued.
  auto guard = boost::asio::make_work_guard(io);
  auto owner = std::make_shared<int>(0);
  std::mutex mu;
  WaiterList waiters;
  int counter = 0;
  constexpr int kWaiters = 50, kTarget = 2000;
  std::atomic<int> done{0};
  for (int i = 0; i < kWaiters; ++i) {
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          int seen = 0;
          while (seen < kTarget) {
            // The condition reads counter without locking because WaitUntil evaluates it with mu
            // held.
            co_await WaitUntil(owner, mu, waiters, [&] { return counter > seen; });
            // The coroutine resumes without mu, so it locks again to read. counter may have
            // advanced several steps since the wake, and seen jumps straight to the latest value.
            // The lock ends with the loop body, so it is never held across a co_await.
            std::lock_guard lock(mu);
            seen = counter;
          }
          ++done;
        },
        boost::asio::detached);
  }
  std::vector<std::thread> pool;
  for (int i = 0; i < 3; ++i) pool.emplace_back([&] { io.run(); });
  std::vector<std::thread> wakers;
  // Two threads add 1000 each, which brings counter to exactly kTarget.
  for (int w = 0; w < 2; ++w) {
    wakers.emplace_back([&] {
      for (int i = 0; i < kTarget / 2; ++i) {
        std::lock_guard lock(mu);
        ++counter;
        // Called with mu still held, so no waiter can check the old value and park between the
        // increment and the wake.
        waiters.WakeAll();
      }
    });
  }
  // No wake follows the last increment, so a coroutine that lost its wake would stay parked and
  // the wait below would not finish.
  for (auto& t : wakers) t.join();
  while (done.load() < kWaiters) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Dropping the guard lets run return in the pool threads, which the joins depend on.
  guard.reset();
  for (auto& t : pool) t.join();
  EXPECT_EQ(done.load(), kWaiters);
}

// A parked wait ends with operation_aborted when its coroutine's cancellation signal fires, and
// leaves the list: a later wake finds nobody.
TEST(WaitUntil, CancellationEndsTheWaitAndUnparksIt) {
  boost::asio::io_context io;
  auto owner = std::make_shared<int>(0);
  std::mutex mu;
  WaiterList waiters;
  boost::asio::cancellation_signal signal;
  std::optional<boost::system::error_code> got;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        // The condition never holds, so cancellation is the only way out of this wait.
        auto [ec] = co_await WaitUntil(owner, mu, waiters, [] { return false; });
        got = ec;
      },
      boost::asio::bind_cancellation_slot(signal.slot(), boost::asio::detached));
  // Runs the coroutine up to its wait; poll does not block once nothing is ready.
  io.poll();
  ASSERT_FALSE(got);
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(waiters.empty());
  }
  // Coroutines started by co_spawn react only to terminal cancellation by default. The aborted
  // completion is posted rather than run here, so got is filled by the next poll.
  signal.emit(boost::asio::cancellation_type::terminal);
  // Clears the stopped state that poll leaves behind if the context ran out of work; without this
  // a later poll could return at once.
  io.restart();
  io.poll();
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, boost::asio::error::operation_aborted);
  std::lock_guard lock(mu);
  EXPECT_TRUE(waiters.empty());
}

}  // namespace
// A burst's wakes reach the executor only when the outermost batch closes, also when the stack
// lock was taken and released inside it (LwipLock's release would otherwise post them).
TEST(WakeBatch, HoldsWakesUntilTheOutermostBatchCloses) {
  boost::asio::io_context io;
  auto owner = std::make_shared<int>(0);
  std::mutex mu;
  WaiterList waiters;
  bool ready = false;
  int resumed = 0;
  for (int i = 0; i < 2; ++i) {
    boost::asio::co_spawn(
        io,
        [&]() -> boost::asio::awaitable<void> {
          co_await WaitUntil(owner, mu, waiters, [&] { return ready; });
          ++resumed;
        },
        boost::asio::detached);
  }
  io.poll();  // both park
  io.restart();
  ASSERT_EQ(resumed, 0);
  {
    WakeBatch outer;
    {
      WakeBatch inner;
      // Destruction runs in reverse: mu is released first, then the stack lock, then the inner
      // batch. The last two are both points where deferred wakes could go out, and both must hold
      // back because outer is still open.
      LwipLock l;
      std::lock_guard lock(mu);
      ready = true;
      waiters.WakeAll();
    }
    io.poll();
    io.restart();
    EXPECT_EQ(resumed, 0) << "a wake escaped the open batch";
  }
  // outer has closed by now, on a thread without the stack lock, so both waiters were posted and
  // this poll resumes them.
  io.poll();
  EXPECT_EQ(resumed, 2);
}

}  // namespace corvane::core
