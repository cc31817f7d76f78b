// Quoting of user-given text inside error lines and the usage listing, so that blanks, quotes and
// control characters in a value stay visible: "a \"b\"", "tab\there".
#pragma once

#include <string>
#include <string_view>

namespace corvane::flag {

std::string Quote(std::string_view text);

}  // namespace corvane::flag
