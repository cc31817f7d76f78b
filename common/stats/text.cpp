/*
 * Builds text by appending to the caller's string. The two escapers scan their input once, copy
 * each unchanged stretch in one piece and then write the replacement for the special character
 * that ended it. Durations are delegated to flag::FormatDuration. Nothing is kept between calls,
 * but the time writer depends on the process's time zone setting.
 */
#include "common/stats/text.h"

#include <ctime>

#include <fmt/format.h>

#include "common/flag/duration.h"

namespace corvane::stats {
namespace {

constexpr std::uint64_t kPow10[] = {1, 10, 100, 1000, 10000, 100000, 1000000, 10000000, 100000000, 1000000000};

void Append2(std::string& out, int v) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

// Length of a valid UTF-8 sequence at s[i], or 0.
std::size_t ValidUTF8Length(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  // The bounds test comes before the read, so a sequence cut off by the end of s fails here. The
  // b(1) range checks below run only after cont(1) has passed.
  auto cont = [&](std::size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned char c = b(0);
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  // ASCII ends up here too, so 0 means invalid only for bytes from 0x80 up, which is all
  // AppendJSONString asks about.
  return 0;
}

}  // namespace

void AppendDuration(std::string& out, std::chrono::nanoseconds d) { out += flag::FormatDuration(d); }

std::string DurationText(std::chrono::nanoseconds d) { return flag::FormatDuration(d); }

std::chrono::nanoseconds Round(std::chrono::nanoseconds d, std::chrono::nanoseconds m) {
  if (m.count() <= 0) return d;
  auto r = d % m;
  // The remainder has the sign of d, so it is made positive first. For -1500ms and 1s, r becomes
  // 500ms, twice that is not below m, and d - m + r gives -2s.
  if (d.count() < 0) {
    r = -r;
    return r + r < m ? d + r : d - m + r;
  }
  return r + r < m ? d - r : d + m - r;
}

void AppendGrouped(std::string& out, std::int64_t v) {
  // Negating in unsigned arithmetic keeps INT64_MIN defined, since its magnitude does not fit in
  // int64_t.
  std::uint64_t u = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  if (v < 0) out += '-';
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u > 0);
  // Digits were stored lowest first, so i is also the number still to come. For 1234567 a comma
  // follows index 6 and index 3.
  for (int i = n - 1; i >= 0; --i) {
    out += digits[i];
    if (i > 0 && i % 3 == 0) out += ',';
  }
}

void AppendRFC3339(std::string& out, Time t) {
  std::int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1000000000, frac = ns % 1000000000;
  // Division truncates toward zero, so a time before the epoch has to borrow a second: -1 ns
  // becomes second -1 plus 999999999 ns.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  localtime_r(&tt, &tm);
  fmt::format_to(std::back_inserter(out), "{:04}-", tm.tm_year + 1900);
  Append2(out, tm.tm_mon + 1);
  out += '-';
  Append2(out, tm.tm_mday);
  out += 'T';
  Append2(out, tm.tm_hour);
  out += ':';
  Append2(out, tm.tm_min);
  out += ':';
  Append2(out, tm.tm_sec);
  if (frac != 0) {
    int prec = 9;
    // This ends because frac is not zero. 120000000 shrinks to 12 with prec 2, while a frac of 1
    // keeps prec 9 and so gets its eight leading zeros below.
    while (frac % 10 == 0) {
      frac /= 10;
      --prec;
    }
    out += '.';
    for (int i = prec - 1; i >= 0; --i)
      out += static_cast<char>('0' + frac / static_cast<std::int64_t>(kPow10[i]) % 10);
  }
  long off = tm.tm_gmtoff;
  // The offset decides, not the zone's name, so a local zone that is at offset zero on that date
  // also gets Z.
  if (off == 0) {
    out += 'Z';
    return;
  }
  out += off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  Append2(out, static_cast<int>(off / 3600));
  out += ':';
  Append2(out, static_cast<int>(off / 60 % 60));
}

void AppendZeroTime(std::string& out) { out += "0001-01-01T00:00:00Z"; }

void AppendHTMLEscaped(std::string& out, std::string_view s) {
  std::size_t done = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char* ref = nullptr;
    switch (s[i]) {
      case '&': ref = "&amp;"; break;
      case '<': ref = "&lt;"; break;
      case '>': ref = "&gt;"; break;
      case '"': ref = "&#34;"; break;
      case '\'': ref = "&#39;"; break;
      default: continue;
    }
    out.append(s, done, i - done);
    out += ref;
    done = i + 1;
  }
  out.append(s, done);
}

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t done = 0;
  auto flush = [&](std::size_t i) { out.append(s, done, i - done); };
  for (std::size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      std::size_t n = ValidUTF8Length(s, i);
      if (n == 0) {
        flush(i);
        out += "\\ufffd";
        // Only one byte is skipped and the scan resumes at the next, so a three-byte encoded
        // surrogate yields three replacements.
        done = ++i;
      } else if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                 (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        flush(i);  // U+2028 and U+2029 end lines in JavaScript
        out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        done = i += 3;
      } else {
        i += n;
      }
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&') {
      ++i;
      continue;
    }
    flush(i);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
    }
    // done has to move past the replaced byte together with i, or the next flush would copy the
    // raw character as well.
    done = ++i;
  }
  flush(s.size());
  out += '"';
}

}  // namespace corvane::stats
