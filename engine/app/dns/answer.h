// Reading a name server's reply: whether it answers the question we asked, and what it says.
//
// Pure: no clock, no state, no I/O. The client decides acceptance in two steps so that a
// datagram that does not answer a pending question is dropped before its body is looked at:
// ReadReplyHead takes the header and the one question, ReadReplyBody the whole rest. Malformed
// or truncated input of any kind is an error, never a crash or a read out of bounds.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/dns/header.h"
#include "common/dns/name.h"
#include "common/dns/parser.h"
#include "common/result/result.h"
#include "engine/common/net/address.h"

namespace ondrix::app::dns {

inline constexpr std::uint16_t kTypeA = 1;
inline constexpr std::uint16_t kTypeAAAA = 28;
// An answer without TTL, and the longest any answer is kept.
inline constexpr std::chrono::seconds kMaxAnswerTTL{600};

struct ReplyHead {
  std::uint16_t id = 0;
  corvane::dns::Question question;
};

// The header and the single question of a response. Errors: "failed to parse DNS response"
// (no header, or not a response), "failed to skip questions in DNS response" (the question does
// not parse), "DNS response without exactly one question".
corvane::Result<ReplyHead> ReadReplyHead(std::span<const std::byte> msg);

// The reply answers the question (name under ASCII case folding, type, class IN).
bool AnswersQuestion(const ReplyHead& head, const corvane::dns::Name& name, std::uint16_t type);

struct ReplyBody {
  std::uint8_t rcode = 0;
  // Addresses of the answers of the asked type, in the server's order; IPv4-mapped addresses in
  // AAAA answers are left out.
  std::vector<common::net::Address> ips;
  // The shortest TTL among the answers (0 counts as the maximum), at most kMaxAnswerTTL.
  std::chrono::seconds ttl = kMaxAnswerTTL;
};

// Everything after the question: refuses a reply the server marked truncated ("truncated DNS
// response") and one whose records do not parse to the end of their counts ("malformed answer
// section"); nothing of such a reply is used.
corvane::Result<ReplyBody> ReadReplyBody(std::span<const std::byte> msg, std::uint16_t type);

}  // namespace ondrix::app::dns
