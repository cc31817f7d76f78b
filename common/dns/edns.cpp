/*
 * Translates between OPT records and Opt, and between client subnet options and ClientSubnet. A
 * reader can find the record with FindOpt, split it into options with FromRecord and pass the
 * client subnet one to ClientSubnet::FromOption; a sender goes the other way through ToOption and
 * ToRecord. Parsing checks lengths before it reads and reports bad input as a failed Result.
 */
#include "common/dns/edns.h"

#include "common/dns/writer.h"

namespace corvane::dns {
namespace {

// 0 marks an unknown family, which FromOption refuses before it compares prefixes.
std::size_t family_bits(std::uint16_t family) {
  switch (family) {
    case ClientSubnet::kFamilyIPv4: return 32;
    case ClientSubnet::kFamilyIPv6: return 128;
    default: return 0;
  }
}

}  // namespace

Record Opt::ToRecord() const {
  Record r;
  r.type = RRType::OPT;
  r.klass = static_cast<RRClass>(udp_payload_size);
  // Extended rcode 1, version 0 and the DO flag 0x8000 give 0x01008000; FromRecord takes the
  // fields apart again with shifts and narrowing casts.
  r.ttl = (static_cast<std::uint32_t>(extended_rcode) << 24) | (static_cast<std::uint32_t>(version) << 16) | flags;
  WireWriter w(r.data);
  for (const EdnsOption& o : options) {
    w.u16(o.code);
    w.u16(static_cast<std::uint16_t>(o.data.size()));
    w.bytes(o.data);
  }
  return r;
}

Result<Opt> Opt::FromRecord(const Record& r) {
  if (r.type != RRType::OPT) return Fail("not an OPT record");
  if (!r.name.is_root()) return Fail("OPT record owner is not the root");
  Opt o;
  o.udp_payload_size = static_cast<std::uint16_t>(r.klass);
  o.extended_rcode = static_cast<std::uint8_t>(r.ttl >> 24);
  o.version = static_cast<std::uint8_t>(r.ttl >> 16);
  o.flags = static_cast<std::uint16_t>(r.ttl);
  std::span<const std::byte> d(r.data);
  std::size_t at = 0;
  while (at < d.size()) {
    if (at + 4 > d.size()) return Fail("truncated EDNS option");
    EdnsOption opt;
    opt.code = load_u16(d, at);
    std::size_t n = load_u16(d, at + 2);
    // The four header bytes are known to be there; a length of 3 with only 6 bytes in all gives 7
    // > 6 and fails.
    if (at + 4 + n > d.size()) return Fail("truncated EDNS option");
    opt.data.assign(d.begin() + at + 4, d.begin() + at + 4 + n);
    o.options.push_back(std::move(opt));
    at += 4 + n;
  }
  return o;
}

// The pointer leads into m's additionals, so it holds only while that vector is unchanged; null
// means no OPT record.
const Record* FindOpt(const Message& m) {
  for (const Record& r : m.additionals) {
    if (r.type == RRType::OPT) return &r;
  }
  return nullptr;
}

Result<ClientSubnet> ClientSubnet::ForAddress(std::span<const std::byte> ip, std::uint8_t source_prefix) {
  ClientSubnet s;
  if (ip.size() == 4) {
    s.family = kFamilyIPv4;
  } else if (ip.size() == 16) {
    s.family = kFamilyIPv6;
  } else {
    return Fail("client subnet address must be 4 or 16 bytes");
  }
  if (source_prefix > ip.size() * 8) return Fail("client subnet prefix longer than the address");
  s.source_prefix = source_prefix;
  std::size_t n = (source_prefix + 7) / 8;
  s.address.assign(ip.begin(), ip.begin() + n);
  // For /20, 3 bytes are kept and the last is masked with 0xF0. Prefix 0 keeps no bytes and skips
  // this, as back() needs a non-empty vector.
  if (source_prefix % 8 != 0) {
    auto mask = static_cast<std::byte>(0xFF << (8 - source_prefix % 8));
    s.address.back() &= mask;
  }
  return s;
}

EdnsOption ClientSubnet::ToOption() const {
  EdnsOption o;
  o.code = kOptionClientSubnet;
  WireWriter w(o.data);
  w.u16(family);
  w.u8(source_prefix);
  w.u8(scope_prefix);
  w.bytes(address);
  return o;
}

Result<ClientSubnet> ClientSubnet::FromOption(const EdnsOption& option) {
  if (option.code != kOptionClientSubnet) return Fail("not a client subnet option");
  std::span<const std::byte> d(option.data);
  if (d.size() < 4) return Fail("truncated client subnet option");
  ClientSubnet s;
  s.family = load_u16(d, 0);
  s.source_prefix = std::to_integer<std::uint8_t>(d[2]);
  s.scope_prefix = std::to_integer<std::uint8_t>(d[3]);
  std::size_t bits = family_bits(s.family);
  if (bits == 0) return Fail("unknown client subnet family");
  if (s.source_prefix > bits || s.scope_prefix > bits) {
    return Fail("client subnet prefix longer than the address");
  }
  std::size_t n = (s.source_prefix + 7u) / 8u;
  if (d.size() - 4 != n) return Fail("client subnet address length does not match its prefix");
  s.address.assign(d.begin() + 4, d.end());
  if (s.source_prefix % 8 != 0) {
    // For /20 the spare bits are 0x0F; unlike in ForAddress, set ones are refused, not cleared.
    auto spare = static_cast<std::byte>(0xFF >> (s.source_prefix % 8));
    if ((s.address.back() & spare) != std::byte{0}) {
      return Fail("client subnet address has bits set beyond its prefix");
    }
  }
  return s;
}

}  // namespace corvane::dns
