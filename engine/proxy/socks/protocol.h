// The SOCKS version 5 wire format as the client speaks it (RFC 1928, RFC 1929 for the
// username/password sub-negotiation): the address encoding, the handshake messages and the UDP
// relay datagram header.
//
// Pure functions over bytes: no I/O, no clock, no state. Readers never read past the span they
// are given and return an error for every malformed input; writers append to a byte vector.
// The handshake state machine that sends and reads these messages over a connection lives in
// client_handshake.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "common/result/result.h"
#include "engine/common/net/address.h"
#include "engine/common/net/port.h"

namespace ondrix::proxy::socks {

namespace net = ::ondrix::common::net;
using Bytes = std::vector<std::byte>;

inline constexpr uint8_t kVersion = 5;
inline constexpr uint8_t kAuthVersion = 1;
inline constexpr uint8_t kMethodNoAuth = 0;
inline constexpr uint8_t kMethodUserPass = 2;
inline constexpr uint8_t kCmdConnect = 1;
inline constexpr uint8_t kCmdUDPAssociate = 3;
inline constexpr uint8_t kAddrIPv4 = 1;
inline constexpr uint8_t kAddrDomain = 3;
inline constexpr uint8_t kAddrIPv6 = 4;

struct AddressPort {
  net::Address address;
  net::Port port;
};

// --- address encoding: type byte, address, two port bytes in network order ---

// Appends the encoding of (address, port). A domain longer than 255 bytes fails with
// "Super long domain is not supported: <name>".
corvane::Result<void> WriteAddressPort(Bytes& out, const net::Address& address, net::Port port);

// How many bytes the address-and-port at the front of `in` occupies: 0 when `in` is too short
// to tell yet (the type byte, or a domain's length byte, is missing); "unknown address type: N"
// for a type byte that is none of 1, 3, 4.
corvane::Result<std::size_t> AddressPortLength(std::span<const std::byte> in);

// Reads the address-and-port at the front of `in`; `consumed` (when given) gets its length.
// Fails on an unknown type, on too few bytes ("insufficient address bytes"), and on a domain
// that is neither IP text nor a valid name ("invalid domain name: <name>").
corvane::Result<AddressPort> ReadAddressPort(std::span<const std::byte> in, std::size_t* consumed = nullptr);

// A host name as the wire may carry one: 1 to 255 bytes, dot-separated labels of 1 to 63
// letters, digits, '-' or '_' (a trailing dot allowed).
bool IsValidDomainName(std::string_view name);

// --- handshake messages ---

// 5, 1, method.
void WriteGreeting(Bytes& out, bool with_user);
// The method-selection reply: "unexpected server version: N", "auth method not supported.".
corvane::Result<void> CheckMethodReply(std::span<const std::byte, 2> reply, uint8_t offered);
// 1, len, username, len, password. Names or passwords of more than 255 bytes cannot be sent;
// the outbound refuses them when it is built, so here they are a caller's error.
corvane::Result<void> WriteUserPass(Bytes& out, std::string_view username, std::string_view password);
// "server rejects account: N" for a non-zero status; the version byte is not checked.
corvane::Result<void> CheckAuthReply(std::span<const std::byte, 2> reply);
// 5, command, 0, address and port.
corvane::Result<void> WriteRequest(Bytes& out, uint8_t command, const net::Address& address, net::Port port);
// The first three bytes of the reply: "server rejects request: N" for a non-zero reply code,
// "unexpected server version: N" for a version other than 5.
corvane::Result<void> CheckReplyHead(std::span<const std::byte, 3> head);

// --- UDP relay datagrams: 0, 0, fragment, address and port, payload ---

// Appends the relay header naming `destination`.
corvane::Result<void> WriteUDPHeader(Bytes& out, const net::Address& address, net::Port port);

struct RelayDatagram {
  AddressPort source;          // the address and port the header names
  std::size_t header_len = 0;  // the payload starts here
};

// "insufficient length of packet." for 4 bytes or fewer, "discarding fragmented payload." for a
// non-zero fragment number, "failed to read UDP header" wrapping an address error.
corvane::Result<RelayDatagram> DecodeUDPPacket(std::span<const std::byte> datagram);

// The largest header WriteUDPHeader can write (a 255-byte domain): used to size buffers so that
// a payload that does not fit is dropped whole instead of cut short.
inline constexpr std::size_t kMaxUDPHeaderLen = 3 + 1 + 1 + 255 + 2;

}  // namespace ondrix::proxy::socks
