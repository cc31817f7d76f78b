/*
 * Exercises the cache text functions on strings alone, without touching a file. The line parsers
 * build their messages from the number parser and the quoting function, so expected errors nest
 * one text inside another. Where lines are refused, the table's size is checked afterwards, which
 * shows that a refused line left nothing behind. The last case captures chunks through the write
 * callback and compares them with the one-string form.
 */
#include "common/dns/fakedns/cache_file.h"

#include <gtest/gtest.h>

#include <vector>

namespace corvane::dns::fakedns {
namespace {

TEST(CacheFile, NumbersParseLikeDecimalIntegers) {
  EXPECT_EQ(ParseDecimal("0").value(), 0);
  EXPECT_EQ(ParseDecimal("+17").value(), 17);
  // The minimum has no positive counterpart in 64 bits, so this and 9223372036854775808 without a
  // sign accumulate to the same value and then part ways.
  EXPECT_EQ(ParseDecimal("-9223372036854775808").value(), INT64_MIN);
  EXPECT_EQ(ParseDecimal("9223372036854775807").value(), INT64_MAX);
  EXPECT_EQ(ParseDecimal("9223372036854775808").error().text(), "parsing \"9223372036854775808\": value out of range");
  EXPECT_EQ(ParseDecimal("").error().text(), "parsing \"\": invalid syntax");
  EXPECT_EQ(ParseDecimal("-").error().text(), "parsing \"-\": invalid syntax");
  EXPECT_EQ(ParseDecimal(" 1").error().text(), "parsing \" 1\": invalid syntax");
  // The cursor keeps the low 32 bits, without a range check.
  EXPECT_EQ(ParseCursorLine("4294967297").value(), 1u);
  // -1 is all one bits, and its low 32 bits read as 2^32 - 1.
  EXPECT_EQ(ParseCursorLine("-1").value(), 4294967295u);
  EXPECT_EQ(ParseCursorLine("x").error().text(), "invalid cache content: parsing \"x\": invalid syntax");
}

TEST(CacheFile, MappingLinesSplitIntoExactlyTwoParts) {
  DomainTable t;
  EXPECT_TRUE(ParseMappingLine("2887647233,example.com", t));
  EXPECT_TRUE(ParseMappingLine("2887647234,", t));  // an empty domain is kept as it is
  EXPECT_EQ(t.at(2887647233u), "example.com");
  EXPECT_EQ(t.at(2887647234u), "");
  // An empty line has no comma and is refused before its number is looked at, hence the plain
  // message without a parse error.
  EXPECT_EQ(ParseMappingLine("", t).error().text(), "invalid cache content");
  EXPECT_EQ(ParseMappingLine("1,a,b", t).error().text(), "invalid cache content");
  EXPECT_EQ(ParseMappingLine("example.com", t).error().text(), "invalid cache content");
  EXPECT_EQ(ParseMappingLine("x1,a", t).error().text(), "invalid cache content: parsing \"x1\": invalid syntax");
  EXPECT_EQ(t.size(), 2u);
}

TEST(CacheFile, LinesAreQuotedEscapedAndCutForTheLog) {
  EXPECT_EQ(QuoteForLog(""), R"("")");
  EXPECT_EQ(QuoteForLog("a.example"), R"("a.example")");
  EXPECT_EQ(QuoteForLog("tab\there \"q\" \\ \r\n"), R"("tab\there \"q\" \\ \r\n")");
  // The explicit length is needed because the text starts with a zero byte, at which a plain C
  // string would end.
  EXPECT_EQ(QuoteForLog(std::string("\x00\x7f\xff\x1b", 4)), R"("\x00\x7f\xff\x1b")");
  EXPECT_EQ(QuoteForLog(std::string(80, 'x')), "\"" + std::string(80, 'x') + "\"");
  EXPECT_EQ(QuoteForLog(std::string(81, 'x')), "\"" + std::string(80, 'x') + "\"...");
  // An escape is never cut in half.
  EXPECT_EQ(QuoteForLog(std::string(78, 'x') + "\x01"), "\"" + std::string(78, 'x') + "\"...");
  // The number parser quotes what it could not read the same way.
  EXPECT_EQ(ParseDecimal(std::string(100, '\x01')).error().text(),
            "parsing \"" + std::string(QuoteForLog(std::string(100, '\x01')), 1) + ": invalid syntax");
}

TEST(CacheFile, RestoredMappingsStayWithinTheRangeAndTheNameLength) {
  const std::uint32_t lo = 2887647232u, hi = 2887651583u;  // 172.30.0.0 - 172.30.16.255
  DomainTable t;
  EXPECT_TRUE(RestoreMappingLine("2887647232,first.example", lo, hi, t));
  // Both bounds belong to the range, and 253 characters is the longest name accepted; these two
  // lines fill the table that the refusals below must not change.
  EXPECT_TRUE(RestoreMappingLine("2887651583," + std::string(253, 'n'), lo, hi, t));
  struct Case {
    std::string line;
    std::string error;
  };
  const Case refused[] = {
      {"2887647231,below.example", "address 172.29.255.255 is outside the range 172.30.0.0 - 172.30.16.255"},
      {"2887651584,above.example", "address 172.30.17.0 is outside the range 172.30.0.0 - 172.30.16.255"},
      // Its low 32 bits fall in the range, the number does not.
      {"7182614528,wide.example", "address 7182614528 is outside the range 172.30.0.0 - 172.30.16.255"},
      {"-1,negative.example", "address -1 is outside the range 172.30.0.0 - 172.30.16.255"},
      {"2887647233," + std::string(254, 'n'), "domain of 254 characters is longer than a DNS name"},
      {"1,a,b", "invalid cache content"},
      // Saved with its carriage return, it would come back without it.
      {"2887647234,cr.example\r", "domain \"cr.example\\r\" holds a character that no name text has"},
      {"2887647235,a b.example", "domain \"a b.example\" holds a character that no name text has"},
      {"2887647236,caf\xc3\xa9.example", "domain \"caf\\xc3\\xa9.example\" holds a character that no name text has"},
  };
  for (const Case& c : refused) {
    auto r = RestoreMappingLine(c.line, lo, hi, t);
    ASSERT_FALSE(r) << c.line;
    EXPECT_EQ(r.error().text(), c.error);
  }
  EXPECT_EQ(t.size(), 2u);
}

TEST(CacheFile, WritesWholeTextInChunksOfAtMost4096Bytes) {
  DomainTable t;
  // The lines are 19 to 21 bytes long and come to 10395 bytes with the cursor line, so the text
  // needs three chunks: two of 4096 and one of 2203.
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
  // The first full buffer is the first write; its failure ends the loop, and the final write of
  // the remaining text must not be tried either.
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace corvane::dns::fakedns
