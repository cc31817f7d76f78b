// Retrying an operation with growing pauses between attempts.
//
// ExponentialBackoff(n, step) makes up to n attempts and sleeps (k - 1) * step after the k-th
// failure. When every attempt fails the result lists the distinct errors in order (an error whose
// text repeats the last kept one is not kept again), with "all retry attempts failed" as its
// inner error. Sleeps are asio timers on the caller's executor and end early, with the
// cancellation error, when the awaiting coroutine is cancelled.
#pragma once

#include <chrono>
#include <functional>

#include <boost/asio/awaitable.hpp>

#include "common/result/result.h"

namespace ondrix::common::retry {

using Attempt = std::function<boost::asio::awaitable<corvane::Result<void>>()>;

class Strategy {
 public:
  Strategy(int attempts, std::chrono::milliseconds step) : attempts_(attempts), step_(step) {}
  boost::asio::awaitable<corvane::Result<void>> On(Attempt attempt) const;

 private:
  int attempts_;
  std::chrono::milliseconds step_;
};

inline Strategy ExponentialBackoff(int attempts, std::chrono::milliseconds step) { return Strategy(attempts, step); }

// "all retry attempts failed"; compare with Error::is.
const corvane::Error& ErrRetryFailed();

}  // namespace ondrix::common::retry
