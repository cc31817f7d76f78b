/*
 * Builds and checks the byte messages a SOCKS 5 client exchanges with its server, without doing
 * any I/O. The writers append to a caller's buffer, while the readers and checkers work on spans
 * the caller has already filled and report failures as results. Stream requests and UDP relay
 * headers share one address-and-port encoding, so WriteAddressPort and ReadAddressPort have to
 * stay in step. On a connection the order is greeting, method reply, optional username and
 * password with their reply, then the request and its reply.
 */
#include "engine/proxy/socks/protocol.h"

#include <optional>

#include "engine/common/errors/errors.h"

namespace ondrix::proxy::socks {
namespace {

constexpr common::errors::Module newError{"proxy/socks"};

uint8_t U8(std::byte b) { return std::to_integer<uint8_t>(b); }

void Put(Bytes& out, std::initializer_list<uint8_t> bytes) {
  for (uint8_t b : bytes) out.push_back(std::byte{b});
}

void PutText(Bytes& out, std::string_view s) {
  const auto* p = reinterpret_cast<const std::byte*>(s.data());
  out.insert(out.end(), p, p + s.size());
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

bool IsValidDomainName(std::string_view name) {
  // The 255 limit counts a trailing dot, which is removed only afterwards; a lone "." is therefore
  // empty by the next check and refused.
  if (name.empty() || name.size() > 255) return false;
  if (name.back() == '.') name.remove_suffix(1);
  if (name.empty()) return false;
  std::size_t label = 0;
  for (char c : name) {
    if (c == '.') {
      // A dot with no characters before it means an empty label, as in ".a" or "a..b".
      if (label == 0) return false;
      label = 0;
      continue;
    }
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || IsDigit(c) || c == '-' || c == '_';
    if (!ok || ++label > 63) return false;
  }
  // Zero here means the name still ends in a dot after one was removed, as with "a..".
  return label > 0;
}

corvane::Result<void> WriteAddressPort(Bytes& out, const net::Address& address, net::Port port) {
  if (address.IsDomain()) {
    const std::string& d = address.Domain();
    // The length travels in a single byte, so a longer name would be cut by the cast below.
    // Failing here leaves nothing of the address in the buffer, though bytes a caller put there
    // earlier remain.
    if (d.size() > 255) return corvane::Fail(newError("Super long domain is not supported: ", d));
    Put(out, {kAddrDomain, static_cast<uint8_t>(d.size())});
    PutText(out, d);
  } else {
    Put(out, {address.IsIPv4() ? kAddrIPv4 : kAddrIPv6});
    for (uint8_t b : address.IP()) out.push_back(std::byte{b});
  }
  // High byte first: port 443 goes out as 1, 187.
  Put(out, {static_cast<uint8_t>(port.Value() >> 8), static_cast<uint8_t>(port.Value() & 0xff)});
  return {};
}

// Gives the full encoded size, type byte and port included, from at most the first two bytes. Zero
// is not an error but means more input is needed to tell; an unknown type fails at once.
corvane::Result<std::size_t> AddressPortLength(std::span<const std::byte> in) {
  if (in.empty()) return std::size_t{0};
  switch (U8(in[0])) {
    case kAddrIPv4: return std::size_t{1 + 4 + 2};
    case kAddrIPv6: return std::size_t{1 + 16 + 2};
    case kAddrDomain:
      if (in.size() < 2) return std::size_t{0};
      // Type, length byte and port make 4, plus the name: "example.com" gives 4 + 11 = 15.
      return std::size_t{1 + 1 + 2} + U8(in[1]);
    default: return corvane::Fail(newError("unknown address type: ", static_cast<int>(U8(in[0]))));
  }
}

// Bytes past the address are allowed, and `consumed`, which may be null, is set only on success.
corvane::Result<AddressPort> ReadAddressPort(std::span<const std::byte> in, std::size_t* consumed) {
  auto need = AddressPortLength(in);
  if (!need) return corvane::Fail(need.take_error());
  if (*need == 0 || in.size() < *need) return corvane::Fail(newError("insufficient address bytes"));
  std::size_t n = *need;
  std::optional<net::Address> address;
  if (U8(in[0]) == kAddrDomain) {
    std::string_view name(reinterpret_cast<const char*>(in.data() + 2), n - 4);
    // Some servers write IP literals as names; take them as the addresses they are.
    bool maybe_ip = !name.empty() && (name.front() == '[' || IsDigit(name.front()));
    net::Address parsed = net::ParseAddress(name);
    // A name such as "1.example" passes the first-character test but is no IP, so it goes on to
    // the domain check.
    if (maybe_ip && parsed.IsIP()) {
      address = parsed;
    } else if (IsValidDomainName(name)) {
      address = net::DomainAddress(std::string(name));
    } else {
      return corvane::Fail(newError("invalid domain name: ", std::string(name)));
    }
  } else {
    auto bytes = in.subspan(1, n - 3);
    address = net::IPAddress(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
    if (!address) return corvane::Fail(newError("insufficient address bytes"));
  }
  net::Port port(static_cast<uint16_t>((U8(in[n - 2]) << 8) | U8(in[n - 1])));
  if (consumed) *consumed = n;
  return AddressPort{std::move(*address), port};
}

void WriteGreeting(Bytes& out, bool with_user) { Put(out, {kVersion, 1, with_user ? kMethodUserPass : kMethodNoAuth}); }

corvane::Result<void> CheckMethodReply(std::span<const std::byte, 2> reply, uint8_t offered) {
  if (U8(reply[0]) != kVersion) {
    return corvane::Fail(newError("unexpected server version: ", static_cast<int>(U8(reply[0]))));
  }
  // The greeting offers exactly one method, so a different choice is a refusal, even
  // no-authentication when a user was offered.
  if (U8(reply[1]) != offered) return corvane::Fail(newError("auth method not supported."));
  return {};
}

corvane::Result<void> WriteUserPass(Bytes& out, std::string_view username, std::string_view password) {
  // Both lengths are checked before the first write, so a failure leaves the buffer unchanged.
  if (username.size() > 255 || password.size() > 255) {
    return corvane::Fail(newError("username or password longer than 255 bytes"));
  }
  Put(out, {kAuthVersion, static_cast<uint8_t>(username.size())});
  PutText(out, username);
  Put(out, {static_cast<uint8_t>(password.size())});
  PutText(out, password);
  return {};
}

corvane::Result<void> CheckAuthReply(std::span<const std::byte, 2> reply) {
  if (U8(reply[1]) != 0) return corvane::Fail(newError("server rejects account: ", static_cast<int>(U8(reply[1]))));
  return {};
}

corvane::Result<void> WriteRequest(Bytes& out, uint8_t command, const net::Address& address, net::Port port) {
  Put(out, {kVersion, command, 0});
  return WriteAddressPort(out, address, port);
}

// Covers only the fixed start of the reply; the bound address after it varies in length and is
// decoded separately.
corvane::Result<void> CheckReplyHead(std::span<const std::byte, 3> head) {
  if (U8(head[0]) != kVersion) {
    return corvane::Fail(newError("unexpected server version: ", static_cast<int>(U8(head[0]))));
  }
  if (U8(head[1]) != 0) return corvane::Fail(newError("server rejects request: ", static_cast<int>(U8(head[1]))));
  return {};
}

corvane::Result<void> WriteUDPHeader(Bytes& out, const net::Address& address, net::Port port) {
  // The third zero marks an unfragmented datagram, the same byte DecodeUDPPacket tests.
  Put(out, {0, 0, 0});
  return WriteAddressPort(out, address, port);
}

corvane::Result<RelayDatagram> DecodeUDPPacket(std::span<const std::byte> datagram) {
  if (datagram.size() <= 4) return corvane::Fail(newError("insufficient length of packet."));
  if (U8(datagram[2]) != 0) return corvane::Fail(newError("discarding fragmented payload."));
  std::size_t used = 0;
  auto source = ReadAddressPort(datagram.subspan(3), &used);
  if (!source) return corvane::Fail(newError("failed to read UDP header").Base(source.take_error()));
  // The second value is the payload's offset: an IPv4 source uses 7 bytes, so the payload starts
  // at 10. It can equal the datagram's size when the payload is empty.
  return RelayDatagram{std::move(*source), 3 + used};
}

}  // namespace ondrix::proxy::socks
