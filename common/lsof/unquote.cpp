/*
 * Turns the inside of a double-quoted literal into the bytes it stands for, in one pass from left
 * to right. UnquoteBody copies plain bytes and decodes each escape where it meets it, using
 * hex_digit for the hex forms and append_utf8 for code points. Any failure drops the partly built
 * string, so a caller gets the whole text or an error.
 */
#include "common/lsof/unquote.h"

#include <cstdint>
#include <optional>

namespace corvane::lsof {
namespace {

std::optional<int> hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return std::nullopt;
}

// Expects a code point already checked by the caller. U+00E9 takes the two-byte branch: 0xE9 >> 6
// is 3, giving 0xC3, and the low six bits give 0xA9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

Unexpected<Error> syntax_error() { return Fail("invalid syntax"); }

}  // namespace

Result<std::string> UnquoteBody(std::string_view body) {
  std::string out;
  // Enough for any result, since every escape is longer than the bytes it decodes to.
  out.reserve(body.size());
  std::size_t i = 0;
  while (i < body.size()) {
    char c = body[i];
    if (c == '"' || c == '\n') return syntax_error();
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    if (i + 1 >= body.size()) return syntax_error();
    char e = body[i + 1];
    // From here `i` is just past the escape letter, at the first digit if the escape has any.
    i += 2;
    switch (e) {
      case 'a': out.push_back('\a'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'v': out.push_back('\v'); break;
      case '\\': out.push_back('\\'); break;
      case '"': out.push_back('"'); break;
      case 'x':
      case 'u':
      case 'U': {
        std::size_t n = e == 'x' ? 2 : e == 'u' ? 4 : 8;
        if (i + n > body.size()) return syntax_error();
        // Eight hex digits fill 32 bits exactly, so `v` cannot overflow.
        std::uint32_t v = 0;
        for (std::size_t k = 0; k < n; ++k) {
          auto d = hex_digit(body[i + k]);
          if (!d) return syntax_error();
          v = v * 16 + static_cast<std::uint32_t>(*d);
        }
        i += n;
        if (e == 'x') {
          // \x gives one raw byte, not a code point: \xff becomes the single byte 0xFF, which is
          // not valid UTF-8 by itself.
          out.push_back(static_cast<char>(v));
        } else {
          if (v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return syntax_error();
          append_utf8(out, v);
        }
        break;
      }
      case '0':
      case '1':
      case '2':
      case '3':
      case '4':
      case '5':
      case '6':
      case '7': {
        // The first octal digit is already in `e`, so exactly two more must follow.
        if (i + 2 > body.size()) return syntax_error();
        std::uint32_t v = static_cast<std::uint32_t>(e - '0');
        for (std::size_t k = 0; k < 2; ++k) {
          char d = body[i + k];
          if (d < '0' || d > '7') return syntax_error();
          v = v * 8 + static_cast<std::uint32_t>(d - '0');
        }
        i += 2;
        // Three octal digits reach 511 (\777), more than a byte holds.
        if (v > 255) return syntax_error();
        out.push_back(static_cast<char>(v));
        break;
      }
      default: return syntax_error();
    }
  }
  return out;
}

}  // namespace corvane::lsof
