/*
 * Pins down the behaviour of the comment filter and of the JSON reader behind it, each tested on
 * its own. The filter tests compare whole outputs; the Parse tests look at the tree, at its
 * serialized form and at the offsets reported for errors and values. Several cases fix edge
 * behaviour on purpose, so a change that breaks one alters which configuration documents are
 * accepted or how they are read.
 */
#include <gtest/gtest.h>

#include "engine/infra/conf/json/comment_filter.h"
#include "engine/infra/conf/json/value.h"

namespace ondrix::infra::conf::json {
namespace {

// `name` is printed when a case fails, to identify the row.
struct FilterCase {
  const char* name;
  std::string_view in;
  std::string_view out;
};

TEST(CommentFilter, Table) {
  const FilterCase cases[] = {
      {"plain", R"({"a": 1})", R"({"a": 1})"},
      {"hash line", "{\"a\": 1} # note\n", "{\"a\": 1} \n"},
      {"slash line", "1 // note\n2", "1 \n2"},
      {"block on one line", "1 /* x */ 2", "1  2"},
      {"block keeps newlines", "1 /* a\nb\r\nc */2", "1 \n\n2"},
      {"star run closes", "1 /** x **/2", "1 2"},
      {"star then newline stays in star", "/* *\n/ x", "\n x"},
      {"markers in double quotes", R"("a#b//c/*d*/")", R"("a#b//c/*d*/")"},
      {"markers in single quotes", R"('a#b//c')", R"('a#b//c')"},
      {"escaped quote in string", R"("a\"#b" # c)", R"("a\"#b" )"},
      {"escaped quote in single", R"('a\'#b' # c)", R"('a\'#b' )"},
      // An escaped quote outside a string opens no string.
      {"escape outside string", R"(\"#x")", R"(\")"},
      {"lone slash", "1 / 2", "1 / 2"},
      // The byte after a lone slash is passed on as content, even a quote.
      {"slash before quote", "/\"#\"", "/\""},
      {"final slash dropped", "1/", "1"},
      {"final backslash dropped", "1\\", "1"},
      {"unterminated block", "1 /* a\nb", "1 \n"},
      {"unterminated string", "\"a # b", "\"a # b"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FilterComments(c.in), c.out) << c.name;
  }
}

// Five line breaks, ending line comments of both styles, inside a block comment and in plain
// content. Losing one would shift the line numbers in later error messages.
TEST(CommentFilter, KeepsEveryLineBreak) {
  std::string doc = "{ // one\n /* two\n three\n */ \"k\": # four\n 1 }\n";
  std::string out = FilterComments(doc);
  EXPECT_EQ(std::count(doc.begin(), doc.end(), '\n'), std::count(out.begin(), out.end(), '\n'));
}

// The reader neither merges repeats nor folds case: "port" appears twice and "Port" stays
// separate, giving four members. Choosing among repeats is left to the code that uses the tree.
TEST(Parse, KeepsMembersInOrderWithRepeats) {
  auto v = Parse(R"({"port": 1, "Port": 2, "port": null, "x": [1, "a", true]})", nullptr);
  ASSERT_TRUE(v) << v.error().text();
  ASSERT_TRUE(v->is_object());
  ASSERT_EQ(v->members().size(), 4u);
  EXPECT_EQ(v->members()[0].first, "port");
  EXPECT_EQ(v->members()[1].second.text(), "2");
  EXPECT_TRUE(v->members()[2].second.is_null());
  const Value& x = v->members()[3].second;
  ASSERT_EQ(x.items().size(), 3u);
  EXPECT_TRUE(x.items()[2].boolean());
  EXPECT_EQ(x.items()[1].text(), "a");
}

// The last number is 2^64, one more than an unsigned 64-bit integer holds. It survives, as do the
// trailing zero of 1.50 and the sign of -0, because the text is kept instead of a converted value.
TEST(Parse, NumbersKeepTheirLiteral) {
  auto v = Parse(R"([1.50, -0, 1e3, 18446744073709551616])", nullptr);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Serialize(), "[1.50,-0,1e3,18446744073709551616]");
}

// Text after the first complete value is never looked at. A bare 42 covers the other end: no
// closing byte marks where it stops, so it is complete only once the input ends.
TEST(Parse, ReadsOnlyTheFirstValue) {
  auto v = Parse("{\"a\": \"b\"} trailing garbage {", nullptr);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Serialize(), R"({"a":"b"})");
  auto n = Parse("42", nullptr);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->text(), "42");
}

TEST(Parse, SyntaxErrorOffset) {
  std::string text = "{\n  \"a\": 1,\n  \"b\": ]\n}";
  SyntaxError err;
  auto v = Parse(text, &err);
  ASSERT_FALSE(v);
  // The offset names the offending byte itself.
  EXPECT_EQ(text[err.offset], ']');
  Position p = PositionOf(text, err.offset);
  EXPECT_EQ(p.line, 3u);
  // Columns count from 0: two spaces, "b", a colon and a space take 0 to 6, which puts the bracket
  // at 7. Lines count from 1.
  EXPECT_EQ(p.column, 7u);
}

TEST(Parse, TruncatedDocumentFailsAtTheEnd) {
  SyntaxError err;
  EXPECT_FALSE(Parse("{\"a\": [1, 2", &err));
  // The text is 11 bytes long, so the error lies one past its last byte. Empty and blank documents
  // are errors as well, not null values.
  EXPECT_EQ(err.offset, 11u);
  EXPECT_FALSE(Parse("", &err));
  EXPECT_FALSE(Parse("   ", &err));
}

// Only lines are compared: a container's offset is its opening byte, whereas a string's is where
// it ends.
TEST(Parse, ValueOffsets) {
  std::string text = "{\n\"a\": {\n\"b\": \"xyz\"}}";
  auto v = Parse(text, nullptr);
  ASSERT_TRUE(v);
  const Value& a = v->members()[0].second;
  EXPECT_EQ(PositionOf(text, a.offset()).line, 2u);
  const Value& b = a.members()[0].second;
  EXPECT_EQ(PositionOf(text, b.offset()).line, 3u);
}

TEST(Parse, StringEscapesAndSerialize) {
  auto v = Parse(R"({"k\"": "a\u0041\n"})", nullptr);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->members()[0].first, "k\"");
  EXPECT_EQ(v->members()[0].second.text(), "aA\n");
  EXPECT_EQ(v->Serialize(), R"({"k\"":"aA\n"})");
}

// One replacement per bad byte, not per bad sequence: the three bytes of the surrogate give three.
// The literal "a\xFF" is split from "b" because a hex escape would otherwise swallow the b as
// another digit.
TEST(Parse, InvalidUTF8BecomesReplacementCharacters) {
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"a\xFF"
       "b",
       "a\xEF\xBF\xBD"
       "b"},
      {"\xC0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong NUL
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"\xF4\x90\x80\x80", std::string("\xEF\xBF\xBD", 3) + "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
      {"\xE2\x82", "\xEF\xBF\xBD\xEF\xBF\xBD"},  // cut short
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(ValidUTF8(in), out) << in;
  // Keys take the same path as string values, so both are repaired.
  auto v = Parse("{\"k\xFF\": \"v\xFE\"}", nullptr);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->members()[0].first, "k\xEF\xBF\xBD");
  EXPECT_EQ(v->members()[0].second.text(), "v\xEF\xBF\xBD");
}

}  // namespace
}  // namespace ondrix::infra::conf::json
