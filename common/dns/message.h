// A whole DNS message as values: decode from the wire, build, encode back.
//
// Record data is kept as opaque bytes, except that names inside the data of the RFC 1035 types
// that may carry compressed names are expanded on decoding, so a decoded record means the same
// thing wherever it is encoded again. A and AAAA data have accessors. Encoding never
// compresses and takes the section counts from the section lists.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/dns/header.h"
#include "common/dns/name.h"
#include "common/dns/parser.h"
#include "common/result/result.h"

namespace corvane::dns {

struct Record {
  Name name;
  RRType type = RRType::A;
  RRClass klass = RRClass::IN;
  std::uint32_t ttl = 0;
  std::vector<std::byte> data;

  static Record MakeA(const Name& name, std::uint32_t ttl, const std::array<std::byte, 4>& ip);
  static Record MakeAAAA(const Name& name, std::uint32_t ttl, const std::array<std::byte, 16>& ip);

  std::optional<std::array<std::byte, 4>> A() const;
  std::optional<std::array<std::byte, 16>> AAAA() const;

  bool operator==(const Record&) const = default;
};

struct Message {
  Header header;  // the counts are those of the wire on decoding and ignored on encoding
  std::vector<Question> questions;
  std::vector<Record> answers;
  std::vector<Record> authorities;
  std::vector<Record> additionals;
};

Result<Message> DecodeMessage(std::span<const std::byte> msg);

// Owned record data of a parsed record, compressed names expanded.
Result<std::vector<std::byte>> ExpandRData(const RecordView& rr, std::span<const std::byte> msg);

// Encodes into out (replacing its contents). Fails when a section holds more than 65535 items
// or a record's data is longer than 65535 bytes.
Result<void> EncodeMessage(const Message& m, std::vector<std::byte>& out);
Result<std::vector<std::byte>> EncodeMessage(const Message& m);

}  // namespace corvane::dns
