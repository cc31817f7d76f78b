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

Result<std::string> GetCommandNameBySocket(std::string_view network, std::string_view address,
                                           std::uint16_t port) {
  return chosen::GetCommandNameBySocket(network, address, port);
}

Result<PpidAndCommand> GetPpidAndCommand(int pid) { return chosen::GetPpidAndCommand(pid); }

Result<std::vector<std::string>> GetProcessesBySocket(std::string_view network,
                                                      std::string_view address,
                                                      std::uint16_t port) {
  return chosen::GetProcessesBySocket(network, address, port);
}

}  // namespace corvane::lsof
