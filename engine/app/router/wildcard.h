// Wildcard patterns over application names: '*' is any run of code points (also none), '?'
// exactly one, every other code point itself. The whole name must match, case-sensitively.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace ondrix::app::router {

// UTF-8 to code points; each byte that does not start a valid sequence becomes U+FFFD.
std::vector<char32_t> StringToRuneSlice(std::string_view s);

bool WildcardPatternMatch(std::string_view text, std::string_view pattern);

}  // namespace ondrix::app::router
