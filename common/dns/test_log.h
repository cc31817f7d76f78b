// Test support: the daemon log lines written while a piece of code runs at debug level.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/log/log.h"

namespace corvane::dns::testing {

template <class Fn>
std::string DebugLog(Fn&& fn) {
  log::SetLevel(log::DEBUG);
  ::testing::internal::CaptureStderr();
  fn();
  std::string out = ::testing::internal::GetCapturedStderr();
  log::SetLevel(log::INFO);
  return out;
}

}  // namespace corvane::dns::testing
