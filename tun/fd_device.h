// What both TUN backends share: a device over one descriptor that it owns (closing it, the
// interface name, the descriptor for waiting), and the text of a failed system call. Each
// backend adds only its own Read and Write.
#pragma once

#include <string>

#include "tun/tun.h"

namespace corvane::tun {

class FdTunDevice : public TunDevice {
 public:
  FdTunDevice(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  ~FdTunDevice() override { (void)FdTunDevice::Close(); }

  Result<void> Close() override;
  const std::string& Name() const override { return name_; }
  int Fd() const override { return fd_; }

 protected:
  int fd_;

 private:
  std::string name_;
};

// "<what>: <strerror(errno)>".
std::string ErrnoText(const char* what);

}  // namespace corvane::tun
