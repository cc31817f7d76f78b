// The execution model of corvane, shared by the bridge (core/) and the engine (engine/).
//
// - Every executor runs its handlers one at a time: a Loop (one io_context run by exactly one
//   thread) or a strand. There is no shared multi-threaded pool, so no flow needs a strand.
// - The stack loop is the Loop the packet pump runs: the TUN read is an asynchronous operation
//   on it; stack callbacks, bridge wakes and the flow handlers' coroutines run there, no hop.
// - The engine side of a flow (dispatcher task, sniffing, outbound sockets, crypto, DNS) runs
//   on one of K engine loops, picked per flow and carried in the flow's context; K = 0 puts it
//   on the stack loop. K is a setting. Pipes are the hand-off between loops.
// - Blocking work (process lookup, lsof and ps, the system resolver, file reads) never runs on
//   a loop: it goes to the small BlockingPool and its result is posted back to the caller.
//
// SerialExecutor is how the type system keeps this: coroutine starters (ctx::Spawn, the bridge's
// handler registration) take a SerialExecutor, which only a Loop, a strand, or a coroutine that
// already runs on one of those can produce.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace corvane::exec {

namespace asio = boost::asio;

// An executor that never runs two of its handlers at once.
class SerialExecutor {
 public:
  // A strand serialises whatever it wraps.
  template <class Inner>
  SerialExecutor(const asio::strand<Inner>& s) : ex_(s) {}  // NOLINT: a strand is serial

  // The executor a coroutine runs on, when that coroutine was started on a SerialExecutor (every
  // coroutine of the engine and the bridge is). For code that starts further coroutines beside
  // itself, such as the task runner.
  static SerialExecutor OfRunningCoroutine(asio::any_io_executor ex) { return SerialExecutor(std::move(ex)); }

  const asio::any_io_executor& get() const { return ex_; }
  operator const asio::any_io_executor&() const { return ex_; }  // NOLINT: for asio calls
  friend bool operator==(const SerialExecutor& a, const SerialExecutor& b) { return a.ex_ == b.ex_; }

 private:
  friend class Loop;
  explicit SerialExecutor(asio::any_io_executor ex) : ex_(std::move(ex)) {}
  asio::any_io_executor ex_;
};

// One io_context run by exactly one thread: either its own (Start) or the caller's (Run, the
// packet pump for the stack loop). It keeps running while it has nothing to do, until Stop.
class Loop {
 public:
  explicit Loop(std::string name = "loop");
  ~Loop();  // stops, and joins its own thread
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  SerialExecutor executor() { return SerialExecutor(io_.get_executor()); }
  asio::io_context& context() { return io_; }
  const std::string& name() const { return name_; }

  // Runs the loop on the calling thread until Stop. Only one thread ever runs a loop.
  void Run();
  // Runs the loop on a thread of its own.
  void Start();
  // Ends Run (or the own thread, which is joined unless this is that thread); pending handlers
  // are not run. Idempotent.
  void Stop();
  bool RunningInThisThread() { return io_.get_executor().running_in_this_thread(); }

 private:
  const std::string name_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::thread thread_;
};

// The K engine loops, each on its own thread. Pick hands them out to flows in turn; with K = 0
// it hands out the stack loop's executor.
class EngineLoops {
 public:
  EngineLoops(std::size_t k, SerialExecutor stack);
  ~EngineLoops();
  EngineLoops(const EngineLoops&) = delete;
  EngineLoops& operator=(const EngineLoops&) = delete;

  SerialExecutor Pick();
  std::size_t size() const { return loops_.size(); }
  Loop& loop(std::size_t i) { return *loops_[i]; }
  void Stop();

 private:
  std::vector<std::unique_ptr<Loop>> loops_;
  SerialExecutor stack_;
  std::atomic<std::size_t> next_{0};
};

// A few threads for work that blocks. Run executes a function there and resumes the awaiting
// coroutine on its own executor with the function's result; nothing blocking ever runs on a loop.
class BlockingPool {
 public:
  explicit BlockingPool(std::size_t threads);
  ~BlockingPool();  // waits for the work already submitted

  template <class F>
  auto Run(F fn) -> asio::awaitable<std::invoke_result_t<F&>>;

  // Executes fn there at once and then runs done(result) on `ex`: for a caller that starts the
  // work before it has anything to wait on, and collects the result later on its own executor.
  template <class F, class Done>
  void Submit(F fn, asio::any_io_executor ex, Done done);

 private:
  asio::thread_pool pool_;
};

// Work started on the blocking pool at once whose result is collected later, on the one serial
// executor given at the start: the caller goes on with other work in the meantime.
template <class T>
class Started {
 public:
  template <class F>
  static std::shared_ptr<Started> Run(BlockingPool& pool, asio::any_io_executor ex, F fn) {
    auto started = std::shared_ptr<Started>(new Started(ex));
    pool.Submit(std::move(fn), std::move(ex), [started](T value) {
      started->value_ = std::move(value);
      started->ready_.cancel();
    });
    return started;
  }
  // Awaited on the executor given to Run; the result once, moved out.
  asio::awaitable<T> Take() {
    while (!value_) (void)co_await ready_.async_wait(asio::as_tuple(asio::use_awaitable));
    co_return std::move(*value_);
  }

 private:
  explicit Started(asio::any_io_executor ex) : ready_(std::move(ex), asio::steady_timer::time_point::max()) {}
  std::optional<T> value_;
  asio::steady_timer ready_;  // cancelled when the value is in
};

// The process's blocking pool (four threads), made on first use and never destroyed: work
// submitted while the process exits still finds it.
BlockingPool& Blocking();

// Whether the coroutine whose cancellation state this is has been cancelled. A cancellation
// signal aborts the one wait pending when it fires; every later wait checks this first:
//   if (exec::Cancelled(co_await asio::this_coro::cancellation_state)) ...
inline bool Cancelled(const asio::cancellation_state& s) { return s.cancelled() != asio::cancellation_type::none; }

template <class F>
auto BlockingPool::Run(F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  if constexpr (std::is_void_v<R>) {
    return asio::async_initiate<decltype(asio::use_awaitable), void()>(
        [this, fn = std::move(fn)](auto handler) mutable {
          auto ex = asio::get_associated_executor(handler);
          asio::post(pool_, [fn = std::move(fn), h = std::move(handler), ex]() mutable {
            fn();
            asio::post(ex, std::move(h));
          });
        },
        asio::use_awaitable);
  } else {
    return asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
        [this, fn = std::move(fn)](auto handler) mutable {
          auto ex = asio::get_associated_executor(handler);
          asio::post(pool_, [fn = std::move(fn), h = std::move(handler), ex]() mutable {
            asio::post(ex, [h = std::move(h), r = fn()]() mutable { std::move(h)(std::move(r)); });
          });
        },
        asio::use_awaitable);
  }
}

template <class F, class Done>
void BlockingPool::Submit(F fn, asio::any_io_executor ex, Done done) {
  asio::post(pool_, [fn = std::move(fn), ex = std::move(ex), done = std::move(done)]() mutable {
    asio::post(ex, [done = std::move(done), r = fn()]() mutable { done(std::move(r)); });
  });
}

}  // namespace corvane::exec
