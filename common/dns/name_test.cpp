/*
 * Checks the text form, the length limits, comparison and wire reading of names. Text cases go
 * through FromText, are compared as hex with the expected wire form, then printed and parsed
 * again. Reading cases put hex after a 12-byte blank header with AfterHeader, so the first name
 * starts at offset 12 and pointers in the hex count from the start of that header. Refusals are
 * matched by their exact error text, so rewording an error in the code breaks these tests.
 */
#include "common/dns/name.h"

#include <gtest/gtest.h>

#include <string>

#include "common/dns/test_messages.h"

namespace corvane::dns {
namespace {

using testing::Bytes;
using testing::Hex;
using testing::ToHex;

Bytes WireOf(const Name& n) { return Bytes(n.wire().begin(), n.wire().end()); }

TEST(Name, TextRoundTripsKeepCaseAndEscapeUnsafeBytes) {
  struct Case {
    std::string text;
    std::string wire_hex;
    std::string printed;
  };
  // Backslashes are doubled for C++, so "x\\044y" is the text x\044y, where decimal 44 is the byte
  // 2c. The printed form may differ from the input: a missing final dot is added, and \q becomes
  // plain q because it needs no escape.
  const Case cases[] = {
      {"", "00", "."},
      {".", "00", "."},
      {"Example.COM", "074578616d706c6503434f4d00", "Example.COM."},
      {"example.com.", "076578616d706c6503636f6d00", "example.com."},
      {"a\\.b.c",
       "03612e620163"
       "00",
       "a\\.b.c."},
      {"back\\\\slash",
       "0a6261636b5c736c617368"
       "00",
       "back\\\\slash."},
      {"x\\044y",
       "03782c79"
       "00",
       "x\\044y."},  // a comma never appears raw
      {"a\\010b\\032c",
       "05610a622063"
       "00",
       "a\\010b\\032c."},
      {"\\255",
       "01ff"
       "00",
       "\\255."},
      {"\\q",
       "0171"
       "00",
       "q."},
  };
  for (const Case& c : cases) {
    auto name = Name::FromText(c.text);
    ASSERT_TRUE(name) << c.text << ": " << name.error().text();
    EXPECT_EQ(ToHex(WireOf(*name)), c.wire_hex) << c.text;
    EXPECT_EQ(name->ToString(), c.printed) << c.text;
    // The printed form parses back to the same name.
    EXPECT_EQ(Name::FromText(c.printed).value(), *name) << c.text;
  }
  EXPECT_EQ(Name::FromText("mail.example.org").value().Domain(), "mail.example.org");
  EXPECT_EQ(Name().Domain(), "");
  EXPECT_EQ(Name::FromText("a.b.c").value().label_count(), 3u);
}

TEST(Name, LengthRulesOfRfc1035) {
  const std::string label63(63, 'a');
  const std::string label64(64, 'a');
  // Four labels of 63 with dots make 255 text characters: 257 wire bytes, too long.
  const std::string name253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  // Three labels of 63 and one of 61 with three dots make 253 characters. On the wire that is 3 *
  // 64 + 62 + 1 = 255 bytes, exactly the limit.
  ASSERT_EQ(name253.size(), 253u);
  EXPECT_TRUE(IsDomainName(name253));
  EXPECT_TRUE(IsDomainName(name253 + "."));
  EXPECT_EQ(Name::FromText(name253).value().wire_length(), 255u);
  // The extra character makes the last label 62 bytes, still a legal label, but the whole name 256
  // bytes. This separates the name limit from the label limit.
  EXPECT_FALSE(IsDomainName(name253 + "c"));
  EXPECT_TRUE(IsDomainName(label63 + ".com"));
  EXPECT_FALSE(IsDomainName(label64 + ".com"));
  EXPECT_FALSE(IsDomainName(""));
  EXPECT_FALSE(IsDomainName("."));
  EXPECT_TRUE(IsDomainName("com"));

  // The escape cases are a lone backslash at the end, too few digits, a value above 255 and a
  // letter among the digits.
  const std::pair<std::string, std::string> refused[] = {
      {"a..b", "empty label in domain name"},     {".a", "empty label in domain name"},
      {label64, "label too long in domain name"}, {name253 + "c", "domain name too long"},
      {"a\\", "bad escape in domain name"},       {"a\\25", "bad escape in domain name"},
      {"a\\256", "bad escape in domain name"},    {"a\\2x5", "bad escape in domain name"},
  };
  for (const auto& [text, error] : refused) {
    auto name = Name::FromText(text);
    ASSERT_FALSE(name) << text;
    EXPECT_EQ(name.error().text(), error) << text;
  }
}

// Both names have the same length, so the result depends on the letters alone. The last check
// keeps case folding from accepting a different name of equal length.
TEST(Name, ComparisonIsExactOrCaseFolded) {
  Name lower = Name::FromText("example.com").value();
  Name upper = Name::FromText("EXAMPLE.com").value();
  EXPECT_FALSE(lower == upper);
  EXPECT_TRUE(lower.EqualsIgnoreCase(upper));
  EXPECT_FALSE(lower.EqualsIgnoreCase(Name::FromText("example.org").value()));
}

// A 12-byte header of zeros followed by the given bytes.
Bytes AfterHeader(std::string_view hex) {
  // As long as a DNS header, because ReadName refuses pointers to offsets below 12.
  Bytes b(12, std::byte{0});
  Bytes tail = Hex(hex);
  b.insert(b.end(), tail.begin(), tail.end());
  return b;
}

TEST(Name, ReadFollowsBackwardPointersAndResumesAfterTheFirst) {
  // offset 12: example.com. ; offset 25: www + pointer to 12 ; offset 31: pointer to 25
  Bytes msg = AfterHeader("076578616d706c6503636f6d00 03777777c00c c019 ff");
  // The offset carries over from one read to the next. The third name is a lone pointer to 25,
  // which leads on to 12, yet reading resumes at 33, just after that first pointer. The ff behind
  // it is never read.
  std::size_t at = 12;
  EXPECT_EQ(ReadName(msg, at).value().ToString(), "example.com.");
  EXPECT_EQ(at, 25u);
  EXPECT_EQ(ReadName(msg, at).value().ToString(), "www.example.com.");
  EXPECT_EQ(at, 31u);
  EXPECT_EQ(ReadName(msg, at).value().ToString(), "www.example.com.");
  EXPECT_EQ(at, 33u);
}

TEST(Name, ReadRefusesMalformedNames) {
  // A pointer has to lead below its own position. Forward and self-pointing cases therefore give
  // the loop error, even when the target lies at or beyond the end of the message, as with c010
  // (16) in a message of 16 bytes.
  const std::pair<std::string, std::string> cases[] = {
      {"", "truncated domain name"},
      {"03 6162", "truncated domain name"},       // label runs past the end
      {"03616263", "truncated domain name"},      // no terminating root
      {"c0", "truncated domain name"},            // half a pointer
      {"c00c", "compression pointer loop"},       // points at itself
      {"00 c00e", "compression pointer loop"},    // second name: pointer to its own spot
      {"0161 c00c", "compression pointer loop"},  // a, then back to a: endless
      {"c00b", "compression pointer into the header"},
      {"c010 00 00", "compression pointer loop"},  // forward pointer
      {"4161", "reserved label type"},
      {"8161", "reserved label type"},
  };
  for (const auto& [hex, error] : cases) {
    Bytes msg = AfterHeader(hex);
    // This case starts at 13, after the root name at 12. The pointer there has target 14, which is
    // not below 13.
    std::size_t at = (hex.rfind("00 c00e", 0) == 0) ? 13 : 12;
    auto name = ReadName(msg, at);
    ASSERT_FALSE(name) << hex;
    EXPECT_EQ(name.error().text(), error) << hex;
  }
}

TEST(Name, ReadRefusesNamesGrownPastTheLimitThroughPointers) {
  // Four 63-byte labels, each name pointing at the one before it: 257 bytes expanded.
  const std::string label = "3f" + ToHex(Bytes(63, std::byte{'a'}));
  // Each label takes 64 bytes, so the names start at 12, 77 (0x4d), 143 (0x8f) and 209, each
  // pointing to the start of the one before.
  Bytes msg = AfterHeader(label + "00" + label + "c00c" + label + "c04d" + label + "c08f");
  std::size_t at = 143;
  // The third name expands to three labels and the root: 3 * 64 + 1 = 193 bytes.
  EXPECT_EQ(ReadName(msg, at).value().wire_length(), 193u);
  at = 209;
  // Each label is legal and the pointers lead backwards, so only the running total can stop this
  // name. It is refused at the fourth label, the one stored at 12.
  auto name = ReadName(msg, at);
  ASSERT_FALSE(name);
  EXPECT_EQ(name.error().text(), "domain name too long");
}

}  // namespace
}  // namespace corvane::dns
