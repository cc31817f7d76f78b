#include "common/dns/fakedns/cache_file.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvane::dns::fakedns {
namespace {

TEST(CacheFile, NumbersParseLikeDecimalIntegers) {
  EXPECT_EQ(ParseDecimal("0").value(), 0);
  EXPECT_EQ(ParseDecimal("+17").value(), 17);
  EXPECT_EQ(ParseDecimal("-9223372036854775808").value(), INT64_MIN);
  EXPECT_EQ(ParseDecimal("9223372036854775807").value(), INT64_MAX);
  EXPECT_EQ(ParseDecimal("9223372036854775808").error().text(),
            "parsing \"9223372036854775808\": value out of range");
  EXPECT_EQ(ParseDecimal("").error().text(), "parsing \"\": invalid syntax");
  EXPECT_EQ(ParseDecimal("-").error().text(), "parsing \"-\": invalid syntax");
  EXPECT_EQ(ParseDecimal(" 1").error().text(), "parsing \" 1\": invalid syntax");
  // The cursor keeps the low 32 bits, without a range check.
  EXPECT_EQ(ParseCursorLine("4294967297").value(), 1u);
  EXPECT_EQ(ParseCursorLine("-1").value(), 4294967295u);
  EXPECT_EQ(ParseCursorLine("x").error().text(), "invalid cache content: parsing \"x\": invalid syntax");
}

TEST(CacheFile, MappingLinesSplitIntoExactlyTwoParts) {
  DomainTable t;
  EXPECT_TRUE(ParseMappingLine("2887647233,example.com", t));
  EXPECT_TRUE(ParseMappingLine("2887647234,", t));  // an empty domain is kept as it is
  EXPECT_EQ(t.at(2887647233u), "example.com");
  EXPECT_EQ(t.at(2887647234u), "");
  EXPECT_EQ(ParseMappingLine("", t).error().text(), "invalid cache content");
  EXPECT_EQ(ParseMappingLine("1,a,b", t).error().text(), "invalid cache content");
  EXPECT_EQ(ParseMappingLine("example.com", t).error().text(), "invalid cache content");
  EXPECT_EQ(ParseMappingLine("x1,a", t).error().text(),
            "invalid cache content: parsing \"x1\": invalid syntax");
  EXPECT_EQ(t.size(), 2u);
}

TEST(CacheFile, WritesWholeTextInChunksOfAtMost4096Bytes) {
  DomainTable t;
  for (std::uint32_t i = 0; i < 500; ++i) t[1000 + i] = "host" + std::to_string(i) + ".example";
  std::string joined;
  std::vector<std::size_t> sizes;
  ASSERT_TRUE(WriteCache(1234, t, [&](std::string_view chunk) -> Result<void> {
    sizes.push_back(chunk.size());
    joined.append(chunk);
    return Ok();
  }));
  EXPECT_EQ(joined, FormatCache(1234, t));
  EXPECT_TRUE(joined.starts_with("1234\n1000,host0.example\n1001,host1.example\n"));
  EXPECT_GT(sizes.size(), 2u);
  for (std::size_t n : sizes) EXPECT_LE(n, 4096u);

  int calls = 0;
  auto failed = WriteCache(1, t, [&](std::string_view) -> Result<void> {
    ++calls;
    return Fail("disk full");
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "disk full");
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace corvane::dns::fakedns
