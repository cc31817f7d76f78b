// Latency probes through an outbound handler (`MeasureLatency`).
//
// A probe travels through the handler exactly as a flow routed there would: the handler's
// Dispatch gets a link over two pipes and a context whose outbound record names the probe
// target; our end of the pipes is an in-process stream connection, wrapped in a TLS client for
// "tls:" targets. The probe writes the probe content and times the arrival of the first byte of
// the answer, connection set-up and handshake included.
//
// A probe never fails: one that cannot complete (refused, TLS failure, empty answer, no answer)
// counts as the full timeout and is logged at info severity. Every task a probe starts has ended
// when MeasureLatency returns, so nothing of a probe outlives the caller's wait.
//
// Probes run on the measurement loop (MeasureLoop), a loop of their own: never on the stack loop,
// whose flows must not wait behind a handshake.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/exec/exec.h"
#include "common/result/result.h"
#include "engine/common/ctx/context.h"
#include "engine/common/net/destination.h"
#include "engine/features/outbound/outbound.h"

namespace ondrix::app::measure {

// A probe target "network:host:port"; the network "tls" is TCP wrapped in TLS whose server name
// is the host.
struct ProbeTarget {
  bool tls = false;
  std::string host;
  common::net::Destination dest;
};

// Fails with "invalid target in latency balancer" when the text does not split at ":" into
// exactly three parts, and with the destination's parse error (unknown network, bad port) after.
corvane::Result<ProbeTarget> ParseProbeTarget(std::string_view target);

// The time to the first byte of the answer, or `timeout`. Runs on the caller's executor (which
// must be a serial one); `c` ends the probe early (its result is then `timeout`).
boost::asio::awaitable<std::chrono::nanoseconds> MeasureLatency(ctx::Context c,
                                                                std::shared_ptr<features::outbound::Handler> handler,
                                                                ProbeTarget target, std::string content,
                                                                std::chrono::nanoseconds timeout);

// The one loop every balancer measures on: made on first use, runs on a thread of its own and is
// never destroyed (a probe still ending while the process exits finds it).
corvane::exec::SerialExecutor MeasureLoop();
// Whether the caller runs on that loop (where nothing may wait for a probe to end).
bool OnMeasureLoop();

}  // namespace ondrix::app::measure
