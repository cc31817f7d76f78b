// The reply that pushes a resolver from UDP to TCP (pure; no state).
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "common/result/result.h"

namespace corvane::proxy::dnsfallback {

// The query turned into an empty, truncated response: QR and TC set (opcode, AA and RD kept),
// RCODE 0 (RA, Z and the other flag bits kept), no answer (ANCOUNT 0), every other byte (ID,
// the question, the counts and records of the other sections) as it came.
// Fails with "Received malformed DNS query" for fewer than 12 bytes.
Result<std::vector<std::byte>> TruncatedReply(std::span<const std::byte> query);

}  // namespace corvane::proxy::dnsfallback
