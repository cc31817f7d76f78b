/*
 * Builds network addresses from bytes, text, asio addresses and protobuf messages, and converts
 * them back. An Address is an IPv4, IPv6 or domain value told apart by family_, and the accessors
 * panic when asked for the wrong kind. IP input of every form goes through the byte-span
 * IPAddress, which reduces IPv4-mapped IPv6 to plain IPv4, so one host does not appear under two
 * families.
 */
#include "engine/common/net/address.h"

#include <arpa/inet.h>

#include <cstring>

#include "engine/common/errors/errors.h"

namespace ondrix::common::net {
namespace {

constexpr errors::Module newError{"common/net"};

bool IsAlphaNum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Returns a view into the caller's storage; text of nothing but blanks gives an empty view.
std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

std::string BytesText(std::span<const uint8_t> bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(bytes[i]);
  }
  out += ']';
  return out;
}

}  // namespace

// The span points into this Address and is valid only as long as it lives; its length, 4 or 16,
// reflects the family.
std::span<const uint8_t> Address::IP() const {
  switch (family_) {
    case AddressFamily::IPv4: return {ip_.data(), 4};
    case AddressFamily::IPv6: return {ip_.data(), 16};
    case AddressFamily::Domain: break;
  }
  errors::Panic("Calling IP() on a DomainAddress.");
}

const std::string& Address::Domain() const {
  if (family_ == AddressFamily::IPv4) errors::Panic("Calling Domain() on an IPv4Address.");
  if (family_ == AddressFamily::IPv6) errors::Panic("Calling Domain() on an IPv6Address.");
  return domain_;
}

// IPv6 text is bracketed, so "::1" prints as "[::1]"; ParseAddress strips the brackets again, so
// the result parses back to the same address.
std::string Address::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  switch (family_) {
    case AddressFamily::IPv4: inet_ntop(AF_INET, ip_.data(), buf, sizeof buf); return buf;
    case AddressFamily::IPv6: inet_ntop(AF_INET6, ip_.data(), buf, sizeof buf); return std::string("[") + buf + "]";
    case AddressFamily::Domain: break;
  }
  return domain_;
}

boost::asio::ip::address Address::ToAsio() const {
  if (IsIPv4()) {
    return boost::asio::ip::address_v4({ip_[0], ip_[1], ip_[2], ip_[3]});
  }
  if (IsIPv6()) return boost::asio::ip::address_v6(ip_);
  errors::Panic("Calling IP() on a DomainAddress.");
}

// The length picks the family. Sixteen bytes that start with the mapped prefix keep only their
// last four: an ending of ff ff 7f 00 00 01 becomes IPv4 127.0.0.1. Any other length, zero
// included, is logged and gives nullopt.
std::optional<Address> IPAddress(std::span<const uint8_t> bytes) {
  static constexpr uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  Address a;
  if (bytes.size() == 4) {
    std::memcpy(a.ip_.data(), bytes.data(), 4);
    a.family_ = AddressFamily::IPv4;
    return a;
  }
  if (bytes.size() == 16) {
    if (std::memcmp(bytes.data(), kMappedPrefix, sizeof kMappedPrefix) == 0) {
      std::memcpy(a.ip_.data(), bytes.data() + 12, 4);
      a.family_ = AddressFamily::IPv4;
    } else {
      std::memcpy(a.ip_.data(), bytes.data(), 16);
      a.family_ = AddressFamily::IPv6;
    }
    return a;
  }
  newError("invalid IP format: ", BytesText(bytes)).AtError().WriteToLog();
  return std::nullopt;
}

Address IPAddress(const boost::asio::ip::address& ip) {
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    // Dereferencing is sound because to_bytes yields exactly 4 bytes here and 16 below, the two
    // lengths that IPAddress accepts.
    return *IPAddress(std::span<const uint8_t>(b));
  }
  auto b = ip.to_v6().to_bytes();
  return *IPAddress(std::span<const uint8_t>(b));
}

Address DomainAddress(std::string domain) {
  Address a;
  a.family_ = AddressFamily::Domain;
  a.domain_ = std::move(domain);
  return a;
}

// Never fails: whatever is not an IP literal becomes a domain, even empty text, so callers must
// validate names themselves. "[::1]" loses its brackets and parses as IPv6, while "example.com"
// falls through both inet_pton calls.
Address ParseAddress(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  // Looks at the two end characters first, so ordinary names skip the trim. "::1" does enter
  // because of its colon, but has no blanks to lose.
  if (!text.empty() && (!IsAlphaNum(text.front()) || !IsAlphaNum(text.back()))) {
    text = TrimSpace(text);
  }
  // inet_pton needs a NUL-terminated string, which a string_view does not promise.
  std::string s(text);
  uint8_t buf[16];
  // inet_pton reads up to the first NUL: the whole text must be the address, not its start.
  if (s.find('\0') != std::string::npos) return DomainAddress(std::move(s));
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return *IPAddress(std::span<const uint8_t>(buf, 4));
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) return *IPAddress(std::span<const uint8_t>(buf, 16));
  return DomainAddress(std::move(s));
}

// Like the constants below, built on first use, so it can be called during another file's static
// initialization; the reference stays valid until static destruction.
const Address& LocalHostIP() {
  static const Address a = ParseAddress("127.0.0.1");
  return a;
}
const Address& AnyIP() {
  static const Address a = ParseAddress("0.0.0.0");
  return a;
}
const Address& LocalHostDomain() {
  static const Address a = DomainAddress("localhost");
  return a;
}
const Address& LocalHostIPv6() {
  static const Address a = ParseAddress("::1");
  return a;
}
const Address& AnyIPv6() {
  static const Address a = ParseAddress("::");
  return a;
}

proto::IPOrDomain NewIPOrDomain(const Address& a) {
  proto::IPOrDomain d;
  if (a.IsDomain()) {
    d.set_domain(a.Domain());
  } else {
    auto ip = a.IP();
    // Stores the raw 4 or 16 address bytes, not text; AsAddress tells the family from that length.
    d.set_ip(std::string(reinterpret_cast<const char*>(ip.data()), ip.size()));
  }
  return d;
}

// A null message, or IP bytes of a wrong length, gives nullopt, whereas a message with neither
// field set panics. Callers handling optional addresses should therefore pass null rather than an
// empty message.
std::optional<Address> AsAddress(const proto::IPOrDomain* d) {
  if (d == nullptr) return std::nullopt;
  switch (d->address_case()) {
    case proto::IPOrDomain::kIp: {
      const std::string& ip = d->ip();
      return IPAddress(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(ip.data()), ip.size()));
    }
    case proto::IPOrDomain::kDomain: return DomainAddress(d->domain());
    case proto::IPOrDomain::ADDRESS_NOT_SET: break;
  }
  errors::Panic("Common|Net: Invalid address.");
}

}  // namespace ondrix::common::net
