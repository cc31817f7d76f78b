/*
 * Turns cache text into a cursor and an address-to-domain table and back again, working on lines
 * the caller has already split and on a write callback, with no file access of its own. Reading
 * goes through ParseDecimal, which the cursor and mapping parsers wrap with their own message;
 * RestoreMappingLine adds range and name checks on top of ParseMappingLine. Writing goes through
 * WriteCache, and FormatCache is that same path collected into a string. No state is kept between
 * calls.
 */
#include "common/dns/fakedns/cache_file.h"

#include <fmt/format.h>

#include <boost/asio/ip/address_v4.hpp>

#include <algorithm>
#include <limits>
#include <vector>

namespace corvane::dns::fakedns {

std::string QuoteForLog(std::string_view text, std::size_t limit) {
  std::string body;
  bool cut = false;
  for (unsigned char c : text) {
    std::string piece;
    switch (c) {
      case '"': piece = "\\\""; break;
      case '\\': piece = "\\\\"; break;
      case '\n': piece = "\\n"; break;
      case '\r': piece = "\\r"; break;
      case '\t': piece = "\\t"; break;
      default:
        if (c >= 0x20 && c < 0x7F) {
          piece.assign(1, static_cast<char>(c));
        } else {
          piece = fmt::format("\\x{:02x}", c);
        }
    }
    // The whole piece must fit, so an escape is not split: after 78 plain characters the four of
    // \x01 would make 82, and at a limit of 80 the body ends at 78. The surrounding quotes do not
    // count.
    if (body.size() + piece.size() > limit) {
      cut = true;
      break;
    }
    body += piece;
  }
  return "\"" + body + (cut ? "\"..." : "\"");
}

Result<std::int64_t> ParseDecimal(std::string_view text) {
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty()) return Fail(fmt::format("parsing {}: invalid syntax", QuoteForLog(text)));
  // Accumulated as a negative number, whose range reaches one further than the positive one.
  std::int64_t value = 0;
  // A flag instead of an early return lets the loop see the remaining characters, so a bad
  // character after too many digits is still reported as invalid syntax.
  bool overflow = false;
  for (char c : digits) {
    if (c < '0' || c > '9') return Fail(fmt::format("parsing {}: invalid syntax", QuoteForLog(text)));
    int d = c - '0';
    // Tests value * 10 - d before computing it, since signed overflow is undefined. With value
    // -922337203685477580 the digit 8 lands exactly on the minimum and passes; for 9 the quotient
    // truncates to -922337203685477579, so overflow is set.
    if (value < (std::numeric_limits<std::int64_t>::min() + d) / 10) overflow = true;
    if (!overflow) value = value * 10 - d;
  }
  if (overflow || (!negative && value == std::numeric_limits<std::int64_t>::min())) {
    return Fail(fmt::format("parsing {}: value out of range", QuoteForLog(text)));
  }
  return negative ? value : -value;
}

Result<std::uint32_t> ParseCursorLine(std::string_view line) {
  auto n = ParseDecimal(line);
  if (!n) return Fail(fmt::format("invalid cache content: {}", n.error().text()));
  // Conversion to unsigned wraps modulo 2^64 and the narrowing keeps the low half: 4294967297
  // gives 1, -1 gives 4294967295.
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(*n));
}

Result<void> ParseMappingLine(std::string_view line, DomainTable& table) {
  auto comma = line.find(',');
  if (comma == std::string_view::npos || line.find(',', comma + 1) != std::string_view::npos) {
    return Fail("invalid cache content");
  }
  auto n = ParseDecimal(line.substr(0, comma));
  if (!n) return Fail(fmt::format("invalid cache content: {}", n.error().text()));
  table[static_cast<std::uint32_t>(static_cast<std::uint64_t>(*n))] = std::string(line.substr(comma + 1));
  return Ok();
}

Result<void> RestoreMappingLine(std::string_view line, std::uint32_t min, std::uint32_t max, DomainTable& table) {
  // A scratch table keeps the caller's entry for this address untouched until the checks below
  // have passed.
  DomainTable one;
  if (auto parsed = ParseMappingLine(line, one); !parsed) return parsed;
  // ParseMappingLine has accepted the number, so this parses; its full value is checked, not
  // only the low 32 bits that become the key.
  const std::int64_t number = ParseDecimal(line.substr(0, line.find(','))).value();
  if (number < min || number > max) {
    auto text = [](std::int64_t v) {
      return v < 0 || v > 0xFFFFFFFFll ? std::to_string(v)
                                       : boost::asio::ip::address_v4(static_cast<std::uint32_t>(v)).to_string();
    };
    return Fail(fmt::format("address {} is outside the range {} - {}", text(number), text(min), text(max)));
  }
  auto& [key, domain] = *one.begin();
  if (domain.size() > kMaxDomainLength) {
    return Fail(fmt::format("domain of {} characters is longer than a DNS name", domain.size()));
  }
  // The fake DNS stores names in their text form, which escapes every byte outside '!'-'~':
  // anything else comes from damage, and a trailing carriage return would not even survive the
  // next save and restore.
  if (std::any_of(domain.begin(), domain.end(), [](unsigned char c) { return c <= 0x20 || c >= 0x7F; })) {
    return Fail(fmt::format("domain {} holds a character that no name text has", QuoteForLog(domain)));
  }
  table[key] = std::move(domain);
  return Ok();
}

Result<void> WriteCache(std::uint32_t cursor, const DomainTable& table,
                        const std::function<Result<void>(std::string_view)>& write) {
  constexpr std::size_t kChunk = 4096;
  std::vector<const DomainTable::value_type*> entries;
  entries.reserve(table.size());
  for (const auto& e : table) entries.push_back(&e);
  // An unordered_map has no fixed order; sorting pointers gives the same text for the same table
  // without copying domains.
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });
  std::string buf;
  buf.reserve(kChunk);
  // Whole lines go into the buffer; a line longer than a chunk is written in pieces.
  auto put = [&](std::string_view line) -> Result<void> {
    while (!line.empty()) {
      // Flushing waits until more text arrives, so the last chunk, even a full one, is left for
      // the write after the loop.
      if (buf.size() == kChunk) {
        auto ok = write(buf);
        if (!ok) return ok;
        buf.clear();
      }
      std::size_t n = std::min(line.size(), kChunk - buf.size());
      buf.append(line.substr(0, n));
      line.remove_prefix(n);
    }
    return Ok();
  };
  std::string line = fmt::format("{}\n", cursor);
  auto ok = put(line);
  for (std::size_t i = 0; ok && i < entries.size(); ++i) {
    line.clear();
    fmt::format_to(std::back_inserter(line), "{},{}\n", entries[i]->first, entries[i]->second);
    ok = put(line);
  }
  if (!ok) return ok;
  if (!buf.empty()) return write(buf);
  return Ok();
}

std::string FormatCache(std::uint32_t cursor, const DomainTable& table) {
  std::string out;
  // The chunk is a view of a buffer that WriteCache clears and refills, so it is copied before
  // returning.
  auto ok = WriteCache(cursor, table, [&](std::string_view chunk) -> Result<void> {
    out.append(chunk);
    return Ok();
  });
  (void)ok;  // appending to a string cannot fail
  return out;
}

}  // namespace corvane::dns::fakedns
