// DNS domain names: the uncompressed wire form in fixed inline storage, so that reading a name
// out of a message never allocates.
//
// Reading follows compression pointers (RFC 1035 section 4.1.4) with bounds checks and loop
// protection: every pointer must lead strictly backwards from the one before it, and never into
// the header, so a chain of pointers always ends. Writing never compresses.
//
// The text form joins labels with "." and ends with "." (the root is "."). Label bytes that
// would make the text ambiguous or unsafe to store in line- and comma-separated files are
// escaped: "\." and "\\" for a dot and a backslash inside a label, "\DDD" (decimal) for a comma,
// a space, control bytes and bytes above 0x7E. Letter case is kept as it came.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/result/result.h"

namespace corvane::dns {

class Name {
 public:
  static constexpr std::size_t kMaxWireLength = 255;  // RFC 1035 section 2.3.4
  static constexpr std::size_t kMaxLabelLength = 63;

  // The root name.
  Name() { wire_[0] = std::byte{0}; }

  // Parses the text form (trailing dot optional; "" and "." are the root), with the escapes
  // described above. Refuses empty labels and names beyond the RFC 1035 length limits.
  static Result<Name> FromText(std::string_view text);

  std::span<const std::byte> wire() const { return {wire_.data(), len_}; }
  std::size_t wire_length() const { return len_; }
  bool is_root() const { return len_ == 1; }
  std::size_t label_count() const;

  // Text form with trailing dot ("." for the root).
  std::string ToString() const;
  // Text form without trailing dot ("" for the root): the domain as users and routing see it.
  std::string Domain() const;

  bool operator==(const Name& other) const;
  // Equality under ASCII case folding, as DNS compares names (RFC 4343).
  bool EqualsIgnoreCase(const Name& other) const;

 private:
  friend Result<Name> ReadName(std::span<const std::byte> msg, std::size_t& offset);
  friend class NameBuilder;

  // Only the first len_ bytes are meaningful; the rest is left unset, as names are read for every
  // DNS datagram and clearing 255 bytes each time is most of the cost.
  std::array<std::byte, kMaxWireLength> wire_;
  std::uint8_t len_ = 1;
};

// Reads the name that starts at offset in msg (msg is the whole message, header included, so
// that compression pointers resolve). On success offset moves past the name as it is written at
// that place (past the first pointer, when there is one).
Result<Name> ReadName(std::span<const std::byte> msg, std::size_t& offset);

// A valid domain name by the RFC 1035 length rules: labels of 1 to 63 bytes, at most 255 bytes
// in wire form; the root name is not a domain. Takes the text form, trailing dot optional.
bool IsDomainName(std::string_view text);

}  // namespace corvane::dns
