#include "tun/fd_device.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvane::tun {

Result<void> FdTunDevice::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  return Ok();
}

std::string ErrnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace corvane::tun
