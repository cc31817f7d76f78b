/*
 * Pairs one TCP and one UDP handler with their executors in function-local statics, built on first
 * use; registering again replaces the whole pair.
 */
#include "core/handler.h"

namespace corvane::core {
namespace {
tcpHandlerSlot& tcpSlot() {
  static tcpHandlerSlot slot;
  return slot;
}
udpHandlerSlot& udpSlot() {
  static udpHandlerSlot slot;
  return slot;
}
}  // namespace

void RegisterTCPConnHandler(std::shared_ptr<TCPConnHandler> handler, exec::SerialExecutor executor) {
  tcpSlot() = {std::move(handler), std::move(executor)};
}

void RegisterUDPConnHandler(std::shared_ptr<UDPConnHandler> handler, exec::SerialExecutor executor) {
  udpSlot() = {std::move(handler), std::move(executor)};
}

// Until registration the slot holds a null handler and an empty executor.
const tcpHandlerSlot& tcpConnHandler() { return tcpSlot(); }
const udpHandlerSlot& udpConnHandler() { return udpSlot(); }

}  // namespace corvane::core
