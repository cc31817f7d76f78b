// Linux backend: /dev/net/tun as a TUN device without packet information, addressed with the
// `ip` command (address, point-to-point peer and netmask, or IPv6 address with prefix length;
// then link up).
#ifdef __linux__

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "tun/addressing.h"
#include "tun/command.h"
#include "tun/fd_device.h"
#include "tun/tun.h"

namespace corvane::tun {

namespace {

class LinuxTun final : public FdTunDevice {
 public:
  using FdTunDevice::FdTunDevice;

  Result<std::size_t> Read(std::span<std::byte> buf) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return Fail(ErrnoText("read"), errno);
    }
  }

  Result<std::size_t> Write(std::span<const std::byte> packet) override {
    for (;;) {
      ssize_t n = ::write(fd_, packet.data(), packet.size());
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno != EINTR) return Fail(ErrnoText("write"), errno);
    }
  }
};

Result<std::unique_ptr<TunDevice>> open_device(std::string_view name) {
  if (name.size() >= IFNAMSIZ) return Fail("interface name too long: " + std::string(name));
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) return Fail(ErrnoText("open /dev/net/tun"), errno);
  ifreq ifr{};
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0) {
    int e = errno;
    ::close(fd);
    errno = e;
    return Fail(ErrnoText("ioctl TUNSETIFF"), e);
  }
  return std::unique_ptr<TunDevice>(std::make_unique<LinuxTun>(fd, std::string(ifr.ifr_name)));
}

}  // namespace

Result<std::unique_ptr<TunDevice>> OpenTunDevice(std::string_view name, std::string_view addr, std::string_view gw,
                                                 std::string_view mask, const std::vector<std::string>& /*dns*/) {
  CORVANE_TRY(dev, open_device(name));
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
