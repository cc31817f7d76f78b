#include "engine/common/ctx/context.h"

#include "common/io/io.h"

#include <deque>
#include <mutex>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace ondrix::common::ctx {
namespace detail {

const Error& kCanceledError() { return corvane::io::ErrCanceled(); }
const Error& kDeadlineError() { return corvane::io::ErrDeadlineExceeded(); }

struct CancelState {
  using Subscribers = std::vector<std::pair<std::uint64_t, std::function<void(const Error&)>>>;

  // Every flow holds a few of these for its whole life: the error is one of the two shared ones,
  // and the few subscribers of a context sit in a vector.
  std::mutex mu;
  bool done = false;
  const Error* err = nullptr;  // set once done
  std::uint64_t next_id = 1;
  Subscribers subscribers;
  std::optional<Clock::time_point> deadline;
  Subscription parent_sub;  // our registration with the parent; dropped once we are cancelled
  std::shared_ptr<asio::steady_timer> timer;

  ~CancelState() { StopTimer(); }

  void StopTimer() {
    if (timer) {
      // Timers are not safe to touch from another thread; cancel on the timer's own strand.
      auto t = std::move(timer);
      asio::post(t->get_executor(), [t] { t->cancel(); });
    }
  }

  void Cancel(const Error& cause) {
    const Error& why = cause.is(kDeadlineError()) ? kDeadlineError() : kCanceledError();
    Subscribers subs;
    Subscription parent;
    std::shared_ptr<asio::steady_timer> t;
    {
      std::lock_guard lk(mu);
      if (done) return;
      done = true;
      err = &why;
      subs.swap(subscribers);
      parent = std::move(parent_sub);
      t = std::move(timer);
    }
    if (t) asio::post(t->get_executor(), [t] { t->cancel(); });
    for (auto& [id, fn] : subs) fn(why);
    // `parent` unregisters here, outside our lock: the lock order is never child then parent.
  }

  Subscription Subscribe(const std::shared_ptr<CancelState>& self, std::function<void(const Error&)> fn) {
    std::unique_lock lk(mu);
    if (done) {
      const Error& e = *err;
      lk.unlock();
      fn(e);
      return {};
    }
    std::uint64_t id = next_id++;
    subscribers.emplace_back(id, std::move(fn));
    return Subscription(self, id);
  }

  void Unsubscribe(std::uint64_t id) {
    std::function<void(const Error&)> dropped;  // destroyed outside the lock
    std::lock_guard lk(mu);
    for (auto it = subscribers.begin(); it != subscribers.end(); ++it) {
      if (it->first != id) continue;
      dropped = std::move(it->second);
      if (it + 1 != subscribers.end()) *it = std::move(subscribers.back());
      subscribers.pop_back();
      break;
    }
  }
};

// The node WithCancel makes: it owns the chain's cancellation state (Subscriptions observe it
// weakly) and sets no key.
struct CancelNode final : Node {
  CancelNode(const Node* p, std::shared_ptr<CancelState> s) : Node(p, nullptr), state(std::move(s)) { cancel = this; }
  const void* Find(const std::type_info&) const override { return nullptr; }
  std::shared_ptr<CancelState> state;
};

void Release(const Node* n) {
  while (n && n->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    const Node* parent = n->parent;
    delete n;
    n = parent;
  }
}

}  // namespace detail

namespace {

const Error& kCanceled = corvane::io::ErrCanceled();
const Error& kDeadline = corvane::io::ErrDeadlineExceeded();
const Key kExecutorKey{"ctx.executor"};

}  // namespace

const Error& Canceled() { return kCanceled; }
const Error& DeadlineExceeded() { return kDeadline; }

namespace {

// A loop's own executor (every engine loop's) is kept once for the process: the context of each
// flow then holds a pointer instead of a copy of a type-erased executor (a heap object). Only
// plain loop executors: they are a pointer to their io_context and own nothing, so keeping one
// past its loop costs nothing. The set is one entry per loop ever made.
const corvane::exec::SerialExecutor* InternLoop(const corvane::exec::SerialExecutor& ex) {
  if (!ex.get().target<boost::asio::io_context::executor_type>()) return nullptr;
  // A thread keeps making contexts for the same loop: most calls take no lock.
  thread_local const corvane::exec::SerialExecutor* last = nullptr;
  if (last && *last == ex) return last;
  static std::mutex mu;
  static auto* known = new std::deque<corvane::exec::SerialExecutor>();  // never freed: contexts outlive statics
  std::lock_guard lock(mu);
  for (const auto& k : *known) {
    if (k == ex) return last = &k;
  }
  return last = &known->emplace_back(ex);
}

}  // namespace

Context ContextWithExecutor(const Context& c, corvane::exec::SerialExecutor ex) {
  if (const auto* loop = InternLoop(ex)) return WithValue(c, kExecutorKey, loop);
  return WithValue(c, kExecutorKey, std::move(ex));
}

std::optional<corvane::exec::SerialExecutor> ExecutorFromContext(const Context& c) {
  if (const auto* loop = c.Get<const corvane::exec::SerialExecutor*>(kExecutorKey)) return **loop;
  if (const auto* ex = c.Get<corvane::exec::SerialExecutor>(kExecutorKey)) return *ex;
  return std::nullopt;
}

Subscription& Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    Reset();
    state_ = std::move(o.state_);
    id_ = std::exchange(o.id_, 0);
  }
  return *this;
}

void Subscription::Reset() {
  if (id_ != 0) {
    if (auto s = state_.lock()) s->Unsubscribe(id_);
  }
  id_ = 0;
  state_.reset();
}

Context Background() { return Context(); }

const void* Context::Find(const Key& key, const std::type_info& type) const {
  for (const detail::Node* n = node_; n != nullptr; n = n->parent) {
    if (n->key == &key) return n->Find(type);
  }
  return nullptr;
}

detail::CancelState* Context::Cancel() const {
  if (!node_ || !node_->cancel) return nullptr;
  return static_cast<const detail::CancelNode*>(node_->cancel)->state.get();
}

bool Context::Done() const {
  auto* c = Cancel();
  if (!c) return false;
  std::lock_guard lk(c->mu);
  return c->done;
}

std::optional<Error> Context::Err() const {
  auto* c = Cancel();
  if (!c) return std::nullopt;
  std::lock_guard lk(c->mu);
  if (!c->done) return std::nullopt;
  return *c->err;
}

std::optional<Clock::time_point> Context::Deadline() const {
  auto* c = Cancel();
  if (!c) return std::nullopt;
  std::lock_guard lk(c->mu);
  return c->deadline;
}

Subscription Context::OnDone(std::function<void(const Error&)> fn) const {
  if (!node_ || !node_->cancel) return {};
  const auto& c = static_cast<const detail::CancelNode*>(node_->cancel)->state;
  return c->Subscribe(c, std::move(fn));
}

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto state = std::make_shared<detail::CancelState>();
  if (auto* pc = parent.Cancel()) {
    std::lock_guard lk(pc->mu);
    state->deadline = pc->deadline;
  }
  Context child(new detail::CancelNode(detail::Retain(parent.node_), state));
  std::weak_ptr<detail::CancelState> weak = state;
  // Registered after the node exists; a parent that is already done cancels the child at once.
  Subscription sub = parent.OnDone([weak](const Error& e) {
    if (auto s = weak.lock()) s->Cancel(e);
  });
  {
    std::lock_guard lk(state->mu);
    if (!state->done) state->parent_sub = std::move(sub);
  }
  CancelFunc cancel = [weak] {
    if (auto s = weak.lock()) s->Cancel(kCanceled);
  };
  return {std::move(child), std::move(cancel)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, asio::any_io_executor ex,
                                            Clock::time_point deadline) {
  if (auto d = parent.Deadline(); d && *d <= deadline) return WithCancel(parent);
  auto [child, cancel] = WithCancel(parent);
  const auto& state = static_cast<const detail::CancelNode*>(child.node_->cancel)->state;
  auto timer = std::make_shared<asio::steady_timer>(asio::make_strand(ex), deadline);
  std::weak_ptr<detail::CancelState> weak = state;
  {
    std::lock_guard lk(state->mu);
    state->deadline = deadline;
    if (state->done) return {child, cancel};
    state->timer = timer;
  }
  // The handler keeps its own timer alive until it runs; the state is only observed.
  asio::post(timer->get_executor(), [timer, weak] {
    timer->async_wait([timer, weak](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto s = weak.lock()) s->Cancel(kDeadline);
    });
  });
  return {child, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, asio::any_io_executor ex, Clock::duration timeout) {
  return WithDeadline(parent, std::move(ex), Clock::now() + timeout);
}

}  // namespace ondrix::common::ctx

#if defined(__SANITIZE_THREAD__)
// asio counts references to a type-erased executor with a release decrement followed by an
// acquire fence, and ThreadSanitizer does not model fences, so every cross-thread drop of such
// an executor looks like a race. Only that known pattern is silenced; linking the engine's
// context (which every coroutine user does) brings the list into each binary.
extern "C" const char* __tsan_default_suppressions() {
  return "race:boost::asio::execution::detail::shared_target_executor::~shared_target_executor\n"
         "race:boost::asio::execution::detail::shared_target_executor::impl\n";
}
#endif
