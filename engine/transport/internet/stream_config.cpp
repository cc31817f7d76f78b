/*
 * Turns a protobuf StreamConfig into the in-memory settings a dial uses, and keeps the
 * process-wide table from transport name to dial function. The protocol name is settled first,
 * because the stream's own list, the global list and the built-in defaults are then searched by it
 * in that order. Supported judges the finished result separately, so a config may decode well and
 * still be refused.
 */
#include "engine/transport/internet/stream_config.h"

#include <map>
#include <mutex>

#include "engine/common/errors/errors.h"
#include "engine/common/serial/typed_message.h"
#include "engine/transport/internet/global_settings.h"
#include "engine/transport/internet/tcp/config.pb.h"

namespace ondrix::transport::internet {
namespace {

constexpr common::errors::Module newError{"transport/internet"};

struct Tables {
  std::mutex mu;
  std::map<std::string, DialFunc, std::less<>> dialers;
};
// Built on first use because the tcp and udp dialers register from static initialisers, whose
// order across source files the language leaves open; a plain global might not be constructed yet.
Tables& tables() {
  static Tables* t = new Tables;  // never destroyed: flows may dial while the process exits
  return *t;
}

// The first entry of `list` for `name`, decoded.
template <class List>
Result<std::unique_ptr<google::protobuf::Message>> FindSettings(const List& list, const std::string& name,
                                                                bool& found) {
  for (const auto& tc : list) {
    // An explicit name outranks the enum: an entry with no name and TCP matches "tcp", while one
    // named "udp" matches "udp" whatever its enum says.
    std::string n = tc.protocol_name().empty() ? TransportProtocolName(tc.protocol()) : tc.protocol_name();
    if (n != name) continue;
    // Set before decoding, so an entry that matches but fails to decode yields an error instead of
    // counting as absent.
    found = true;
    return common::serial::GetInstance(tc.settings());
  }
  found = false;
  return std::unique_ptr<google::protobuf::Message>();
}

}  // namespace

std::string TransportProtocolName(TransportProtocol p) {
  switch (p) {
    case ::ondrix::core::transport::internet::TCP: return "tcp";
    case ::ondrix::core::transport::internet::UDP: return "udp";
    case ::ondrix::core::transport::internet::MKCP: return "mkcp";
    case ::ondrix::core::transport::internet::WebSocket: return "websocket";
    case ::ondrix::core::transport::internet::HTTP: return "http";
    case ::ondrix::core::transport::internet::DomainSocket: return "domainsocket";
    default: return "unknown";
  }
}

Result<std::unique_ptr<google::protobuf::Message>> CreateTransportConfig(std::string_view name) {
  if (name == "tcp")
    return std::unique_ptr<google::protobuf::Message>(new ::ondrix::core::transport::internet::tcp::Config);
  return corvane::Fail(newError("unknown transport protocol: ", name));
}

Result<MemoryStreamConfig> ToMemoryStreamConfig(const StreamConfig* stream) {
  MemoryStreamConfig m;
  m.ProtocolName = "tcp";
  if (stream) {
    m.ProtocolName =
        stream->protocol_name().empty() ? TransportProtocolName(stream->protocol()) : stream->protocol_name();
  }
  bool found = false;
  std::unique_ptr<google::protobuf::Message> settings;
  if (stream) {
    CORVANE_TRY(own, FindSettings(stream->transport_settings(), m.ProtocolName, found));
    settings = std::move(own);
  }
  // Without a stream the first lookup is skipped, and this one searches the global settings for
  // "tcp".
  if (!found) {
    CORVANE_TRY(global, FindSettings(GlobalTransportSettings(), m.ProtocolName, found));
    settings = std::move(global);
  }
  if (!found) {
    // Transports this build does not carry have no defaults; Supported reports them.
    auto fresh = CreateTransportConfig(m.ProtocolName);
    // The failure is not passed on: "udp" has no defaults either, so without an entry in one of
    // the lists its ProtocolSettings stay null.
    if (fresh) settings = std::move(*fresh);
  }
  m.ProtocolSettings = std::move(settings);
  if (stream && stream->has_socket_settings()) m.SocketSettings = stream->socket_settings();
  if (stream && !stream->security_type().empty()) {
    m.SecurityType = stream->security_type();
    for (const auto& typed : stream->security_settings()) {
      if (typed.type() != m.SecurityType) continue;
      CORVANE_TRY(sec, common::serial::GetInstance(typed));
      m.SecuritySettings = std::move(sec);
      break;
    }
    // A security type with no matching entry gets an empty message of that type, so the settings
    // are null only when no security type is set.
    if (!m.SecuritySettings) {
      const auto* prototype = common::serial::FindMessageType(m.SecurityType);
      if (!prototype) return corvane::Fail(newError("Serial: Unknown type: ", m.SecurityType));
      m.SecuritySettings.reset(prototype->New());
    }
  }
  return m;
}

void RegisterTransportDialer(std::string name, DialFunc fn) {
  std::lock_guard lock(tables().mu);
  if (!tables().dialers.emplace(name, std::move(fn)).second) {
    common::errors::Panic(name + " dialer already registered");
  }
}

const DialFunc* FindTransportDialer(std::string_view name) {
  std::lock_guard lock(tables().mu);
  auto it = tables().dialers.find(name);
  // Later insertions do not move std::map nodes, so the pointer stays good after the lock is
  // released.
  return it == tables().dialers.end() ? nullptr : &it->second;  // entries are never removed
}

Result<void> Supported(const MemoryStreamConfig& settings) {
  if (settings.ProtocolName != "tcp" && settings.ProtocolName != "udp") {
    return corvane::Fail(newError("transport ", settings.ProtocolName, " is not supported").AtError());
  }
  // Refuses every security type, even one whose settings were decoded successfully.
  if (!settings.SecurityType.empty()) {
    return corvane::Fail(newError("security ", settings.SecurityType, " is not supported").AtError());
  }
  if (settings.ProtocolName == "tcp") {
    const auto* tcp =
        dynamic_cast<const ::ondrix::core::transport::internet::tcp::Config*>(settings.ProtocolSettings.get());
    if (tcp && tcp->has_header_settings()) {
      return corvane::Fail(newError("TCP header ", tcp->header_settings().type(), " is not supported").AtError());
    }
  }
  return corvane::Ok();
}

}  // namespace ondrix::transport::internet
