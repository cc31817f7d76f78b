// utun_framing: the macOS utun rules that need no macOS: the interface name rule and the
// 4-byte address-family header every packet carries on a utun control socket (big-endian
// 32-bit AF_INET = 2 or AF_INET6 = 30, chosen from the packet's version nibble).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "common/result/result.h"

namespace corvane::tun {

inline constexpr std::uint32_t kUtunAfInet = 2;
inline constexpr std::uint32_t kUtunAfInet6 = 30;
inline constexpr std::size_t kUtunHeaderLen = 4;

// The control unit to connect for the name: 0 lets the kernel pick (empty name), N+1 for utunN.
// Any other name: "Interface name must be utun[0-9]+".
Result<std::uint32_t> UtunUnitForName(std::string_view name);

// Writes the family header for `packet` into header[0..4); refuses a packet whose first nibble
// is neither 4 nor 6 with "Unable to determine IP version from packet".
Result<void> UtunFamilyHeader(std::span<const std::byte> packet, std::span<std::byte, kUtunHeaderLen> header);

// Bytes of packet in a frame of frame_len bytes written to the socket (the frame minus its
// header; 0 for a frame shorter than the header).
std::size_t UtunPacketLen(std::size_t frame_len);

// Bytes of packet in a frame of frame_len bytes read from the socket. 0 only for a read of
// nothing (the end of the stream); a frame of 1 to 4 bytes carries no packet and is a
// MalformedFrame, never mistaken for the end of the stream.
Result<std::size_t> UtunReadLen(std::size_t frame_len);

}  // namespace corvane::tun
