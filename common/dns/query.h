// The test whether a datagram is a plain A or AAAA query, shared by fake DNS (which answers such
// queries) and by the flow handlers and counters that only want to know the name asked for.
// Reads the message in place; allocates only for the texts it returns.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "common/dns/header.h"
#include "common/dns/parser.h"
#include "common/result/result.h"

namespace corvane::dns {

// Why a message is not an acceptable query; the tests run in this order and the first failure
// decides.
enum class QueryRefusal : std::uint8_t {
  None = 0,
  Unpack,         // the bytes do not decode as a DNS message
  QuestionCount,  // not exactly one question
  QueryType,      // neither A nor AAAA
  QueryClass,     // not IN
  Domain,         // the name is not a valid domain (the root included)
};

struct QueryCheck {
  QueryRefusal refusal = QueryRefusal::Unpack;
  Header header;
  Question question;  // meaningful from the QueryType test on
};

// The header's opcode and flags are not looked at.
QueryCheck CheckQuery(std::span<const std::byte> msg);

struct DNSQuery {
  std::string type;    // "TypeA" or "TypeAAAA"
  std::string domain;  // the name without its trailing dot
};

// Errors: "unpack message failed", "multi-question", "wrong query type", "wrong query class",
// "invalid domain".
Result<DNSQuery> ParseDNSQuery(std::span<const std::byte> msg);

}  // namespace corvane::dns
