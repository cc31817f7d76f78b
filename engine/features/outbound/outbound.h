// The outbound Manager role and the outbound Handler it holds by tag.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "engine/common/ctx/context.h"
#include "engine/common/ctx/spawn.h"
#include "engine/features/feature.h"
#include "engine/features/routing/link.h"

namespace ondrix::features::outbound {

class Handler : public common::Closable {
 public:
  // Carries the flow of the outbound link; completes when the flow is over.
  virtual boost::asio::awaitable<void> Dispatch(ctx::Context c, transport::Link link) = 0;
  // Carries the flow like Dispatch without being awaited: returns at once and calls `done` on
  // `ex` once the flow is over, so the caller's task can end. The default runs Dispatch on a task
  // of its own; a handler whose protocol carries flows on callbacks overrides it, and an idle flow
  // then holds no coroutine frame.
  virtual void Launch(ctx::Context c, ctx::SerialExecutor ex, transport::Link link, std::function<void()> done) {
    auto task = Dispatch(c, std::move(link));
    ctx::Spawn(c, ex, std::move(task), [done = std::move(done)](std::exception_ptr) { done(); });
  }
  virtual corvane::Result<void> Start() = 0;
  virtual std::string Tag() const = 0;
};

class Manager : public Feature {
 public:
  static constexpr FeatureType kType{"outbound.Manager"};
  const FeatureType& Type() const override { return kType; }
  virtual corvane::Result<void> AddHandler(const ctx::Context& c, std::shared_ptr<Handler> h) = 0;
  virtual std::shared_ptr<Handler> GetDefaultHandler() = 0;
  virtual std::shared_ptr<Handler> GetHandler(std::string_view tag) = 0;
  virtual corvane::Result<void> RemoveHandler(const ctx::Context& c, std::string_view tag) = 0;
};

}  // namespace ondrix::features::outbound
