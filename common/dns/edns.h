// EDNS(0): the OPT pseudo-record (RFC 6891) and its client-subnet option (RFC 7871).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/dns/message.h"
#include "common/result/result.h"

namespace corvane::dns {

inline constexpr std::uint16_t kOptionClientSubnet = 8;

struct EdnsOption {
  std::uint16_t code = 0;
  std::vector<std::byte> data;

  bool operator==(const EdnsOption&) const = default;
};

struct Opt {
  static constexpr std::uint16_t kDO = 0x8000;  // DNSSEC answer OK

  std::uint16_t udp_payload_size = 1232;
  std::uint8_t extended_rcode = 0;  // upper eight bits of the 12-bit response code
  std::uint8_t version = 0;
  std::uint16_t flags = 0;
  std::vector<EdnsOption> options;

  // The OPT record: owner name root, class = payload size, TTL = rcode, version and flags.
  Record ToRecord() const;
  // Refuses records that are not OPT, whose owner is not the root, or whose options are
  // truncated.
  static Result<Opt> FromRecord(const Record& r);

  bool operator==(const Opt&) const = default;
};

// The OPT record of a message's additional section, when there is one.
const Record* FindOpt(const Message& m);

// Client subnet (option code 8). The address holds only the bytes the source prefix covers.
struct ClientSubnet {
  static constexpr std::uint16_t kFamilyIPv4 = 1;
  static constexpr std::uint16_t kFamilyIPv6 = 2;

  std::uint16_t family = kFamilyIPv4;
  std::uint8_t source_prefix = 0;
  std::uint8_t scope_prefix = 0;
  std::vector<std::byte> address;

  // From a 4- or 16-byte address: masked to the prefix and cut to the bytes it covers.
  static Result<ClientSubnet> ForAddress(std::span<const std::byte> ip, std::uint8_t source_prefix);

  EdnsOption ToOption() const;
  // Refuses an unknown family, prefixes beyond the family's width, an address whose length is
  // not the one the prefix needs, and address bits set beyond the prefix (RFC 7871 section 6).
  static Result<ClientSubnet> FromOption(const EdnsOption& option);

  bool operator==(const ClientSubnet&) const = default;
};

}  // namespace corvane::dns
