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
#include "tun/vnet_header.h"

namespace corvane::tun {

// Whether to ask the kernel for offload (Linux): packets then cross with a virtio-net header,
// TCP segments of up to 64 KiB cross whole in both directions and checksums may be partial.
enum class OffloadRequest { Off, Try };

// What the kernel agreed to on an open device.
struct TunOffload {
  bool vnet_hdr = false;  // every packet crosses with a VnetHeader (ReadPacket / WritePacket)
  bool csum = false;      // packets may arrive with a partial checksum
  bool tso4 = false;      // IPv4 TCP segments larger than the MTU, both directions
  bool tso6 = false;      // the same for IPv6
  bool uso = false;       // UDP packets that stand for several datagrams may arrive
  std::string note;       // why offload is off, when it was asked for and refused

  // "checksum, TSO4, TSO6, USO" or "off" (with the note), for the start-up log.
  std::string Describe() const;
};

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

  // What crosses besides the packets; all off on a device opened without offload (always on
  // macOS).
  virtual TunOffload Offload() const { return {}; }
  // One packet and its header as the kernel wrote it (a zero header on a device without
  // offload). On a device with offload, Read and Write carry ordinary packets only: Read
  // completes a partial checksum and reports a large segment as a malformed frame, Write sends a
  // zero header.
  virtual Result<std::size_t> ReadPacket(std::span<std::byte> buf, VnetHeader& hdr) {
    hdr = {};
    return Read(buf);
  }
  // One packet described by `hdr`; the count of packet bytes written. A device without offload
  // takes only a zero header.
  virtual Result<std::size_t> WritePacket(const VnetHeader& hdr, std::span<const std::byte> packet) {
    if (hdr != VnetHeader{}) return Fail("TUN device without offload");
    return Write(packet);
  }
};

// A frame read from the device that holds no packet (a utun frame no longer than its family
// header). It is that frame's problem only: the pump drops and counts it and reads on.
Error MalformedFrame(std::string detail);
bool IsMalformedFrame(const Error& err);

// Opens the device and addresses it. The DNS server list is accepted and not used. Errors:
// the open error unchanged, "invalid IP address", "parse IPv6 prefixlen failed: %v", the
// command's error, or "%v, output: %s" when the command failed and printed something.
// With OffloadRequest::Try (Linux) the device is opened with the virtio-net header and the
// checksum, TSO4, TSO6 and (where the kernel has it) USO offloads; when the kernel refuses any
// part of that, it is opened as without the request, and Offload() says why.
Result<std::unique_ptr<TunDevice>> OpenTunDevice(std::string_view name, std::string_view addr, std::string_view gw,
                                                 std::string_view mask, const std::vector<std::string>& dns,
                                                 OffloadRequest offload = OffloadRequest::Off);

// Opens the device without addressing it (tests and benchmarks that address it themselves).
Result<std::unique_ptr<TunDevice>> OpenUnaddressedTunDevice(std::string_view name, OffloadRequest offload);

// True when the address has no IPv4 (4-byte) form but has a 16-byte form.
bool isIPv6(std::string_view addr);

}  // namespace corvane::tun
