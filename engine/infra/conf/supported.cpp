// What of a Config this system runs. The document keeps settings of every protocol, transport
// and service it knows; the engine's start must refuse those it does not run with one clear
// error instead of starting without them.
#include "engine/app/commander/config.pb.h"
#include "engine/app/proxyman/config.pb.h"
#include "engine/app/reverse/config.pb.h"
#include "engine/infra/conf/loader.h"
#include "engine/proxy/blackhole/config.pb.h"
#include "engine/proxy/dns/config.pb.h"
#include "engine/proxy/dokodemo/config.pb.h"
#include "engine/proxy/freedom/config.pb.h"
#include "engine/proxy/http/config.pb.h"
#include "engine/proxy/mtproto/config.pb.h"
#include "engine/proxy/shadowsocks/config.pb.h"
#include "engine/proxy/socks/config.pb.h"
#include "engine/proxy/trellin/inbound/config.pb.h"
#include "engine/proxy/trellin/outbound/config.pb.h"
#include "engine/transport/internet/headers/config.pb.h"
#include "engine/transport/internet/tcp/config.pb.h"

namespace ondrix::infra::conf {
namespace {

// Links a settings type to the name shown to users and to whether this system runs it.
struct Known {
  const google::protobuf::Descriptor* type;
  std::string_view name;
  bool runs;
};

// Client and server settings are separate types, so a name may appear twice with different
// answers: "socks" runs with its client settings but not with its server settings.
const Known kProtocols[] = {
    {::ondrix::core::proxy::freedom::Config::descriptor(), "freedom", true},
    {::ondrix::core::proxy::blackhole::Config::descriptor(), "blackhole", true},
    {::ondrix::core::proxy::trellin::outbound::Config::descriptor(), "trellin", true},
    {::ondrix::core::proxy::socks::ClientConfig::descriptor(), "socks", true},
    {::ondrix::core::proxy::http::ClientConfig::descriptor(), "http", false},
    {::ondrix::core::proxy::shadowsocks::ClientConfig::descriptor(), "shadowsocks", false},
    {::ondrix::core::proxy::mtproto::ClientConfig::descriptor(), "mtproto", false},
    {::ondrix::core::proxy::dns::Config::descriptor(), "dns", false},
    {::ondrix::core::proxy::dokodemo::Config::descriptor(), "dokodemo-door", false},
    {::ondrix::core::proxy::http::ServerConfig::descriptor(), "http", false},
    {::ondrix::core::proxy::shadowsocks::ServerConfig::descriptor(), "shadowsocks", false},
    {::ondrix::core::proxy::socks::ServerConfig::descriptor(), "socks", false},
    {::ondrix::core::proxy::trellin::inbound::Config::descriptor(), "trellin", false},
    {::ondrix::core::proxy::mtproto::ServerConfig::descriptor(), "mtproto", false},
};

// Compares full type names and returns a pointer into the static table, or null for a type that is
// not listed.
const Known* Find(const std::string& full_name) {
  for (const auto& k : kProtocols) {
    if (k.type->full_name() == full_name) return &k;
  }
  return nullptr;
}

std::string Quoted(std::string_view s) { return "\"" + std::string(s) + "\""; }

// Refuses by default: a type passes only if it is listed and marked as running. An unlisted one is
// reported by its full type name, as there is no shorter one to show.
Result<void> CheckProtocol(std::string_view direction, const std::string& tag,
                           const common::serial::TypedMessage& settings) {
  const Known* k = Find(settings.type());
  if (k && k->runs) return corvane::Ok();
  std::string name = k ? std::string(k->name) : settings.type();
  return corvane::Fail(newError(direction, " ", Quoted(tag), ": protocol ", Quoted(name), " is not supported"));
}

// Accepts only plain TCP: no other transport, no security layer and no disguise.
Result<void> CheckStream(const std::string& tag, const ::ondrix::core::transport::internet::StreamConfig& s) {
  // Puts the outbound's tag in front of whatever parts the caller passes, so all refusals read
  // alike.
  auto unsupported = [&](auto... what) {
    return corvane::Fail(newError("outbound ", Quoted(tag), ": ", what..., " is not supported"));
  };
  std::string name = s.protocol_name();
  // Without a protocol name the enum field decides; its name is lower-cased to compare with the
  // "tcp" that BuildStream writes.
  if (name.empty()) name = Lower(::ondrix::core::transport::internet::TransportProtocol_Name(s.protocol()));
  if (name != "tcp") return unsupported("transport ", Quoted(name));
  // The message can name "tls" outright because that is the only security BuildStream sets.
  if (!s.security_type().empty()) return unsupported("security ", Quoted("tls"));
  for (const auto& t : s.transport_settings()) {
    // BuildStream also keeps settings of transports the handler does not use; those must not cause
    // a refusal.
    if (t.protocol_name() != "tcp") continue;
    auto tcp = common::serial::GetInstanceAs<::ondrix::core::transport::internet::tcp::Config>(t.settings());
    if (!tcp) return corvane::Fail(tcp.take_error());
    const auto& header = tcp->header_settings().type();
    // Both an absent header and the no-op one pass. What remains is reported as "http", the only
    // other row in kTCPHeaders.
    if (!header.empty() &&
        header != ::ondrix::core::transport::internet::headers::NoOpConnectionConfig::descriptor()->full_name()) {
      return unsupported("transport ", Quoted("tcp"), " header ", Quoted("http"));
    }
    // BuildStream adds at most one entry for TCP, so the search ends with the first.
    break;
  }
  return corvane::Ok();
}

}  // namespace

// Checks services first, then inbounds, then outbounds, and returns the first refusal, so a
// configuration with several unsupported parts reports one at a time.
Result<void> CheckSupported(const Config& config) {
  for (const auto& app : config.app()) {
    if (app.type() == ::ondrix::core::app::commander::Config::descriptor()->full_name()) {
      return corvane::Fail(newError("service \"api\" (the management interface) is not supported"));
    }
    if (app.type() == ::ondrix::core::app::reverse::Config::descriptor()->full_name()) {
      return corvane::Fail(newError("service \"reverse\" (the reverse proxy) is not supported"));
    }
  }
  for (const auto& in : config.inbound()) {
    if (auto r = CheckProtocol("inbound", in.tag(), in.proxy_settings()); !r) return r;
  }
  for (const auto& out : config.outbound()) {
    if (auto r = CheckProtocol("outbound", out.tag(), out.proxy_settings()); !r) return r;
    // Stream settings live inside the sender settings, so without them only the protocol needs
    // checking.
    if (!out.has_sender_settings()) continue;
    auto sender = common::serial::GetInstanceAs<::ondrix::core::app::proxyman::SenderConfig>(out.sender_settings());
    // Sender settings that cannot be unpacked are an error too, since their transport could not be
    // judged.
    if (!sender) return corvane::Fail(sender.take_error());
    if (sender->has_stream_settings()) {
      if (auto r = CheckStream(out.tag(), sender->stream_settings()); !r) return r;
    }
  }
  return corvane::Ok();
}

}  // namespace ondrix::infra::conf
