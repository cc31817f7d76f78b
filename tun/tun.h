// tun: opening and addressing the layer-3 TUN interface that carries the host's traffic.
//
// Owns the device descriptor. A device hands out whole IP packets: each Read returns exactly one
// packet without any framing header, each Write sends exactly one. OpenTunDevice opens the
// device with the given name, then gives it its address by running the system's interface
// configuration command; routes, MTU and DNS are set up elsewhere. Backends: Linux
// (/dev/net/tun with the `ip` command, tun_linux.cpp) and macOS (utun with `ifconfig`,
// tun_darwin.cpp, compiled only on Apple systems).
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result/result.h"

namespace corvane::tun {

class TunDevice {
 public:
  virtual ~TunDevice() = default;
  // One IP packet into buf; the count of its bytes.
  virtual Result<std::size_t> Read(std::span<std::byte> buf) = 0;
  // One IP packet; the count written.
  virtual Result<std::size_t> Write(std::span<const std::byte> packet) = 0;
  // Idempotent; the destructor closes too.
  virtual Result<void> Close() = 0;
  // The interface's actual name (on macOS the kernel-assigned utun name).
  virtual const std::string& Name() const = 0;
  // The descriptor, for waiting on readability; -1 once closed.
  virtual int Fd() const = 0;
};

// A frame read from the device that holds no packet (a utun frame no longer than its family
// header). It is that frame's problem only: the pump drops and counts it and reads on.
Error MalformedFrame(std::string detail);
bool IsMalformedFrame(const Error& err);

// Opens the device and addresses it. The DNS server list is accepted and not used. Errors:
// the open error unchanged, "invalid IP address", "parse IPv6 prefixlen failed: %v", the
// command's error, or "%v, output: %s" when the command failed and printed something.
Result<std::unique_ptr<TunDevice>> OpenTunDevice(std::string_view name, std::string_view addr, std::string_view gw,
                                                 std::string_view mask, const std::vector<std::string>& dns);

// True when the address has no IPv4 (4-byte) form but has a 16-byte form.
bool isIPv6(std::string_view addr);

}  // namespace corvane::tun
