// Inbound and outbound objects: the handler framing (tag, ports and address, transport,
// sniffing, chaining, multiplexing) around each protocol's settings.
#include "engine/app/proxyman/config.pb.h"
#include "engine/app/proxyman/inbound/config.pb.h"
#include "engine/infra/conf/builders.h"

namespace ondrix::infra::conf {
namespace {

namespace net = common::net;
namespace proxyman = ::ondrix::core::app::proxyman;
using common::serial::ToTypedMessage;

// Applies when multiplexing is enabled and its concurrency is missing or 0.
constexpr uint32_t kDefaultMuxConcurrency = 8;

// "http" names the HTTP sniffer; "tls", "ssl" and "https" the TLS one.
Result<std::string> SniffedProtocol(std::string_view name, std::string_view error) {
  // Matching ignores case, but the error quotes the name as it was written. The callers pass their
  // own error prefix, since the two settings word it differently.
  std::string n = Lower(name);
  if (n == "http") return std::string("http");
  if (n == "tls" || n == "https" || n == "ssl") return std::string("tls");
  return corvane::Fail(newError(error, name));
}

// A missing "enabled" means off. The override names are still checked then, so an unknown one
// fails even with sniffing disabled.
Result<proxyman::SniffingConfig> BuildSniffing(const Object& sniffing) {
  proxyman::SniffingConfig c;
  CORVANE_TRY(enabled, sniffing.Bool("enabled"));
  c.set_enabled(enabled.value_or(false));
  CORVANE_TRY(overrides, StringListOf(sniffing, "destOverride"));
  for (const auto& p : overrides) {
    CORVANE_TRY(name, SniffedProtocol(p, "unknown protocol: "));
    c.add_destination_override(name);
  }
  return c;
}

// `ports` is the inbound's final range, whether from its own port or the fallback, so BuildInbound
// must settle the range before calling this.
Result<proxyman::AllocationStrategy> BuildAllocation(const Object& allocate,
                                                     const ::ondrix::core::common::net::PortRange& ports) {
  proxyman::AllocationStrategy c;
  CORVANE_TRY(strategy, allocate.String("strategy"));
  std::string s = Lower(strategy.value_or(""));
  if (s == "always") {
    c.set_type(proxyman::AllocationStrategy::Always);
  } else if (s == "random") {
    c.set_type(proxyman::AllocationStrategy::Random);
  } else if (s == "external") {
    c.set_type(proxyman::AllocationStrategy::External);
  } else {
    // A missing strategy ends here too: an "allocate" object has to name one.
    return corvane::Fail(newError("unknown allocation strategy: ", strategy.value_or("")));
  }
  CORVANE_TRY(concurrency, allocate.Uint32("concurrency"));
  CORVANE_TRY(refresh, allocate.Uint32("refresh"));
  // Set only when given, so a reader of the message can tell an absent value from an explicit 0.
  if (concurrency) c.mutable_concurrency()->set_value(*concurrency);
  if (refresh) c.mutable_refresh()->set_value(*refresh);
  // Both ends are included, so 1000 - 1004 counts 5 ports. The sum is done in 64 bits, so that a
  // range over all 32-bit values would not wrap to 0.
  uint64_t count = uint64_t{ports.to()} - ports.from() + 1;
  // Random needs at least one port more than its concurrency: with 5 ports, 4 passes and 5 is
  // refused. Without an explicit concurrency nothing is compared.
  if (c.type() == proxyman::AllocationStrategy::Random && concurrency && *concurrency >= count) {
    return corvane::Fail(
        newError("not enough ports. concurrency = ", *concurrency, " ports: ", ports.from(), " - ", ports.to()));
  }
  return c;
}

// The handler's stream settings: its own, filled from the transport section; none when it has
// neither.
Result<std::optional<internet::StreamConfig>> StreamOf(const Object& handler, const Object& transport) {
  CORVANE_TRY(stream, handler.Obj("streamSettings"));
  // An empty optional leaves the field unset in the handler's message, which differs from setting
  // an empty StreamConfig.
  if (!stream.present() && !transport.present()) return std::optional<internet::StreamConfig>();
  CORVANE_TRY(built, BuildStream(stream, transport));
  return std::optional<internet::StreamConfig>(std::move(built));
}

// The handler's tag and its protocol's settings; a failure of the settings is wrapped in
// `failure`.
template <class HandlerConfig>
Result<HandlerConfig> Frame(const Object& handler, bool inbound, std::string_view failure) {
  // Failures to read "protocol", "settings" or "tag" pass through unwrapped. A missing protocol
  // becomes an empty name, and it is left to the settings builder to judge it.
  CORVANE_TRY(protocol, handler.String("protocol"));
  CORVANE_TRY(settings, handler.Obj("settings"));
  auto proxy = inbound ? BuildInboundSettings(protocol.value_or(""), settings)
                       : BuildOutboundSettings(protocol.value_or(""), settings);
  if (!proxy) return corvane::Fail(newError(failure).Base(proxy.take_error()));
  CORVANE_TRY(tag, handler.String("tag"));
  HandlerConfig c;
  c.set_tag(tag.value_or(""));
  *c.mutable_proxy_settings() = std::move(*proxy);
  return c;
}

}  // namespace

// Fills the receiver piece by piece and packs it only at the end, because ToTypedMessage takes the
// message as it stands at that moment. Anything set on `receiver` afterwards would be lost.
Result<::ondrix::core::InboundHandlerConfig> BuildInbound(const Object& in, const Object& transport,
                                                          std::optional<uint16_t> fallback_port) {
  proxyman::ReceiverConfig receiver;
  ::ondrix::core::common::net::PortRange range;
  // The inbound's own port wins over the fallback. A fallback of 1080 becomes the one-port range
  // 1080 - 1080.
  if (const Value* port = in.Get("port")) {
    CORVANE_TRY(r, PortRangeOf(*port));
    range = r;
  } else if (fallback_port) {
    range.set_from(*fallback_port);
    range.set_to(*fallback_port);
  } else {
    return corvane::Fail(newError("port range not specified in InboundDetour."));
  }
  *receiver.mutable_port_range() = range;

  CORVANE_TRY(listen, AddressOf(in, "listen"));
  if (listen) {
    // Listening needs a concrete IP, so a name is refused rather than resolved.
    if (listen->IsDomain()) return corvane::Fail(newError("unable to listen on domain address: ", listen->Domain()));
    *receiver.mutable_listen() = net::NewIPOrDomain(*listen);
  }

  CORVANE_TRY(allocate, in.Obj("allocate"));
  if (allocate.present()) {
    CORVANE_TRY(a, BuildAllocation(allocate, range));
    *receiver.mutable_allocation_strategy() = std::move(a);
  }

  CORVANE_TRY(stream, StreamOf(in, transport));
  if (stream) *receiver.mutable_stream_settings() = std::move(*stream);

  // A separate list from the "destOverride" of "sniffing": this one becomes enum values on the
  // receiver, the other one strings in the sniffing settings. Both can be present.
  if (in.Get("domainOverride")) {
    CORVANE_TRY(overrides, StringListOf(in, "domainOverride"));
    for (const auto& p : overrides) {
      auto name = SniffedProtocol(p, "Unknown protocol: ");
      if (!name) return corvane::Fail(newError("failed to parse inbound detour config").Base(name.take_error()));
      // SniffedProtocol returns nothing but "http" or "tls" on success, so whatever is not "http"
      // is TLS here. A third sniffer would need its own case.
      receiver.add_domain_override(*name == "http" ? proxyman::HTTP : proxyman::TLS);
    }
  }

  CORVANE_TRY(sniffing, in.Obj("sniffing"));
  if (sniffing.present()) {
    auto s = BuildSniffing(sniffing);
    if (!s) return corvane::Fail(newError("failed to build sniffing config").Base(s.take_error()));
    *receiver.mutable_sniffing_settings() = std::move(*s);
  }

  CORVANE_TRY(c, Frame<::ondrix::core::InboundHandlerConfig>(in, true, "failed to load inbound detour config."));
  *c.mutable_receiver_settings() = ToTypedMessage(receiver);
  return c;
}

// Counterpart of BuildInbound with a sender in place of the receiver; here too the sender must be
// complete before it is packed.
Result<::ondrix::core::OutboundHandlerConfig> BuildOutbound(const Object& out, const Object& transport) {
  proxyman::SenderConfig sender;
  CORVANE_TRY(via, AddressOf(out, "sendThrough"));
  if (via) {
    // As with "listen", the local address must be an IP.
    if (via->IsDomain()) return corvane::Fail(newError("unable to send through: ", via->String()));
    *sender.mutable_via() = net::NewIPOrDomain(*via);
  }

  CORVANE_TRY(stream, StreamOf(out, transport));
  if (stream) *sender.mutable_stream_settings() = std::move(*stream);

  CORVANE_TRY(proxy_settings, out.Obj("proxySettings"));
  if (proxy_settings.present()) {
    CORVANE_TRY(tag, proxy_settings.String("tag"));
    // The object is pointless without a tag, so a missing and an empty one are both errors;
    // leaving out "proxySettings" altogether is fine.
    if (!tag || tag->empty()) {
      return corvane::Fail(newError("invalid outbound detour proxy settings.").Base(newError("Proxy tag is not set.")));
    }
    sender.mutable_proxy_settings()->set_tag(*tag);
  }

  CORVANE_TRY(mux, out.Obj("mux"));
  if (mux.present()) {
    CORVANE_TRY(enabled, mux.Bool("enabled"));
    CORVANE_TRY(concurrency, mux.Uint32("concurrency"));
    auto* m = sender.mutable_multiplex_settings();
    m->set_enabled(enabled.value_or(false));
    // Concurrency is written only when enabled: {"enabled": true} gives 8, {"enabled": true,
    // "concurrency": 4} gives 4, and with "enabled" false the 4 is ignored.
    if (m->enabled()) m->set_concurrency(concurrency && *concurrency != 0 ? *concurrency : kDefaultMuxConcurrency);
  }

  CORVANE_TRY(c,
              Frame<::ondrix::core::OutboundHandlerConfig>(out, false, "failed to parse to outbound detour config."));
  *c.mutable_sender_settings() = ToTypedMessage(sender);
  return c;
}

}  // namespace ondrix::infra::conf
