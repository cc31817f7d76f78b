/*
 * Holds the closing of an owned descriptor, the malformed-frame error kind and the texts for
 * offload and failed system calls. MalformedFrame and IsMalformedFrame agree through the address
 * of one constant, so callers need not compare texts.
 */
#include "tun/fd_device.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace corvane::tun {

Result<void> FdTunDevice::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Makes a second Close, such as the destructor's, do nothing; otherwise it could close a
    // descriptor number reused since.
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

std::string TunOffload::Describe() const {
  if (!vnet_hdr) return note.empty() ? "off" : "off (" + note + ")";
  std::string out;
  auto add = [&](bool on, const char* what) {
    if (!on) return;
    if (!out.empty()) out += ", ";
    out += what;
  };
  add(csum, "checksum");
  add(tso4, "TSO4");
  add(tso6, "TSO6");
  add(uso, "USO");
  return out.empty() ? "virtio-net header only" : out;
}

// Call it before anything else can change errno.
std::string ErrnoText(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

}  // namespace corvane::tun
