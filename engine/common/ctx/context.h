// The engine's per-flow context: an immutable, reference-counted chain of key/value nodes with
// cancellation and deadlines.
//
// Owns: the chain nodes, the cancellation state shared by a node and its descendants, and the
// deadline timers. A context never changes once built; deriving one (WithValue, WithCancel,
// WithDeadline) makes a new node that points at its parent. Cancelling a node cancels every
// context derived from it, never its parent.
//
// Every flow holds a few of these chains for its whole life, so a node is one allocation that
// keeps its own reference count and its value in place (a shared record is one pointer pair in
// the node, not a second allocation), and a context is one pointer.
//
// Never: blocks, or runs a subscriber's callback while holding a lock. Callbacks may run on any
// thread (the one that cancels, or a timer thread), so they must own everything they touch;
// waits inside coroutines are tied to a context through Spawn (spawn.h).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <type_traits>
#include <typeinfo>
#include <utility>

#include <boost/asio/any_io_executor.hpp>

#include "common/exec/exec.h"
#include "common/result/result.h"

namespace ondrix::common::ctx {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
using corvane::Error;

// Identifies one value of the chain. Each module keeps a private static Key and passes its
// address; two keys never compare equal, so modules cannot read each other's values by accident.
struct Key {
  const char* name;
};

namespace detail {
struct CancelState;

// One link of a chain: its parent (one reference held), the key it sets (none for a cancel
// node), and the nearest cancel node of the chain (its own or an ancestor's, kept alive through
// the parents; null for chains that cannot be cancelled).
struct Node {
  Node(const Node* p, const Key* k);
  virtual ~Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;
  // The value when it is a `type`, else null.
  virtual const void* Find(const std::type_info& type) const = 0;

  mutable std::atomic<std::uint32_t> refs{1};
  const Node* parent;
  const Key* key;
  const Node* cancel = nullptr;
};

inline Node::Node(const Node* p, const Key* k) : parent(p), key(k), cancel(p ? p->cancel : nullptr) {}

template <class T>
struct ValueNode final : Node {
  ValueNode(const Node* p, const Key* k, T v) : Node(p, k), value(std::move(v)) {}
  const void* Find(const std::type_info& type) const override { return type == typeid(T) ? &value : nullptr; }
  T value;
};

// Takes one more reference to `n` (may be null).
inline const Node* Retain(const Node* n) {
  if (n) n->refs.fetch_add(1, std::memory_order_relaxed);
  return n;
}
// Drops one reference; the last one frees the node and then drops its parent's, in a loop, so a
// long chain never recurses.
void Release(const Node* n);
}  // namespace detail

// Keeps a Done callback registered; dropping it unregisters the callback.
class Subscription {
 public:
  Subscription() = default;
  Subscription(std::weak_ptr<detail::CancelState> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
  Subscription(Subscription&& o) noexcept : state_(std::move(o.state_)), id_(std::exchange(o.id_, 0)) {}
  Subscription& operator=(Subscription&& o) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { Reset(); }
  void Reset();

 private:
  std::weak_ptr<detail::CancelState> state_;
  std::uint64_t id_ = 0;
};

class Context {
 public:
  // The background context: no values, never cancelled.
  Context() noexcept = default;

  Context(const Context& o) noexcept : node_(detail::Retain(o.node_)) {}
  Context(Context&& o) noexcept : node_(std::exchange(o.node_, nullptr)) {}
  Context& operator=(const Context& o) noexcept {
    if (this != &o) {
      const detail::Node* old = std::exchange(node_, detail::Retain(o.node_));
      detail::Release(old);
    }
    return *this;
  }
  Context& operator=(Context&& o) noexcept {
    if (this != &o) detail::Release(std::exchange(node_, std::exchange(o.node_, nullptr)));
    return *this;
  }
  ~Context() { detail::Release(node_); }

  // The value stored under `key` by the nearest node that set it when it holds a T, else null.
  template <class T>
  const T* Get(const Key& key) const {
    return static_cast<const T*>(Find(key, typeid(T)));
  }

  bool Done() const;
  // Why the context ended ("context canceled" or "context deadline exceeded"); none while live.
  std::optional<Error> Err() const;
  std::optional<Clock::time_point> Deadline() const;

  // Calls `fn` once with the context's error when it is cancelled: at once (on this thread) when
  // it already is, never for a context that cannot be cancelled.
  Subscription OnDone(std::function<void(const Error&)> fn) const;

 private:
  template <class T>
  friend Context WithValue(const Context&, const Key&, T);
  friend std::pair<Context, std::function<void()>> WithCancel(const Context&);
  friend std::pair<Context, std::function<void()>> WithDeadline(const Context&, asio::any_io_executor,
                                                                Clock::time_point);
  // Takes over the node's first reference.
  explicit Context(const detail::Node* node) : node_(node) {}
  const void* Find(const Key& key, const std::type_info& type) const;
  detail::CancelState* Cancel() const;

  const detail::Node* node_ = nullptr;  // null: the background context
};

using CancelFunc = std::function<void()>;

Context Background();
template <class T>
Context WithValue(const Context& parent, const Key& key, T value) {
  return Context(new detail::ValueNode<std::decay_t<T>>(detail::Retain(parent.node_), &key, std::move(value)));
}
// A child that ends when `cancel` is called or the parent ends. Calling cancel again does nothing.
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// A child that also ends at `deadline`; the timer runs on `ex`. A parent deadline that comes
// first wins.
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, asio::any_io_executor ex,
                                            Clock::time_point deadline);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, asio::any_io_executor ex, Clock::duration timeout);

// The errors a cancelled context reports; compare with Error::is. They are the shared
// cancellation errors of common/io, so the bridge's waits report the same ones.
const Error& Canceled();
const Error& DeadlineExceeded();

// The engine executor a flow's engine side runs on (dispatcher task, sniffing, outbound sockets,
// DNS), chosen once per flow (Dial picks one when the context has none) and carried here, so
// every component of the flow starts its coroutines on the same loop.
Context ContextWithExecutor(const Context& c, corvane::exec::SerialExecutor ex);
std::optional<corvane::exec::SerialExecutor> ExecutorFromContext(const Context& c);

}  // namespace ondrix::common::ctx

namespace ondrix {
namespace ctx = common::ctx;  // short name used across the engine
}  // namespace ondrix
