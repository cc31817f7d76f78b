// Appends DNS wire fields to a byte vector; names are written uncompressed. Used by every
// encoder of the codec so that field order and byte order live in one place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/dns/header.h"
#include "common/dns/name.h"

namespace corvane::dns {

class WireWriter {
 public:
  explicit WireWriter(std::vector<std::byte>& out) : out_(out) {}

  void u8(std::uint8_t v) { out_.push_back(static_cast<std::byte>(v)); }
  void u16(std::uint16_t v) {
    u8(static_cast<std::uint8_t>(v >> 8));
    u8(static_cast<std::uint8_t>(v));
  }
  void u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
  }
  void bytes(std::span<const std::byte> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void name(const Name& n) { bytes(n.wire()); }
  void header(const Header& h) {
    u16(h.id);
    u16(h.flags);
    u16(h.qdcount);
    u16(h.ancount);
    u16(h.nscount);
    u16(h.arcount);
  }
  // Overwrites a 16-bit field written earlier (a length known only afterwards).
  void patch_u16(std::size_t at, std::uint16_t v) {
    out_[at] = static_cast<std::byte>(v >> 8);
    out_[at + 1] = static_cast<std::byte>(v);
  }
  std::size_t size() const { return out_.size(); }

 private:
  std::vector<std::byte>& out_;
};

}  // namespace corvane::dns
