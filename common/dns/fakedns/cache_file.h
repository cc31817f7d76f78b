// The text format of "fakedns.cache": a first line with the cursor in decimal, then one line
// "<address integer>,<domain>" per mapping. Pure: turns lines into values and values into text.
//
// The file is outside input (a crash or a hand edit may have damaged it), so nothing read from
// it is trusted beyond these checks, and every piece of it quoted in a message is escaped and
// cut short.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/result/result.h"

namespace corvane::dns::fakedns {

using DomainTable = std::unordered_map<std::uint32_t, std::string>;

// The longest domain a DNS name can carry, in its text form without the trailing dot.
inline constexpr std::size_t kMaxDomainLength = 253;
// How much of a line a message quotes.
inline constexpr std::size_t kQuoteLimit = 80;

// `text` fit for a log line: in double quotes, with a backslash before quotes and backslashes
// and \n, \r, \t or \xHH for every byte that is not printable ASCII; when the quoted body would
// pass `limit` characters it is cut there and "..." follows the closing quote.
std::string QuoteForLog(std::string_view text, std::size_t limit = kQuoteLimit);

// A decimal number with an optional sign, as a 64-bit value; errors like
// `parsing "x": invalid syntax` and `parsing "9...9": value out of range` (the text quoted by
// QuoteForLog).
Result<std::int64_t> ParseDecimal(std::string_view text);

// The cursor line: "invalid cache content: %v" with the number's parse error; the low 32 bits
// are the cursor.
Result<std::uint32_t> ParseCursorLine(std::string_view line);

// A mapping line, stored into table (replacing an earlier entry of that address):
// "invalid cache content" unless it splits at commas into exactly two parts,
// "invalid cache content: %v" when the first part is not a number.
Result<void> ParseMappingLine(std::string_view line, DomainTable& table);

// A mapping line as start-up restores it: ParseMappingLine's checks, then the address must lie
// within [min, max] ("address %v is outside the range %v - %v"), the domain must be no longer
// than kMaxDomainLength ("domain of %d characters is longer than a DNS name") and hold only the
// bytes '!' to '~' of a name's text form ("domain %q holds a character that no name text has").
// Only a line that passes every check is stored.
Result<void> RestoreMappingLine(std::string_view line, std::uint32_t min, std::uint32_t max, DomainTable& table);

// Writes the file text in chunks of at most 4096 bytes; mappings in increasing address order.
// Stops at the first chunk whose write fails and returns that error.
Result<void> WriteCache(std::uint32_t cursor, const DomainTable& table,
                        const std::function<Result<void>(std::string_view)>& write);

// The whole file text at once.
std::string FormatCache(std::uint32_t cursor, const DomainTable& table);

}  // namespace corvane::dns::fakedns
