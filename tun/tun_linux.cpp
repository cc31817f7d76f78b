// Linux backend: /dev/net/tun as a TUN device without packet information, addressed with the
// `ip` command (address, point-to-point peer and netmask, or IPv6 address with prefix length;
// then link up). Asked for offload, it opens the device with the virtio-net header (little-endian,
// 10 bytes) and enables checksum, TSO4, TSO6 and, where the kernel has them, USO offloads; a
// kernel that refuses gets the device opened again the ordinary way.
#ifdef __linux__

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstring>

#include "tun/addressing.h"
#include "tun/command.h"
#include "tun/fd_device.h"
#include "tun/tun.h"

namespace corvane::tun {

namespace {

// UDP segmentation offload arrived in Linux 6.2, after the uapi headers some systems build with.
#ifndef TUN_F_USO4
#define TUN_F_USO4 0x20
#endif
#ifndef TUN_F_USO6
#define TUN_F_USO6 0x40
#endif

class LinuxTun final : public FdTunDevice {
 public:
  LinuxTun(int fd, std::string name, TunOffload offload)
      : FdTunDevice(fd, std::move(name)), offload_(std::move(offload)) {}

  Result<std::size_t> Read(std::span<std::byte> buf) override {
    if (!offload_.vnet_hdr) return read_plain(buf);
    VnetHeader hdr;
    CORVANE_TRY(n, ReadPacket(buf, hdr));
    if (n == 0) return n;
    CORVANE_TRY(in, PrepareInbound(hdr, buf.first(n)));
    if (in.kind != InboundPacket::Kind::Plain) return Fail(MalformedFrame("a large segment where one packet was read"));
    return n;
  }

  Result<std::size_t> Write(std::span<const std::byte> packet) override {
    if (!offload_.vnet_hdr) return write_plain(packet);
    return WritePacket(VnetHeader{}, packet);
  }

  TunOffload Offload() const override { return offload_; }

  Result<std::size_t> ReadPacket(std::span<std::byte> buf, VnetHeader& hdr) override {
    if (!offload_.vnet_hdr) {
      hdr = {};
      return read_plain(buf);
    }
    std::array<std::byte, kVnetHeaderLen> raw;
    iovec iov[2] = {{raw.data(), raw.size()}, {buf.data(), buf.size()}};
    for (;;) {
      ssize_t n = ::readv(fd_, iov, 2);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(ErrnoText("read"), errno);
      if (n == 0) return std::size_t{0};
      if (static_cast<std::size_t>(n) < kVnetHeaderLen) return Fail(MalformedFrame("short virtio-net header"));
      CORVANE_TRY(parsed, VnetHeader::parse(raw));
      hdr = parsed;
      return static_cast<std::size_t>(n) - kVnetHeaderLen;
    }
  }

  Result<std::size_t> WritePacket(const VnetHeader& hdr, std::span<const std::byte> packet) override {
    if (!offload_.vnet_hdr) return FdTunDevice::WritePacket(hdr, packet);
    std::array<std::byte, kVnetHeaderLen> raw;
    hdr.emit(raw);
    iovec iov[2] = {{raw.data(), raw.size()}, {const_cast<std::byte*>(packet.data()), packet.size()}};
    for (;;) {
      ssize_t n = ::writev(fd_, iov, 2);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(ErrnoText("write"), errno);
      return static_cast<std::size_t>(n) > kVnetHeaderLen ? static_cast<std::size_t>(n) - kVnetHeaderLen : 0;
    }
  }

 private:
  Result<std::size_t> read_plain(std::span<std::byte> buf) {
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return Fail(ErrnoText("read"), errno);
    }
  }

  Result<std::size_t> write_plain(std::span<const std::byte> packet) {
    for (;;) {
      ssize_t n = ::write(fd_, packet.data(), packet.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return Fail(ErrnoText("write"), errno);
    }
  }

  TunOffload offload_;
};

Result<int> attach(std::string_view name, short flags, ifreq& ifr) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoText("open /dev/net/tun"), errno);
  ifr = ifreq{};
  ifr.ifr_flags = flags;
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return Fail(ErrnoText("ioctl TUNSETIFF"), e);
  }
  return fd;
}

// Sets the descriptor (attached with IFF_VNET_HDR) up for offload; what the kernel agreed to, or
// why it refused.
Result<TunOffload> enable_offload(int fd) {
  // The header's fields in little-endian order whatever the host's; a kernel without the ioctl
  // uses the host's order, which is the same on a little-endian host.
  int le = 1;
  if (::ioctl(fd, TUNSETVNETLE, &le) < 0 && std::endian::native != std::endian::little) {
    return Fail(ErrnoText("ioctl TUNSETVNETLE"));
  }
  int size = static_cast<int>(kVnetHeaderLen);
  if (::ioctl(fd, TUNSETVNETHDRSZ, &size) < 0) return Fail(ErrnoText("ioctl TUNSETVNETHDRSZ"));
  const unsigned base = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
  for (unsigned flags : {base | TUN_F_USO4 | TUN_F_USO6, base}) {
    if (::ioctl(fd, TUNSETOFFLOAD, flags) == 0) {
      TunOffload o;
      o.vnet_hdr = o.csum = o.tso4 = o.tso6 = true;
      o.uso = (flags & TUN_F_USO4) != 0;
      return o;
    }
  }
  return Fail(ErrnoText("ioctl TUNSETOFFLOAD"));
}

Result<std::unique_ptr<TunDevice>> open_device(std::string_view name, OffloadRequest request) {
  if (name.size() >= IFNAMSIZ) return Fail("interface name too long: " + std::string(name));
  ifreq ifr{};
  TunOffload offload;
  if (request == OffloadRequest::Try) {
    auto fd = attach(name, IFF_TUN | IFF_NO_PI | IFF_VNET_HDR, ifr);
    if (fd) {
      auto enabled = enable_offload(*fd);
      if (enabled)
        return std::unique_ptr<TunDevice>(std::make_unique<LinuxTun>(*fd, std::string(ifr.ifr_name), *enabled));
      offload.note = enabled.error().text();
      // Closing the descriptor removes the interface it made; the ordinary open makes it again.
      ::close(*fd);
    } else {
      offload.note = fd.error().text();
    }
  }
  CORVANE_TRY(fd, attach(name, IFF_TUN | IFF_NO_PI, ifr));
  return std::unique_ptr<TunDevice>(std::make_unique<LinuxTun>(fd, std::string(ifr.ifr_name), std::move(offload)));
}

}  // namespace

Result<std::unique_ptr<TunDevice>> OpenUnaddressedTunDevice(std::string_view name, OffloadRequest offload) {
  return open_device(name, offload);
}

Result<std::unique_ptr<TunDevice>> OpenTunDevice(std::string_view name, std::string_view addr, std::string_view gw,
                                                 std::string_view mask, const std::vector<std::string>& /*dns*/,
                                                 OffloadRequest offload) {
  CORVANE_TRY(dev, open_device(name, offload));
  CORVANE_TRY(cmds, BuildIpCommands(dev->Name(), addr, gw, mask));
  for (auto& args : cmds) {
    args.insert(args.begin(), "ip");
    // `ip` explains its failures on standard error, so both streams make up the output.
    auto outcome = CommandOutcome(RunCommand(args, /*combine_stderr=*/true));
    if (!outcome) return Fail(outcome.take_error());
  }
  return dev;
}

}  // namespace corvane::tun

#endif  // __linux__
