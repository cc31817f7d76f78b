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

namespace {
// Only its address matters: it tells malformed-frame errors apart from every other error.
const char kMalformedFrameKind = 0;
}  // namespace

Error MalformedFrame(std::string detail) {
  return Error("malformed frame: " + std::move(detail)).with_kind(&kMalformedFrameKind);
}

bool IsMalformedFrame(const Error& err) { return err.kind() == &kMalformedFrameKind; }

std::string ErrnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace corvane::tun
