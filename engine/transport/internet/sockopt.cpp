/*
 * Applies a handler's socket settings to a raw descriptor: first the mark, on Linux, for both
 * kinds of socket, then Fast Open for TCP or the TOS byte for the rest. The first option that
 * fails ends the call, and options set before it stay in place.
 */
#include "engine/transport/internet/sockopt.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "engine/common/errors/errors.h"

namespace ondrix::transport::internet {
namespace {

constexpr common::errors::Module newError{"transport/internet"};

corvane::Result<void> SetInt(int fd, int level, int option, int value, const char* name) {
  if (::setsockopt(fd, level, option, &value, sizeof value) == 0) return corvane::Ok();
  // Saved at once, because building the message below may change errno.
  int err = errno;
  return corvane::Fail(corvane::Error(std::string("setsockopt ") + name + ": " + std::strerror(err), err));
}

}  // namespace

corvane::Result<void> ApplyOutboundSocketOptions(int fd, bool tcp, const SocketConfig& config) {
#ifdef __linux__
  // The mark lets policy routing keep the daemon's own sockets out of the TUN it serves.
  if (config.mark() != 0) {
    if (auto r = SetInt(fd, SOL_SOCKET, SO_MARK, config.mark(), "SO_MARK"); !r) {
      return corvane::Fail(newError("failed to set mark").Base(r.take_error()));
    }
  }
#endif
  // Each case returns, so a TCP socket never reaches the TOS step below.
  if (tcp) {
    switch (config.tfo()) {
      case SocketConfig::Enable: return SetInt(fd, IPPROTO_TCP, TCP_FASTOPEN_CONNECT, 1, "TCP_FASTOPEN_CONNECT");
      case SocketConfig::Disable: return SetInt(fd, IPPROTO_TCP, TCP_FASTOPEN_CONNECT, 0, "TCP_FASTOPEN_CONNECT");
      // Any other value leaves the system's own Fast Open setting untouched.
      default: return corvane::Ok();
    }
  }
  // Zero means not configured, so the socket keeps its default.
  if (config.tos() > 0) {
    if (auto r = SetInt(fd, IPPROTO_IP, IP_TOS, config.tos(), "IP_TOS"); !r) {
      return corvane::Fail(newError("failed to set TOS").Base(r.take_error()));
    }
  }
  return corvane::Ok();
}

}  // namespace ondrix::transport::internet
