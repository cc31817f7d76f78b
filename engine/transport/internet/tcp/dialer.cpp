// The "tcp" transport: a plain system TCP connection.
//
// TLS and header disguises are not part of this build; a handler that asks for them is refused
// when it is built (internet::Supported), so they never reach this dial function.
#include "engine/common/errors/errors.h"
#include "engine/common/errors/logged.h"
#include "engine/common/session/session.h"
#include "engine/transport/internet/dial.h"

namespace ondrix::transport::internet::tcp {
namespace {

constexpr common::errors::Module newError{"transport/internet/tcp"};

asio::awaitable<Result<ConnectionPtr>> DialTCP(ctx::Context c, common::net::Destination dest,
                                               const MemoryStreamConfig* settings) {
  if (common::errors::Logged(corvane::Severity::Info))
    newError("dialing TCP to ", dest.String()).WriteToLog({common::session::ExportIDToError(c)});
  const SocketConfig* sockopt = settings && settings->SocketSettings ? &*settings->SocketSettings : nullptr;
  co_return co_await DialSystem(std::move(c), std::move(dest), sockopt);
}

}  // namespace
}  // namespace ondrix::transport::internet::tcp

extern "C" const int ondrix_transport_tcp_anchor =
    (ondrix::transport::internet::RegisterTransportDialer("tcp", &ondrix::transport::internet::tcp::DialTCP), 1);
