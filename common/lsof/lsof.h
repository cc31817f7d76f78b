// Process lookup: which local process owns a socket, and the chain of its ancestors.
//
// Owns the daemon's own executable name (fixed on first use) and, for the native lookup, what
// its scans of /proc saw, which is used only after it has been checked against the system
// again (see native_lookup.cpp); every answer is the system's as it is now. Two lookups exist
// and give the same names:
//   - `command`: the host's `lsof` and `ps`, run as child processes with argument lists (never
//     through a shell);
//   - `native` (Linux only): the kernel's socket tables and /proc, without child processes.
// The unqualified functions use `native` on Linux and `command` elsewhere.
//
// All functions are safe to call from any thread at the same time. They block the caller while
// the system answers, so the daemon calls them on the flow's own task, never inside a stack
// callback. Nothing is logged here: every failure is an error value for the caller to replace by
// its fallback name.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result/result.h"

namespace corvane::lsof {

// The parent of a process and the process's own command name.
struct PpidAndCommand {
  int ppid = 0;
  std::string command;
};

// The daemon's own executable base name ("" when it cannot be determined). Processes whose
// command name begins with it are never reported as socket owners.
const std::string& ExecutableName();

// `network` is "tcp" or "udp"; `address` the IP address as text (only used for "tcp"). A socket
// matches when either of its ends has that address and port (for "udp": that port).
Result<int> GetPidBySocket(std::string_view network, std::string_view address, std::uint16_t port);
Result<std::string> GetCommandNameBySocket(std::string_view network, std::string_view address, std::uint16_t port);
Result<PpidAndCommand> GetPpidAndCommand(int pid);
// Owner's command name first, then its ancestors up to the one whose parent is process 1.
Result<std::vector<std::string>> GetProcessesBySocket(std::string_view network, std::string_view address,
                                                      std::uint16_t port);

// The same for one flow whose both ends the caller knows: the application's socket is the one
// whose own end is `address`:`port` and whose other end is `remote_address`:`remote_port` (the
// destination it connected or sent to), or one that is not connected but bound there (a TCP
// listener, an unconnected UDP socket; bound to that address or to every address). Knowing both
// ends lets the kernel answer for that one socket instead of listing a port's. Where only the
// `command` lookup exists, the own end alone is asked, as by GetProcessesBySocket.
Result<int> GetPidByFlow(std::string_view network, std::string_view address, std::uint16_t port,
                         std::string_view remote_address, std::uint16_t remote_port);
Result<std::vector<std::string>> GetProcessesByFlow(std::string_view network, std::string_view address,
                                                    std::uint16_t port, std::string_view remote_address,
                                                    std::uint16_t remote_port);

namespace command {
Result<int> GetPidBySocket(std::string_view network, std::string_view address, std::uint16_t port);
Result<std::string> GetCommandNameBySocket(std::string_view network, std::string_view address, std::uint16_t port);
Result<PpidAndCommand> GetPpidAndCommand(int pid);
Result<std::vector<std::string>> GetProcessesBySocket(std::string_view network, std::string_view address,
                                                      std::uint16_t port);
}  // namespace command

#ifdef __linux__
namespace native {
Result<int> GetPidBySocket(std::string_view network, std::string_view address, std::uint16_t port);
Result<std::string> GetCommandNameBySocket(std::string_view network, std::string_view address, std::uint16_t port);
Result<PpidAndCommand> GetPpidAndCommand(int pid);
Result<std::vector<std::string>> GetProcessesBySocket(std::string_view network, std::string_view address,
                                                      std::uint16_t port);
Result<int> GetPidByFlow(std::string_view network, std::string_view address, std::uint16_t port,
                         std::string_view remote_address, std::uint16_t remote_port);
Result<std::vector<std::string>> GetProcessesByFlow(std::string_view network, std::string_view address,
                                                    std::uint16_t port, std::string_view remote_address,
                                                    std::uint16_t remote_port);
// Drops what earlier lookups remembered (benchmarks and tests of the cold path).
void ForgetOwners();
}  // namespace native
#endif

}  // namespace corvane::lsof
