/*
 * Applies the utun naming and framing rules as free functions that share no state and report bad
 * input through Result. A name becomes a control unit, and a packet's version nibble selects the
 * family header. Short frames are treated differently by direction: UtunPacketLen turns them into
 * 0, while UtunReadLen fails unless the frame is empty.
 */
#include "tun/utun_framing.h"

#include <string>

#include "tun/tun.h"

#include <charconv>

namespace corvane::tun {

Result<std::uint32_t> UtunUnitForName(std::string_view name) {
  if (name.empty()) return std::uint32_t{0};
  constexpr std::string_view prefix = "utun";
  std::string_view digits = name.substr(name.size() < prefix.size() ? name.size() : prefix.size());
  std::uint32_t n = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  // from_chars stops at the first non-digit without an error, so "utun5a" parses as 5 and only ptr
  // falling short of the end reveals it; overflow shows in ec.
  bool all_digits = !digits.empty() && ptr == digits.data() + digits.size() && ec == std::errc{};
  // UINT32_MAX is refused because n + 1 would wrap to 0, the unit that lets the kernel pick.
  if (!name.starts_with(prefix) || !all_digits || n == UINT32_MAX) {
    return Fail("Interface name must be utun[0-9]+");
  }
  return n + 1;
}

Result<void> UtunFamilyHeader(std::span<const std::byte> packet, std::span<std::byte, kUtunHeaderLen> header) {
  std::uint32_t family = 0;
  if (!packet.empty()) {
    switch (static_cast<std::uint8_t>(packet[0]) >> 4) {
      case 4: family = kUtunAfInet; break;
      case 6: family = kUtunAfInet6; break;
      default: break;
    }
  }
  if (family == 0) return Fail("Unable to determine IP version from packet");
  header[0] = std::byte{0};
  header[1] = std::byte{0};
  header[2] = std::byte{0};
  header[3] = std::byte(static_cast<std::uint8_t>(family));
  return Ok();
}

std::size_t UtunPacketLen(std::size_t frame_len) { return frame_len < kUtunHeaderLen ? 0 : frame_len - kUtunHeaderLen; }

Result<std::size_t> UtunReadLen(std::size_t frame_len) {
  if (frame_len == 0) return std::size_t{0};
  if (frame_len <= kUtunHeaderLen) {
    return Fail(MalformedFrame("utun frame of " + std::to_string(frame_len) + " bytes"));
  }
  return frame_len - kUtunHeaderLen;
}

}  // namespace corvane::tun
