/*
 * Checks the matchers one at a time, then the domain trie, the combined group and the hash table
 * beneath them. Must builds matchers through New, so the group tests run on the same objects as
 * the single-pattern ones. The groups are filled first and queried afterwards, and expected ids
 * follow from the order of the Add calls.
 */
#include "engine/common/strmatcher/strmatcher.h"

#include <gtest/gtest.h>

#include <string>

namespace ondrix::common::strmatcher {
namespace {

// Meant for patterns that compile; the matcher is moved out of the result, so the caller owns it.
std::unique_ptr<Matcher> Must(Type t, std::string p) {
  auto m = New(t, std::move(p));
  EXPECT_TRUE(m.has_value());
  return std::move(m).value();
}

struct MatchCase {
  Type type;
  const char* pattern;
  const char* text;
  bool match;
};

TEST(StrMatcher, SingleMatchers) {
  const MatchCase cases[] = {
      {Type::Domain, "example.com", "example.com", true},
      {Type::Domain, "example.com", "a.b.example.com", true},
      {Type::Domain, "example.com", "aexample.com", false},
      {Type::Domain, "example.com", "Example.com", false},
      {Type::Domain, "example.com", "example.com.cn", false},
      {Type::Substr, "ample", "example.com", true},
      {Type::Substr, "ample", "exampl.com", false},
      {Type::Full, "example.com", "example.com", true},
      {Type::Full, "example.com", "www.example.com", false},
      {Type::Regex, "^ex.*\\.com$", "example.com", true},
      {Type::Regex, "am", "example.com", true},  // searched anywhere, not anchored
      {Type::Regex, "^am", "example.com", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Must(c.type, c.pattern)->Match(c.text), c.match) << c.pattern << " / " << c.text;
  }
}

TEST(StrMatcher, BadRegexAndTypeFail) {
  auto bad = New(Type::Regex, "a(b");
  ASSERT_FALSE(bad.has_value());
  // Looks for a fragment of RE2's own message, which shows that New passes the compiler's text on.
  EXPECT_NE(bad.error().text().find("missing )"), std::string::npos) << bad.error().text();
  // Type has a fixed underlying int, so 7 is a valid value that matches no case and reaches the
  // final failure.
  EXPECT_FALSE(New(static_cast<Type>(7), "x").has_value());
}

TEST(DomainMatcherGroup, ShorterPatternCoversLonger) {
  DomainMatcherGroup g;
  g.Add("com", 1);
  // The walk reaches the "com" node, finds id 1 there and returns before looking at "example".
  g.Add("example.com", 2);  // already covered: not stored
  EXPECT_EQ(g.Match("example.com"), 1u);
  EXPECT_EQ(g.Match("a.example.com"), 1u);
  EXPECT_EQ(g.Match("com"), 1u);
  EXPECT_EQ(g.Match("net"), 0u);

  DomainMatcherGroup later;
  later.Add("a.example.com", 1);
  // The "example" node already exists with a child "a"; it now gets id 2 and loses its
  // has_children flag, so later walks stop there.
  later.Add("example.com", 2);  // drops the longer one below it
  EXPECT_EQ(later.Match("a.example.com"), 2u);
  EXPECT_EQ(later.Match("x.a.example.com"), 2u);
  EXPECT_EQ(later.Match("b.example.com"), 2u);
}

// "com" ends on an inner node whose value is 0. "example.com." starts with an empty last label
// that has no child of the root, whereas ".example.com" reaches the pattern's node before its
// empty first label is looked at.
TEST(DomainMatcherGroup, IntermediateNodesAndEdgeTexts) {
  DomainMatcherGroup g;
  EXPECT_EQ(g.Match("example.com"), 0u);  // empty trie
  g.Add("example.com", 1);
  g.Add("google.com", 2);
  const std::pair<const char*, uint32_t> cases[] = {
      {"", 0},
      {"com", 0},
      {"example.com", 1},
      {"www.google.com", 2},
      {"aexample.com", 0},
      {"example.net", 0},
      {"example.com.", 0},
      {".example.com", 1},
  };
  for (const auto& [text, id] : cases) EXPECT_EQ(g.Match(text), id) << text;
}

// Build is not called here, so the list is scanned in order: "goo.gl" fits both "goo" and "oo" and
// gets the lower id.
TEST(MatcherGroup, OrderOfTablesAndIds) {
  MatcherGroup g;
  EXPECT_EQ(g.Add(Must(Type::Substr, "goo")), 1u);
  EXPECT_EQ(g.Add(Must(Type::Domain, "google.com")), 2u);
  EXPECT_EQ(g.Add(Must(Type::Full, "www.google.com")), 3u);
  EXPECT_EQ(g.Add(Must(Type::Regex, "oo")), 4u);
  EXPECT_EQ(g.Add(Must(Type::Full, "www.google.com")), 5u);  // replaces id 3
  EXPECT_EQ(g.Match("www.google.com"), 5u);                  // exact first
  EXPECT_EQ(g.Match("mail.google.com"), 2u);                 // then the trie
  EXPECT_EQ(g.Match("goo.gl"), 1u);                          // then the list, in order
  EXPECT_EQ(g.Match("foo.bar"), 4u);
  EXPECT_EQ(g.Match("bar.baz"), 0u);
  // Size counts the ids handed out, so the replaced pattern still counts.
  EXPECT_EQ(g.Size(), 5u);
}

// The single-pass search over the substring patterns answers exactly as the ordered scan.
TEST(MatcherGroup, BuiltSearchAgreesWithOrderedScan) {
  const char* patterns[] = {"goo", "oogl", "e.c", "le", "x", "", "google.com", "ogle", "o"};
  const char* texts[] = {"google.com", "www.googl.net", "xyz", "le", "", "abc", "oo", "e.c.e.c"};
  // The last round, with skip equal to the pattern count, leaves nothing out. The empty pattern
  // matches every text, so only the round that skips it lets "abc" reach the answer 0.
  for (size_t skip = 0; skip <= std::size(patterns); ++skip) {
    MatcherGroup scan, built;
    for (size_t i = 0; i < std::size(patterns); ++i) {
      if (i == skip) continue;  // every subset that leaves one out, the empty pattern included
      // Indices 3 and 7 become regexes, so their ids fall between those of substring patterns and
      // the built search has to compare both kinds.
      const Type t = i % 4 == 3 ? Type::Regex : Type::Substr;
      scan.Add(Must(t, patterns[i]));
      built.Add(Must(t, patterns[i]));
    }
    built.Build();
    for (const char* text : texts) EXPECT_EQ(built.Match(text), scan.Match(text)) << skip << " " << text;
  }
}

TEST(LabelTable, GrowsAndKeepsEveryKey) {
  LabelTable t;
  // 5000 keys take the table from 16 slots to 8192, so early entries are carried through nine
  // doublings.
  for (uint32_t i = 1; i <= 5000; ++i) t.Put(i % 7, "k" + std::to_string(i), i);
  for (uint32_t i = 1; i <= 5000; ++i) ASSERT_EQ(t.Find(i % 7, "k" + std::to_string(i)), i);
  // "k2" was stored under tag 2, so the same text under tag 1 is a different key.
  EXPECT_EQ(t.Find(1, "k2"), 0u);
  EXPECT_EQ(t.Find(0, ""), 0u);
  // An empty text is an ordinary key, told apart from an empty slot by its non-zero value.
  t.Put(3, "", 9);
  EXPECT_EQ(t.Find(3, ""), 9u);
  EXPECT_EQ(t.Size(), 5001u);
}

}  // namespace
}  // namespace ondrix::common::strmatcher
