/*
 * Chooses who opens a flow's socket. Dial looks up a registered dial function by name, from the
 * settings' protocol for TCP and the fixed "udp" for UDP, and passes on its result unchanged.
 * DialUDP and DialSystem skip that lookup and go to the effective system dialer, taking the local
 * address from the Outbound in the context. A missing dial function or an unknown network comes
 * back as an error result.
 */
#include "engine/transport/internet/dial.h"

#include "engine/common/errors/errors.h"
#include "engine/common/session/session.h"
#include "engine/transport/internet/system_dialer.h"

namespace ondrix::transport::internet {
namespace {

namespace net = common::net;
namespace session = common::session;
constexpr common::errors::Module newError{"transport/internet"};

// The result points into the settings, so it lives no longer than they do.
const SocketConfig* SocketSettingsOf(const MemoryStreamConfig* settings) {
  return settings && settings->SocketSettings ? &*settings->SocketSettings : nullptr;
}

}  // namespace

asio::awaitable<Result<ConnectionPtr>> Dial(ctx::Context c, net::Destination dest, const MemoryStreamConfig* settings) {
  if (dest.network == net::Network::TCP) {
    // Lives in the coroutine's frame, so the pointer taken from it below stays valid until the
    // awaited dial function has finished.
    std::optional<MemoryStreamConfig> defaults;
    if (!settings) {
      auto d = ToMemoryStreamConfig(nullptr);
      if (!d) co_return corvane::Fail(newError("failed to create default stream settings").Base(d.take_error()));
      defaults = std::move(*d);
      settings = &*defaults;
    }
    const DialFunc* fn = FindTransportDialer(settings->ProtocolName);
    if (!fn) co_return corvane::Fail(newError(settings->ProtocolName, " dialer not registered").AtError());
    co_return co_await (*fn)(std::move(c), std::move(dest), settings);
  }
  if (dest.network == net::Network::UDP) {
    // Settings may still be null here: unlike the TCP branch, this one fills in no defaults.
    const DialFunc* fn = FindTransportDialer("udp");
    if (!fn) co_return corvane::Fail(newError("UDP dialer not registered").AtError());
    co_return co_await (*fn)(std::move(c), std::move(dest), settings);
  }
  co_return corvane::Fail(newError("unknown network ", net::NetworkName(dest.network)));
}

asio::awaitable<Result<PacketConnPtr>> DialUDP(ctx::Context c, const MemoryStreamConfig* settings) {
  // Without a gateway: the wildcard address of both families, an ephemeral port.
  asio::ip::udp::endpoint local(asio::ip::address_v6::any(), 0);
  // A Gateway that is not an IP address is passed over, leaving the wildcard. The context is read
  // here because the call below moves it away.
  if (auto outbound = session::OutboundFromContext(c); outbound && outbound->Gateway && outbound->Gateway->IsIP()) {
    local = asio::ip::udp::endpoint(outbound->Gateway->ToAsio(), 0);
  }
  co_return co_await EffectiveSystemDialer()->ListenPacket(std::move(c), local, SocketSettingsOf(settings));
}

asio::awaitable<Result<ConnectionPtr>> DialSystem(ctx::Context c, net::Destination dest, const SocketConfig* sockopt) {
  std::optional<net::Address> source;
  // The Gateway goes on as it is, IP or not; without an Outbound the source stays empty.
  if (auto outbound = session::OutboundFromContext(c)) source = outbound->Gateway;
  co_return co_await EffectiveSystemDialer()->Dial(std::move(c), std::move(source), std::move(dest), sockopt);
}

}  // namespace ondrix::transport::internet
