// Relay: the two directions of a flow carried on callbacks instead of coroutines that stay
// suspended, so an idle flow holds no coroutine frame, only the relay's own members.
//
// Each direction waits for its source with a parked callback (Wait: a ReadNotifier, a socket's
// readiness wait), then copies what is there, right in the callback when nothing has to wait
// (TryBurst) or else on a short task (Burst), and waits again. A subclass
// names the sources, the copy and what the end of each direction does. The relay is kept alive
// by its pending callbacks and tasks: it is gone once both directions are over and nothing it
// armed is left.
//
// Runs on one serial executor (the flow's loop): every member is touched there only, so nothing
// here locks. Never blocks.
#pragma once

#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace ondrix::common::buf {

namespace asio = boost::asio;

class Relay : public std::enable_shared_from_this<Relay> {
 public:
  enum Direction { kUp = 0, kDown = 1 };

  Relay() = default;
  virtual ~Relay() = default;
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // Starts both directions; once, on the executor, with the relay owned by a shared_ptr.
  void Begin();
  // The serial executor the relay runs on (a member of the subclass, which has one anyway).
  virtual asio::any_io_executor executor() = 0;

 protected:
  // Calls `ready` through the executor once the direction's next read would not wait. A source
  // that cannot say so calls it at once and lets the burst wait in its read.
  virtual void Wait(Direction d, std::function<void()> ready) = 0;
  // Copies one burst; false once the direction is over.
  virtual asio::awaitable<bool> Burst(Direction d) = 0;
  // Copies one burst without a coroutine when nothing in it has to wait: whether the direction
  // goes on, as Burst says; none hands the burst to Burst at once (whatever was taken and not
  // passed on yet is the subclass's to carry into it).
  virtual std::optional<bool> TryBurst(Direction) { return std::nullopt; }
  // The direction is over: Burst said so, or it threw (`threw`).
  virtual void Ended(Direction d, bool threw) = 0;

  template <class T>
  std::shared_ptr<T> self() {
    return std::static_pointer_cast<T>(shared_from_this());
  }

 private:
  void Run(Direction d);
};

}  // namespace ondrix::common::buf
