// The process-wide handler slots (bridge-internal). Filled at start-up before packets flow and
// read without a lock afterwards.
#pragma once

#include "core/tcp_conn.h"
#include "core/udp_conn.h"

#include <optional>

namespace corvane::core {

struct tcpHandlerSlot {
  std::shared_ptr<TCPConnHandler> handler;
  std::optional<exec::SerialExecutor> executor;
};
struct udpHandlerSlot {
  std::shared_ptr<UDPConnHandler> handler;
  std::optional<exec::SerialExecutor> executor;
};

const tcpHandlerSlot& tcpConnHandler();
const udpHandlerSlot& udpConnHandler();

}  // namespace corvane::core
