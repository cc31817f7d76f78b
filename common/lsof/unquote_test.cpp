/*
 * Runs UnquoteBody over two tables: bodies with their expected bytes, and bodies that must fail
 * with "invalid syntax".
 */
#include "common/lsof/unquote.h"

#include <gtest/gtest.h>

namespace corvane::lsof {
namespace {

TEST(UnquoteBody, DecodesEscapes) {
  struct Case {
    std::string_view body;
    std::string want;
  };
  // The compiler consumes one level of backslashes, so "\\x20" reaches the decoder as \x20. The
  // \x00 case gives its length explicitly, as a plain literal would end at the NUL.
  const Case cases[] = {
      {"python3", "python3"},
      {"my\\x20app", "my app"},
      {"tab\\there", "tab\there"},
      {"a\\\\b", "a\\b"},
      {"q\\\"uote", "q\"uote"},
      {"\\101\\102", "AB"},
      {"\\xff\\x00", std::string("\xff\0", 2)},
      {"\\u00e9t\\u00e9", "\xc3\xa9t\xc3\xa9"},
      {"\\U0001F600", "\xf0\x9f\x98\x80"},
      {"", ""},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const Case& c : cases) {
    auto got = UnquoteBody(c.body);
    ASSERT_TRUE(got) << c.body << ": " << got.error().text();
    EXPECT_EQ(*got, c.want) << c.body;
  }
}

TEST(UnquoteBody, RejectsWhatALiteralCannotHold) {
  for (std::string_view body : {"bare\"quote", "trailing\\", "\\q", "\\x2", "\\xZZ", "\\777", "\\08", "\\uD800",
                                "\\U00110000", "line\nfeed", "\\'"}) {
    auto got = UnquoteBody(body);
    ASSERT_FALSE(got) << body;
    EXPECT_EQ(got.error().text(), "invalid syntax") << body;
  }
}

}  // namespace
}  // namespace corvane::lsof
