// What a kernel-peer test does when it cannot get what it needs (root, a network namespace, a
// TUN device). On a developer's machine without root it skips; in CI (CORVANE_REQUIRE_ROOT=1,
// set by .ci/run) it fails, so a run that quietly tested nothing can never pass.
// (Namespace testkit, not testing: inside namespace corvane a nested "testing" would hide
// GoogleTest's.)
#pragma once

#include <cstdlib>
#include <cstring>

#include <gtest/gtest.h>

namespace corvane::testkit {

inline bool RootRequired() {
  const char* v = std::getenv("CORVANE_REQUIRE_ROOT");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

}  // namespace corvane::testkit

// Use in SetUp or a test body: returns from it after skipping or failing.
#define CORVANE_SKIP_OR_FAIL(why)                                               \
  do {                                                                          \
    if (::corvane::testkit::RootRequired()) {                                   \
      GTEST_FAIL() << (why) << " (CORVANE_REQUIRE_ROOT=1: this test must run)"; \
    } else {                                                                    \
      GTEST_SKIP() << (why);                                                    \
    }                                                                           \
  } while (0)
