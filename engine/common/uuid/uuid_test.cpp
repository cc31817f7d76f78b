/*
 * Checks ParseString against accepted spellings of one UUID and against refused texts with their
 * exact error messages.
 */
#include "engine/common/uuid/uuid.h"

#include <gtest/gtest.h>

namespace ondrix::common::uuid {
namespace {

TEST(UUID, ParsesLenientFormsAndPrintsCanonical) {
  const std::string canonical = "b831381d-6324-4d53-ad4f-8cda48b30811";
  // Canonical form, upper case without hyphens, and some hyphens left out with text after the last
  // group.
  for (std::string_view text : {"b831381d-6324-4d53-ad4f-8cda48b30811", "B831381D63244D53AD4F8CDA48B30811",
                                "b831381d6324-4d53ad4f-8cda48b30811trailing"}) {
    auto u = ParseString(text);
    ASSERT_TRUE(u) << text << ": " << u.error().text();
    EXPECT_EQ(u->String(), canonical);
  }
}

TEST(UUID, RefusesShortAndNonHexText) {
  // The first two texts have 32 and 34 characters, so they pass the initial length check and fail
  // in the last group; only the empty one is refused by that check.
  struct Case {
    std::string_view text;
    std::string_view error;
  } cases[] = {
      {"b831381d-6324-4d53-ad4f-8cda48b3", "invalid UUID: b831381d-6324-4d53-ad4f-8cda48b3"},
      {"b831381d-6324-4d53-ad4f-8cda48b308", "invalid UUID: b831381d-6324-4d53-ad4f-8cda48b308"},
      {"g831381d-6324-4d53-ad4f-8cda48b30811", "invalid hexadecimal character: 'g'"},
      {"", "invalid UUID: "},
  };
  for (const Case& c : cases) {
    auto u = ParseString(c.text);
    ASSERT_FALSE(u) << c.text;
    EXPECT_EQ(u.error().text(), c.error);
  }
}

}  // namespace
}  // namespace ondrix::common::uuid
