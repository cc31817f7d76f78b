// Engine addresses: an IPv4 or IPv6 address or a domain name, as one small value type.
//
// Owns the address value, its text form and parsing, and the conversions to and from the
// configuration wire form (IPOrDomain). Parsing never fails: text that is not an IP address is a
// domain. Asking a domain for its IP (or an IP for its domain) is a bug in the caller and ends
// the process; callers test Family() first.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>

#include "engine/common/net/address.pb.h"

namespace ondrix::common::net {

namespace proto = ::ondrix::core::common::net;

enum class AddressFamily : uint8_t { IPv4 = 0, IPv6 = 1, Domain = 2 };

class Address {
 public:
  AddressFamily Family() const { return family_; }
  bool IsIPv4() const { return family_ == AddressFamily::IPv4; }
  bool IsIPv6() const { return family_ == AddressFamily::IPv6; }
  bool IsIP() const { return IsIPv4() || IsIPv6(); }
  bool IsDomain() const { return family_ == AddressFamily::Domain; }

  // 4 or 16 bytes.
  std::span<const uint8_t> IP() const;
  const std::string& Domain() const;
  // Dotted decimal, bracketed IPv6 ("[2001:db8::1]") or the domain.
  std::string String() const;
  boost::asio::ip::address ToAsio() const;

  friend bool operator==(const Address& a, const Address& b) {
    return a.family_ == b.family_ && a.ip_ == b.ip_ && a.domain_ == b.domain_;
  }

 private:
  friend std::optional<Address> IPAddress(std::span<const uint8_t> bytes);
  friend Address DomainAddress(std::string domain);
  Address() = default;

  AddressFamily family_ = AddressFamily::IPv4;
  std::array<uint8_t, 16> ip_{};
  std::string domain_;
};

// 4 bytes give IPv4, 16 bytes IPv6 (an IPv4-mapped IPv6 address gives its IPv4 address); any
// other length is logged as an error and gives none.
std::optional<Address> IPAddress(std::span<const uint8_t> bytes);
Address IPAddress(const boost::asio::ip::address& ip);
Address DomainAddress(std::string domain);
// One pair of surrounding brackets is stripped, surrounding white space trimmed; IP text gives
// an IP address, anything else a domain taken as is.
Address ParseAddress(std::string_view text);

const Address& LocalHostIP();      // 127.0.0.1
const Address& AnyIP();            // 0.0.0.0
const Address& LocalHostDomain();  // localhost
const Address& LocalHostIPv6();    // ::1
const Address& AnyIPv6();          // ::

proto::IPOrDomain NewIPOrDomain(const Address& a);
// None for none; a message holding neither form is a bug in whoever built it.
std::optional<Address> AsAddress(const proto::IPOrDomain* d);

}  // namespace ondrix::common::net
