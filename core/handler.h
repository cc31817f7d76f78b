// The process-wide handler slots (bridge-internal). Filled at start-up before packets flow and
// read without a lock afterwards.
#pragma once

#include "core/tcp_conn.h"
#include "core/udp_conn.h"

namespace corvane::core {

struct tcpHandlerSlot {
  std::shared_ptr<TCPConnHandler> handler;
  boost::asio::any_io_executor executor;
};
struct udpHandlerSlot {
  std::shared_ptr<UDPConnHandler> handler;
  boost::asio::any_io_executor executor;
};

const tcpHandlerSlot& tcpConnHandler();
const udpHandlerSlot& udpConnHandler();

}  // namespace corvane::core
