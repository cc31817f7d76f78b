#include "engine/app/router/wildcard.h"

namespace ondrix::app::router {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Length of the valid UTF-8 sequence at s[i] and its code point, or 0 when it is not valid
// (overlong forms, surrogates and values above U+10FFFF included).
size_t DecodeOne(std::string_view s, size_t i, char32_t& out) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    out = b0;
    return 1;
  }
  size_t len;
  char32_t cp, min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  out = cp;
  return len;
}

}  // namespace

std::vector<char32_t> StringToRuneSlice(std::string_view s) {
  std::vector<char32_t> out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    const size_t n = DecodeOne(s, i, cp);
    out.push_back(n == 0 ? kReplacement : cp);
    i += n == 0 ? 1 : n;
  }
  return out;
}

bool WildcardPatternMatch(std::string_view text_bytes, std::string_view pattern_bytes) {
  const std::vector<char32_t> text = StringToRuneSlice(text_bytes);
  const std::vector<char32_t> pattern = StringToRuneSlice(pattern_bytes);
  const size_t n = text.size(), m = pattern.size();
  if (m == 0) return n == 0;
  // The (n+1) x (m+1) table of the classic dynamic programme, kept as two rows: row i depends
  // only on row i-1, so memory stays linear in the pattern even for long names.
  std::vector<char> prev(m + 1, 0), cur(m + 1, 0);
  prev[0] = 1;
  for (size_t j = 1; j <= m; ++j) prev[j] = pattern[j - 1] == U'*' ? prev[j - 1] : 0;
  for (size_t i = 1; i <= n; ++i) {
    cur[0] = 0;
    for (size_t j = 1; j <= m; ++j) {
      const char32_t p = pattern[j - 1];
      if (p == U'*') {
        cur[j] = cur[j - 1] || prev[j];
      } else if (p == U'?' || p == text[i - 1]) {
        cur[j] = prev[j - 1];
      } else {
        cur[j] = 0;
      }
    }
    std::swap(prev, cur);
  }
  return prev[m] != 0;
}

}  // namespace ondrix::app::router
