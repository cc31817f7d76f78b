// Stream settings as a handler holds them, and the tables of transports.
//
// ToMemoryStreamConfig decodes a handler's StreamConfig once, when the handler is built: the
// transport's own settings (falling back to the global transport settings, then to the
// transport's defaults), the security layer's settings and the socket options. The transport
// dialer table maps a protocol name to its dial function; only "tcp" and "udp" are built, and
// Supported names what a handler may use.
#pragma once

#include <google/protobuf/message.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "common/result/result.h"
#include "engine/common/ctx/context.h"
#include "engine/common/net/destination.h"
#include "engine/transport/internet/config.pb.h"
#include "engine/transport/internet/connection.h"
#include "engine/transport/internet/sockopt.h"

namespace ondrix::transport::internet {

using StreamConfig = ::ondrix::core::transport::internet::StreamConfig;
using TransportProtocol = ::ondrix::core::transport::internet::TransportProtocol;

struct MemoryStreamConfig {
  std::string ProtocolName;
  std::shared_ptr<const google::protobuf::Message> ProtocolSettings;
  std::string SecurityType;
  std::shared_ptr<const google::protobuf::Message> SecuritySettings;  // none without security
  std::optional<SocketConfig> SocketSettings;
};

// "tcp", "udp", "mkcp", "websocket", "http", "domainsocket"; "unknown" for other values.
std::string TransportProtocolName(TransportProtocol p);

// The protocol name of `stream` ("tcp" for none), its settings, security and socket options.
Result<MemoryStreamConfig> ToMemoryStreamConfig(const StreamConfig* stream);

// The default settings of a transport: "unknown transport protocol: <name>" when it has none.
Result<std::unique_ptr<google::protobuf::Message>> CreateTransportConfig(std::string_view name);

using DialFunc = std::function<asio::awaitable<Result<ConnectionPtr>>(ctx::Context c, common::net::Destination dest,
                                                                      const MemoryStreamConfig* settings)>;
// Registering a name twice is a bug in the build and ends the process.
void RegisterTransportDialer(std::string name, DialFunc fn);
const DialFunc* FindTransportDialer(std::string_view name);

// Whether this build carries flows over `settings`: plain TCP or UDP without a security layer.
// Otherwise the error names what is missing.
Result<void> Supported(const MemoryStreamConfig& settings);

}  // namespace ondrix::transport::internet
