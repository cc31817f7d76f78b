/*
 * Forwards every public lookup, with its result or error unchanged, to a namespace picked at
 * compile time, so a failure in one lookup is never retried with the other.
 */
#include "common/lsof/lsof.h"

namespace corvane::lsof {

#ifdef __linux__
namespace chosen = native;
#else
namespace chosen = command;
#endif

Result<int> GetPidBySocket(std::string_view network, std::string_view address, std::uint16_t port) {
  return chosen::GetPidBySocket(network, address, port);
}

Result<std::string> GetCommandNameBySocket(std::string_view network, std::string_view address, std::uint16_t port) {
  return chosen::GetCommandNameBySocket(network, address, port);
}

Result<PpidAndCommand> GetPpidAndCommand(int pid) { return chosen::GetPpidAndCommand(pid); }

Result<std::vector<std::string>> GetProcessesBySocket(std::string_view network, std::string_view address,
                                                      std::uint16_t port) {
  return chosen::GetProcessesBySocket(network, address, port);
}

// Names its namespace in each branch instead of using `chosen`, because `command` declares no flow
// lookups and the alias would not compile there.
Result<int> GetPidByFlow(std::string_view network, std::string_view address, std::uint16_t port,
                         std::string_view remote_address, std::uint16_t remote_port) {
#ifdef __linux__
  // Both addresses must parse even for "udp", else the result is "not found"; GetPidBySocket
  // ignores the address for "udp".
  return native::GetPidByFlow(network, address, port, remote_address, remote_port);
#else
  (void)remote_address;
  (void)remote_port;
  return command::GetPidBySocket(network, address, port);
#endif
}

Result<std::vector<std::string>> GetProcessesByFlow(std::string_view network, std::string_view address,
                                                    std::uint16_t port, std::string_view remote_address,
                                                    std::uint16_t remote_port) {
#ifdef __linux__
  return native::GetProcessesByFlow(network, address, port, remote_address, remote_port);
#else
  (void)remote_address;
  (void)remote_port;
  // Without the remote end, two "udp" flows from port 5000 to different destinations ask the same
  // question here.
  return command::GetProcessesBySocket(network, address, port);
#endif
}

}  // namespace corvane::lsof
