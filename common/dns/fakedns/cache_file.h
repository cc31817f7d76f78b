// The text format of "fakedns.cache": a first line with the cursor in decimal, then one line
// "<address integer>,<domain>" per mapping. Pure: turns lines into values and values into text.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/result/result.h"

namespace corvane::dns::fakedns {

using DomainTable = std::unordered_map<std::uint32_t, std::string>;

// A decimal number with an optional sign, as a 64-bit value; errors like
// `parsing "x": invalid syntax` and `parsing "9...9": value out of range`.
Result<std::int64_t> ParseDecimal(std::string_view text);

// The cursor line: "invalid cache content: %v" with the number's parse error; the low 32 bits
// are the cursor.
Result<std::uint32_t> ParseCursorLine(std::string_view line);

// A mapping line, stored into table (replacing an earlier entry of that address):
// "invalid cache content" unless it splits at commas into exactly two parts,
// "invalid cache content: %v" when the first part is not a number.
Result<void> ParseMappingLine(std::string_view line, DomainTable& table);

// Writes the file text in chunks of at most 4096 bytes; mappings in increasing address order.
// Stops at the first chunk whose write fails and returns that error.
Result<void> WriteCache(std::uint32_t cursor, const DomainTable& table,
                        const std::function<Result<void>(std::string_view)>& write);

// The whole file text at once.
std::string FormatCache(std::uint32_t cursor, const DomainTable& table);

}  // namespace corvane::dns::fakedns
