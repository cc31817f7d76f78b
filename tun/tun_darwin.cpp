// macOS backend: a utun interface through the kernel control socket, addressed with
// `ifconfig`. Every frame on the socket carries the 4-byte family header of utun_framing.h,
// stripped on read and added on write.
#ifdef __APPLE__

#include <net/if_utun.h>
#include <sys/ioctl.h>
#include <sys/kern_control.h>
#include <sys/socket.h>
#include <sys/sys_domain.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "tun/addressing.h"
#include "tun/command.h"
#include "tun/fd_device.h"
#include "tun/tun.h"
#include "tun/utun_framing.h"

namespace corvane::tun {

namespace {

// One readv or writev moves one frame: the header goes to or from a small local array and the
// packet straight to or from the caller's buffer, so the packet needs no second buffer.
class Utun final : public FdTunDevice {
 public:
  using FdTunDevice::FdTunDevice;

  Result<std::size_t> Read(std::span<std::byte> buf) override {
    std::array<std::byte, kUtunHeaderLen> header{};
    iovec iov[2] = {{header.data(), header.size()}, {buf.data(), buf.size()}};
    for (;;) {
      ssize_t n = ::readv(fd_, iov, 2);
      // n counts the header too; UtunReadLen turns it into the packet length, or an error for a
      // frame that holds no packet.
      if (n >= 0) return UtunReadLen(static_cast<std::size_t>(n));
      if (errno != EINTR) return Fail(ErrnoText("read"), errno);
    }
  }

  Result<std::size_t> Write(std::span<const std::byte> packet) override {
    std::array<std::byte, kUtunHeaderLen> header{};
    // The header is derived from the packet, so a packet it cannot be made for fails before
    // anything is written.
    auto framed = UtunFamilyHeader(packet, header);
    if (!framed) return Fail(framed.take_error());
    // iovec has no const form; writev only reads from the buffer.
    iovec iov[2] = {{header.data(), header.size()}, {const_cast<std::byte*>(packet.data()), packet.size()}};
    for (;;) {
      ssize_t n = ::writev(fd_, iov, 2);
      if (n >= 0) return UtunPacketLen(static_cast<std::size_t>(n));
      if (errno != EINTR) return Fail(ErrnoText("write"), errno);
    }
  }
};

Result<std::unique_ptr<TunDevice>> open_device(std::string_view name) {
  CORVANE_TRY(unit, UtunUnitForName(name));
  int fd = ::socket(PF_SYSTEM, SOCK_DGRAM, SYSPROTO_CONTROL);
  if (fd < 0) return Fail(ErrnoText("socket"), errno);
  ctl_info info{};
  // info starts zeroed and the copy stops one byte short of the field, so the name stays
  // terminated.
  std::strncpy(info.ctl_name, UTUN_CONTROL_NAME, sizeof info.ctl_name - 1);
  if (::ioctl(fd, CTLIOCGINFO, &info) < 0) {
    // The text is taken before close, which may change errno.
    std::string e = ErrnoText("ioctl CTLIOCGINFO");
    ::close(fd);
    return Fail(e);
  }
  sockaddr_ctl addr{};
  addr.sc_len = sizeof addr;
  addr.sc_family = AF_SYSTEM;
  addr.ss_sysaddr = AF_SYS_CONTROL;
  addr.sc_id = info.ctl_id;
  // Unit 0 lets the kernel choose; otherwise units count from 1, so unit 6 is utun5.
  addr.sc_unit = unit;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) {
    std::string e = ErrnoText("connect");
    ::close(fd);
    return Fail(e);
  }
  char ifname[IFNAMSIZ] = {};
  socklen_t len = sizeof ifname;
  // The kernel may have picked the number itself, so the name is read back rather than taken from
  // the argument.
  if (::getsockopt(fd, SYSPROTO_CONTROL, UTUN_OPT_IFNAME, ifname, &len) < 0) {
    std::string e = ErrnoText("getsockopt UTUN_OPT_IFNAME");
    ::close(fd);
    return Fail(e);
  }
  return std::unique_ptr<TunDevice>(std::make_unique<Utun>(fd, std::string(ifname)));
}

}  // namespace

Result<std::unique_ptr<TunDevice>> OpenUnaddressedTunDevice(std::string_view name, OffloadRequest /*offload*/) {
  return open_device(name);
}

Result<std::unique_ptr<TunDevice>> OpenTunDevice(std::string_view name, std::string_view addr, std::string_view gw,
                                                 std::string_view mask, const std::vector<std::string>& /*dns*/,
                                                 OffloadRequest /*offload: utun has none*/) {
  CORVANE_TRY(dev, open_device(name));
  // Addresses the interface by the name the kernel reported. From here on a failure destroys dev,
  // and its destructor closes the descriptor.
  CORVANE_TRY(args, BuildIfconfigArgs(dev->Name(), addr, gw, mask));
  args.insert(args.begin(), "ifconfig");
  // Standard error is not joined, so only what ifconfig prints on standard output can follow its
  // status in the error.
  auto outcome = CommandOutcome(RunCommand(args, /*combine_stderr=*/false));
  if (!outcome) return Fail(outcome.take_error());
  return dev;
}

}  // namespace corvane::tun

#endif  // __APPLE__
