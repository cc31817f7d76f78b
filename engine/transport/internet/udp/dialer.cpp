// The "udp" transport: a system UDP socket that sends to one destination.
#include "engine/transport/internet/dial.h"

namespace ondrix::transport::internet::udp {
namespace {

asio::awaitable<Result<ConnectionPtr>> DialUDP(ctx::Context c, common::net::Destination dest,
                                               const MemoryStreamConfig* settings) {
  const SocketConfig* sockopt = settings && settings->SocketSettings ? &*settings->SocketSettings : nullptr;
  co_return co_await DialSystem(std::move(c), std::move(dest), sockopt);
}

}  // namespace
}  // namespace ondrix::transport::internet::udp

extern "C" const int ondrix_transport_udp_anchor =
    (ondrix::transport::internet::RegisterTransportDialer("udp", &ondrix::transport::internet::udp::DialUDP), 1);
