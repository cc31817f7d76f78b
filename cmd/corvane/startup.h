// The start-up steps of the entry point that are more than a line, the packet pump and the
// shutdown. main.cpp runs them in order; keeping them here lets tests run each one without
// starting the daemon.
//
// Owns nothing process-wide except the signal queue's pipe: the TUN device, the stack handle and
// the filter are made by main.cpp and live until the process ends.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/exec/exec.h"
#include "common/log/log.h"
#include "common/result/result.h"
#include "core/lwip.h"
#include "filter/drop_counter.h"
#include "filter/packet_writer.h"
#include "tun/tun.h"

namespace corvane::cmd {

// Registers the core options into commandLine() and points their `args` members at the cells.
void registerCoreFlags();

// "debug", "info", "warn", "error" or "none" in any letter case; anything else fails with
// "unsupport logging level".
Result<log::LogLevel> parseLogLevel(std::string_view name);

// Splits at every comma: "a,b" gives "a", "b"; "a,,b" keeps the empty word; "" gives one "".
std::vector<std::string> splitDnsList(std::string_view text);

// The stack handle and the TUN device seen as packet writers, so that the filters can sit in
// front of the one and write replies into the other.
class stackWriter final : public filter::PacketWriter {
 public:
  explicit stackWriter(core::LWIPStack& stack) : stack_(stack) {}
  Result<std::size_t> Write(std::span<const std::byte> packet) override { return stack_.Write(packet); }
  Result<std::size_t> WriteSegments(std::span<const std::byte> packet, std::uint16_t segment_size) override {
    return stack_.InputSegments(packet, segment_size);
  }

 private:
  core::LWIPStack& stack_;
};

class tunWriter final : public filter::PacketWriter {
 public:
  explicit tunWriter(tun::TunDevice& dev) : dev_(dev) {}
  Result<std::size_t> Write(std::span<const std::byte> packet) override { return dev_.Write(packet); }

 private:
  tun::TunDevice& dev_;
};

// Offload is asked for unless the environment says CORVANE_TUN_OFFLOAD=off (for comparing the
// two paths and for running the daemon's tests on the ordinary one).
tun::OffloadRequest tunOffloadRequest();

// On a device that takes large TCP segments, lets the stack send them there whole, each with the
// header that tells the kernel to cut it at the connection's MSS.
void registerSegmentOutput(tun::TunDevice& dev);

// Chooses the filter in front of the stack and logs the choice: the relay filter when `relay`,
// else the echo filter when `delay_ms` > 0, else none (nullptr: packets go straight to `stack`).
std::unique_ptr<filter::Filter> chooseFilter(filter::PacketWriter& stack, filter::PacketWriter& tunDev, bool relay,
                                             std::int64_t delay_ms, const std::string& sendThrough);

// The relay's send-through address must not be one of the TUN interface's own: relayed ICMP
// messages sent from it would be routed back into the TUN and relayed again, until the
// descriptors ran out. Fails with a message saying so; any other text (not an IPv4 address, an
// address of another interface, none at all) passes.
Result<void> checkSendThrough(const std::string& tunName, const std::string& sendThrough);

// Runs the set-up action of `proxyType`, then the "dnsfallback" one when the `dnsFallback` option
// is registered and set. Errors: "unsupported proxy type", "DNS fallback connection handler not
// found, build with `dnsfallback` tag".
Result<void> setUpHandlers();

// True for the errors with which the stack refuses one packet it cannot take ("unknown IP
// version", "short IPv4 packet", "short IPv6 packet", "packet not handled"): told by their kind,
// never by their text.
bool isRejectedPacket(const Error& err);

// The packet pump: the device's only reader, an asynchronous TUN read on the stack loop. Runs
// `loop` on the calling thread (which becomes the stack loop's one thread) until the device
// reports end of stream (Ok) or something fails (the error, for "copying data failed: %v"); then
// the loop stops. On a device with offload each packet comes with its virtio-net header: a
// partial checksum is completed (except TCP's, which the stack never reads), a large TCP segment
// goes to the stack whole (WriteSegments) and a large UDP packet is cut into its datagrams. Each time the device is
// readable the pump takes the packets that are ready in a burst (at most kPumpBurst, never waiting inside one) and
// hands them to `writer`, posting the coroutine wakes the burst made once it ends; then it lets the loop run what those
// wakes made ready (the flow handlers' coroutines, on this same thread) before it reads again. A packet the stack
// refuses is only that packet's problem: it is dropped and counted in `drops`, with a debug line at most once a second,
// and so is a frame the device reports malformed (tun::IsMalformedFrame). A read error, any other write error and a
// write of fewer bytes than read ("short write") end the pump.
Result<void> pumpPackets(exec::Loop& loop, tun::TunDevice& dev, filter::PacketWriter& writer,
                         filter::DropCounter& drops);
// The same on a loop of its own.
Result<void> pumpPackets(tun::TunDevice& dev, filter::PacketWriter& writer, filter::DropCounter& drops);

inline constexpr int kPumpBurst = 32;
// The largest IP packet: what a device with offload may hand over in one read (a large TCP
// segment). The pump reads into one buffer of this size for its whole life.
inline constexpr std::size_t kPumpBufferSize = 0xFFFF;

// The termination signals: SIGINT, SIGTERM and SIGHUP (SIGKILL cannot be caught). Subscribing
// blocks them in the calling thread and in every thread it starts afterwards, so call it before
// the first thread of the process starts; from then on they are held pending instead of ending
// the process, and waitForSignal takes the first one. A signal that comes again while it is still
// pending is merged with it, and one that comes while stop runs is not waited for.
Result<void> subscribeTerminationSignals();
int waitForSignal();

// Shutdown: stops fake DNS when it is set (which saves its mapping file); a failure is logged as
// "Error stopping Fake DNS: %v".
void stop();

}  // namespace corvane::cmd
