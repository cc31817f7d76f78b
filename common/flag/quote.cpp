/*
 * Wraps text in double quotes and escapes quotes, backslashes and control characters, so that a
 * value printed in a message stays on one line.
 */
#include "common/flag/quote.h"

#include <fmt/format.h>

namespace corvane::flag {

std::string Quote(std::string_view text) {
  std::string out = "\"";
  // Reading bytes as unsigned keeps those from 0x80 up out of the control range, so UTF-8 text
  // passes through unchanged.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace corvane::flag
