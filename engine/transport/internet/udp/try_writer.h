// PacketTryWriter: a packet writer that can take a datagram without suspending.
//
// The UDP hand-off from a stack callback (which holds the stack's lock) must never wait: a
// writer with this role queues the datagram at once or drops it.
#pragma once

#include <optional>

#include "common/result/result.h"
#include "engine/common/buf/roles.h"

namespace ondrix::transport::internet::udp {

class PacketTryWriter {
 public:
  virtual ~PacketTryWriter() = default;
  // Success when queued or dropped because the queue is full; an error when the writer is
  // closed. The buffer is released whenever it is not queued.
  virtual corvane::Result<void> TryWritePacket(common::buf::BufferPtr b, std::optional<common::buf::UDPAddr> addr) = 0;
};

}  // namespace ondrix::transport::internet::udp
