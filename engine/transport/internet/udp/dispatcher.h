// The UDP packet dispatcher: datagrams from many sources, each source one dispatched flow.
//
// The first datagram from a source dispatches a new flow through the routing Dispatcher; every
// datagram is then written into that flow's request pipe with its own destination, and every
// reply read from the flow's response pipe goes to the callback with its sender. A flow that
// stays idle for its time-out (the Outbound Timeout, else 120 s) is cancelled and forgotten; the
// next datagram from its source dispatches a new one.
//
// Dispatch never suspends (a stack callback may call it): it takes the table's write lock for
// the lookup and, for a new source, the routing Dispatch, which returns at once. An expiring
// flow removes only its own entry, so it never cuts off a newer flow of the same source; flows of
// sources that do not identify them (NoSource) are never stored in the table.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "common/exec/exec.h"
#include "engine/common/buf/buffer.h"
#include "engine/common/ctx/context.h"
#include "engine/common/net/destination.h"
#include "engine/common/signal/activity_timer.h"
#include "engine/features/routing/dispatcher.h"

namespace ondrix::transport::internet::udp {

struct Packet {
  common::buf::BufferPtr Payload;
  common::net::Destination Source;  // the peer that sent the reply
  common::net::Destination Target;  // not filled on this path
};

using ResponseCallback = std::function<void(const ctx::Context& c, Packet packet)>;

class Dispatcher : public std::enable_shared_from_this<Dispatcher> {
 public:
  // `fallback` runs the flows whose context carries no engine executor.
  Dispatcher(std::shared_ptr<features::routing::Dispatcher> dispatcher, ResponseCallback callback,
             std::optional<corvane::exec::SerialExecutor> fallback = std::nullopt);
  ~Dispatcher();

  void Dispatch(const ctx::Context& c, common::net::Destination destination, common::buf::BufferPtr payload);
  // Forgets the flow of `source` (closing its request side); with `entry`, only when it is still
  // that flow.
  void RemoveRay(const common::net::Destination& source, const void* entry = nullptr);

  // Flows in the table, for tests.
  std::size_t Size() const;

 private:
  struct connEntry;
  std::shared_ptr<connEntry> getInboundRay(const ctx::Context& c, bool no_source,
                                           const common::net::Destination& source,
                                           const common::net::Destination& dest);

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<connEntry>> conns_;
  std::shared_ptr<features::routing::Dispatcher> dispatcher_;
  ResponseCallback callback_;
  std::optional<corvane::exec::SerialExecutor> fallback_;
};

std::shared_ptr<Dispatcher> NewDispatcher(std::shared_ptr<features::routing::Dispatcher> dispatcher,
                                          ResponseCallback callback,
                                          std::optional<corvane::exec::SerialExecutor> fallback = std::nullopt);

}  // namespace ondrix::transport::internet::udp
