// The wire answer of fake DNS to an accepted query (pure; no state).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "common/dns/query.h"

namespace corvane::dns::fakedns {

// One answer record for the query's question: owner name as asked, class IN, TTL 1 second,
// the address (A) or its IPv4-mapped IPv6 form (AAAA). Same ID and opcode; RD and CD copied
// for standard queries only; no authority or additional records.
std::vector<std::byte> BuildFakeResponse(const QueryCheck& query, std::uint32_t ip);

inline constexpr std::uint32_t kFakeAnswerTTL = 1;

}  // namespace corvane::dns::fakedns
