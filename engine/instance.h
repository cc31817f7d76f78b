// The engine instance: its features, their start-up order and dependency resolution.
//
// Owns the feature list and the pending dependency requests. Built on one thread (New and the
// creators it calls), then started once. The feature list is published as immutable snapshots:
// GetFeature (which Dial calls from every flow on every loop at once) reads the current one
// without any lock; the rare AddFeature makes a new one and keeps the old ones alive. Callbacks
// of dependency requests and features' Start/Close run without any of the instance's locks held,
// so they may call back into the instance.
//
// Execution model of the engine: a flow's engine side runs on one engine loop for its whole
// life (see common/exec). The instance holds the engine loops given at start-up and picks one
// per flow; Dial puts it into the flow's context, where the dispatcher, the outbound and every
// later component of the flow find it (ctx::ExecutorFromContext).
#pragma once

#include <google/protobuf/message.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "common/exec/exec.h"
#include "common/result/result.h"
#include "engine/common/ctx/context.h"
#include "engine/common/errors/errors.h"
#include "engine/common/type.h"
#include "engine/config_loader.h"
#include "engine/features/feature.h"

namespace ondrix {

using FeaturePtr = std::shared_ptr<features::Feature>;

namespace detail {

template <class T>
struct RoleOf {
  static_assert(sizeof(T) == 0, "dependency parameters are std::shared_ptr<Role>");
};
template <class R>
struct RoleOf<std::shared_ptr<R>> {
  static_assert(features::FeatureRole<R>, "dependency parameter is not a feature role");
  using type = R;
};

template <class F>
struct CallableArgs : CallableArgs<decltype(&F::operator())> {};
template <class Ret, class... A>
struct CallableArgs<Ret (*)(A...)> {
  using ret = Ret;
  using args = std::tuple<std::remove_cvref_t<A>...>;
};
template <class C, class Ret, class... A>
struct CallableArgs<Ret (C::*)(A...) const> : CallableArgs<Ret (*)(A...)> {};
template <class C, class Ret, class... A>
struct CallableArgs<Ret (C::*)(A...)> : CallableArgs<Ret (*)(A...)> {};

[[noreturn]] void PanicMissingParameters();

// The first found feature usable as R.
template <class R>
std::shared_ptr<R> Pick(const std::vector<FeaturePtr>& found) {
  for (const auto& f : found) {
    if (auto r = std::dynamic_pointer_cast<R>(f)) return r;
  }
  PanicMissingParameters();
}

}  // namespace detail

// A dependency request not yet satisfied: the roles needed and what to do with them.
struct Resolution {
  std::vector<const features::FeatureType*> deps;
  std::function<corvane::Result<void>(const std::vector<FeaturePtr>& found)> callback;
};

class Instance {
 public:
  Instance();
  static constexpr features::FeatureType kType{"core.Instance"};
  const features::FeatureType& Type() const { return kType; }

  // Appends the feature. While running it is started at once (a failure is only logged);
  // otherwise pending requests are retried, and the first one that completes with an error
  // makes this call fail with it.
  corvane::Result<void> AddFeature(FeaturePtr feature);
  // The first feature registered for the role, or null.
  FeaturePtr GetFeature(const features::FeatureType& type) const;
  template <features::FeatureRole R>
  std::shared_ptr<R> GetFeature() const {
    return std::dynamic_pointer_cast<R>(GetFeature(R::kType));
  }

  // `callback` takes one std::shared_ptr<Role> per needed role and returns void or
  // Result<void>. It runs now when all roles exist (its error is returned), else as soon as a
  // later AddFeature supplies the last of them.
  template <class F>
  corvane::Result<void> RequireFeatures(F&& callback);

  // Starts every feature in registration order; the first failure is returned and the rest stay
  // unstarted.
  corvane::Result<void> Start();
  // Closes every feature, collecting all failures.
  corvane::Result<void> Close();
  bool IsRunning() const { return running_.load(std::memory_order_acquire); }
  size_t PendingResolutions() const;

  // The loops the engine side of this instance's flows runs on. Start-up only, before the first
  // Dial; without them a flow's engine side runs on the executor of whoever dials.
  void SetEngineLoops(std::shared_ptr<corvane::exec::EngineLoops> loops);
  // The engine executor for a new flow: the engine loops in turn (the stack loop when there are
  // none); nothing before SetEngineLoops.
  std::optional<corvane::exec::SerialExecutor> PickExecutor();

 private:
  using FeatureList = std::vector<FeaturePtr>;
  corvane::Result<void> Require(Resolution r);
  std::optional<corvane::Result<void>> Resolve(const Resolution& r) const;
  const FeatureList& Snapshot() const { return *current_.load(std::memory_order_acquire); }

  std::mutex access_;      // held by Start and Close
  mutable std::mutex mu_;  // guards the snapshots and resolutions_; never held while calling out
  // Every list ever published, so a reader still scanning an old one never sees it freed.
  std::vector<std::unique_ptr<const FeatureList>> snapshots_;
  std::atomic<const FeatureList*> current_;
  std::vector<Resolution> resolutions_;
  std::atomic<bool> running_{false};
  std::shared_ptr<corvane::exec::EngineLoops> loops_;
};

// K, the number of engine loops, from the setting "ondrix.engine.loops" (default 0: the engine
// side of every flow on the stack loop). Read once.
std::size_t EngineLoopCount();

template <class F>
corvane::Result<void> Instance::RequireFeatures(F&& callback) {
  using Fn = std::decay_t<F>;
  using Traits = detail::CallableArgs<Fn>;
  using Ret = typename Traits::ret;
  static_assert(std::is_void_v<Ret> || std::is_same_v<Ret, corvane::Result<void>>,
                "a dependency callback returns void or Result<void>");
  return [&]<class... Ptr>(std::type_identity<std::tuple<Ptr...>>) {
    Resolution r;
    r.deps = {&detail::RoleOf<Ptr>::type::kType...};
    r.callback =
        [cb = Fn(std::forward<F>(callback))](const std::vector<FeaturePtr>& found) mutable -> corvane::Result<void> {
      std::tuple<Ptr...> args{detail::Pick<typename detail::RoleOf<Ptr>::type>(found)...};
      if constexpr (std::is_void_v<Ret>) {
        std::apply(cb, std::move(args));
        return corvane::Ok();
      } else {
        return std::apply(cb, std::move(args));
      }
    };
    return Require(std::move(r));
  }(std::type_identity<typename Traits::args>{});
}

// Builds an instance from the configuration (does not start it).
corvane::Result<std::shared_ptr<Instance>> New(const Config& config);
// LoadConfig with that format and no file name, then New, then Start.
corvane::Result<std::shared_ptr<Instance>> StartInstance(std::string_view format_name, std::string_view bytes);

// The instance a creator runs for, carried in its context.
Instance* FromContext(const ctx::Context& c);
// As FromContext; a context without one is a bug ("O is not in context.").
Instance& MustFromContext(const ctx::Context& c);
ctx::Context ContextWithInstance(const ctx::Context& parent, Instance* instance);

template <class F>
corvane::Result<void> RequireFeatures(const ctx::Context& c, F&& callback) {
  return MustFromContext(c).RequireFeatures(std::forward<F>(callback));
}

// Creates an object from its configuration with a background context carrying `instance`.
corvane::Result<common::ObjectPtr> CreateObject(Instance* instance, const google::protobuf::Message& config);

corvane::Result<void> AddInboundHandler(Instance& instance, const ::ondrix::core::InboundHandlerConfig& config);
corvane::Result<void> AddOutboundHandler(Instance& instance, const ::ondrix::core::OutboundHandlerConfig& config);

}  // namespace ondrix
