/*
 * Awaits an operation repeatedly until it succeeds, reports cancellation or a passed deadline, or
 * uses up its attempts. Failures gather in a list local to the call, and the final error joins
 * their texts around a shared sentinel. A run leaves the Strategy unchanged.
 */
#include "engine/common/retry/retry.h"

#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "common/exec/exec.h"
#include "common/io/io.h"
#include "engine/common/errors/errors.h"

namespace ondrix::common::retry {
namespace {

namespace asio = boost::asio;
constexpr errors::Module newError{"common/retry"};

}  // namespace

const corvane::Error& ErrRetryFailed() {
  static const char kKind = 0;
  // Never deleted, so the reference stays valid during static destruction; the address of kKind
  // serves as the tag.
  static const corvane::Error* e =
      new corvane::Error(corvane::Error(newError("all retry attempts failed").ToError()).with_kind(&kKind));
  return *e;
}

asio::awaitable<corvane::Result<void>> Strategy::On(Attempt attempt) const {
  std::vector<corvane::Error> kept;
  for (int i = 0; i < attempts_; ++i) {
    auto r = co_await attempt();
    if (r) co_return corvane::Ok();
    corvane::Error e = r.take_error();
    // These two end the loop at once and go back unwrapped; the errors kept so far are dropped.
    if (e.is(corvane::io::ErrCanceled()) || e.is(corvane::io::ErrDeadlineExceeded())) co_return corvane::Fail(e);
    if (kept.empty() || kept.back().text() != e.text()) kept.push_back(std::move(e));
    if (i > 0) {  // the k-th failure sleeps (k - 1) steps, the last one too
      asio::steady_timer t(co_await asio::this_coro::executor, step_ * i);
      // as_tuple delivers an aborted wait as a value instead of an exception, so the check below
      // decides the result.
      co_await t.async_wait(asio::as_tuple(asio::use_awaitable));
      if (corvane::exec::Cancelled(co_await asio::this_coro::cancellation_state)) {
        co_return corvane::Fail(corvane::io::ErrCanceled());
      }
    }
  }
  std::string list = "[";
  for (size_t i = 0; i < kept.size(); ++i) list += (i ? " " : "") + kept[i].text();
  list += "]";
  co_return corvane::Fail(newError(list).Base(ErrRetryFailed()));
}

}  // namespace ondrix::common::retry
