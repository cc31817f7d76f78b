#include "engine/common/platform/env.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace ondrix::common::platform {
namespace {

TEST(Env, AlternativeNames) {
  EXPECT_EQ(NormalizeEnvName("ondrix.ray.buffer.size"), "ONDRIX_RAY_BUFFER_SIZE");
  EXPECT_EQ(NormalizeEnvName("  ondrix.buf.readv\t"), "ONDRIX_BUF_READV");
  EXPECT_EQ(NormalizeEnvName("Mixed.Case-1"), "MIXED_CASE-1");
}

// Each case sets the dotted and the underscored variable (or leaves them unset) and reads both
// the text and the integer form.
TEST(Env, DottedNameWinsAndIntegersFallBack) {
  struct Case {
    const char* dotted;  // nullptr: unset
    const char* alt;
    std::string text;
    int32_t integer;
  };
  const Case cases[] = {
      {nullptr, nullptr, "dflt", -7},
      {"5", "9", "5", 5},
      {nullptr, "9", "9", 9},
      {"", "9", "", -7},  // set to empty still wins
      {"abc", nullptr, "abc", -7},
      {"12x", nullptr, "12x", -7},
      {"-3", nullptr, "-3", -3},
      {"+4", nullptr, "+4", 4},
      {"2147483647", nullptr, "2147483647", 2147483647},
      {"2147483648", nullptr, "2147483648", -7},  // beyond 32 bits
      {" 5", nullptr, " 5", -7},
  };
  const char* kDotted = "ondrix.test.env.flag";
  const char* kAlt = "ONDRIX_TEST_ENV_FLAG";
  for (const auto& c : cases) {
    ::unsetenv(kDotted);
    ::unsetenv(kAlt);
    if (c.dotted) ::setenv(kDotted, c.dotted, 1);
    if (c.alt) ::setenv(kAlt, c.alt, 1);
    EnvFlag f = NewEnvFlag(kDotted);
    EXPECT_EQ(f.AltName, kAlt);
    EXPECT_EQ(f.GetValue("dflt"), c.text) << (c.dotted ? c.dotted : "-");
    EXPECT_EQ(f.GetValueAsInt(-7), c.integer) << (c.dotted ? c.dotted : "-");
  }
  ::unsetenv(kDotted);
  ::unsetenv(kAlt);
}

}  // namespace
}  // namespace ondrix::common::platform
