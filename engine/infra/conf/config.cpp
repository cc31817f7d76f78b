// The document's top level: the application settings in the engine's creation order and the
// handlers in document order.
#include "engine/app/dispatcher/config.pb.h"
#include "engine/app/proxyman/config.pb.h"
#include "engine/app/proxyman/inbound/config.pb.h"
#include "engine/app/stats/config.pb.h"
#include "engine/infra/conf/loader.h"

namespace ondrix::infra::conf {
namespace {

using common::serial::ToTypedMessage;

// The handlers of one direction: the single object, its detours, then the list.
Result<std::vector<const Value*>> Handlers(const Object& doc, std::string_view single, std::string_view detours,
                                           std::string_view list) {
  // Pointers, not copies, so the values they point at must outlive the result. With "inbound": A,
  // "inboundDetour": [B, C] and "inbounds": [D] the order is A, B, C, D, and BuildConfig gives the
  // first entry special treatment.
  std::vector<const Value*> out;
  if (const Value* one = doc.Get(single)) out.push_back(one);
  CORVANE_TRY(more, doc.Array(detours));
  out.insert(out.end(), more.begin(), more.end());
  CORVANE_TRY(rest, doc.Array(list));
  out.insert(out.end(), rest.begin(), rest.end());
  return out;
}

}  // namespace

// Any failing section or handler ends the build at once with its error, so a caller gets a
// complete Config or none.
Result<Config> BuildConfig(const Object& doc, const AssetReader& assets) {
  Config config;
  // Used further down as the fallback for the first inbound, but read first, so a malformed port
  // is reported before any section is built.
  CORVANE_TRY(port, doc.Uint16("port"));

  *config.add_app() = ToTypedMessage(::ondrix::core::app::dispatcher::Config());
  *config.add_app() = ToTypedMessage(::ondrix::core::app::proxyman::InboundConfig());
  *config.add_app() = ToTypedMessage(::ondrix::core::app::proxyman::OutboundConfig());

  // An absent optional section adds no application. BuildAPI and BuildReverse hand back a message
  // that is stored as it is; the other builders' results still need wrapping by ToTypedMessage.
  CORVANE_TRY(api, doc.Obj("api"));
  if (api.present()) {
    CORVANE_TRY(m, BuildAPI(api));
    *config.add_app() = std::move(m);
  }
  CORVANE_TRY(stats, doc.Obj("stats"));
  // Presence alone switches this on; nothing inside the section is read.
  if (stats.present()) *config.add_app() = ToTypedMessage(::ondrix::core::app::stats::Config());

  CORVANE_TRY(log, doc.Obj("log"));
  // Called without a presence test, unlike its neighbours: the log application is added even when
  // the document has no "log", so BuildLog has to accept an absent object.
  CORVANE_TRY(log_config, BuildLog(log));
  *config.add_app() = ToTypedMessage(log_config);

  CORVANE_TRY(routing, doc.Obj("routing"));
  if (routing.present()) {
    CORVANE_TRY(m, BuildRouter(routing, assets));
    *config.add_app() = ToTypedMessage(m);
  }
  CORVANE_TRY(dns, doc.Obj("dns"));
  if (dns.present()) {
    CORVANE_TRY(m, BuildDNS(dns, assets));
    *config.add_app() = ToTypedMessage(m);
  }
  CORVANE_TRY(policy, doc.Obj("policy"));
  if (policy.present()) {
    CORVANE_TRY(m, BuildPolicy(policy));
    *config.add_app() = ToTypedMessage(m);
  }
  CORVANE_TRY(reverse, doc.Obj("reverse"));
  if (reverse.present()) {
    CORVANE_TRY(m, BuildReverse(reverse));
    *config.add_app() = std::move(m);
  }

  // May be absent; the handlers test for that themselves.
  CORVANE_TRY(transport, doc.Obj("transport"));

  CORVANE_TRY(inbounds, Handlers(doc, "inbound", "inboundDetour", "inbounds"));
  for (size_t i = 0; i < inbounds.size(); ++i) {
    CORVANE_TRY(in, Object::From(*inbounds[i], "inbounds"));
    std::optional<uint16_t> fallback_port;
    // With a top-level port of 1080 the first inbound may omit its own port and gets 1080. A
    // second inbound without a port fails in BuildInbound, and a top-level 0 counts as not given.
    if (i == 0 && port && *port != 0) fallback_port = port;
    CORVANE_TRY(handler, BuildInbound(in, transport, fallback_port));
    *config.add_inbound() = std::move(handler);
  }

  CORVANE_TRY(outbounds, Handlers(doc, "outbound", "outboundDetour", "outbounds"));
  for (const Value* raw : outbounds) {
    CORVANE_TRY(out, Object::From(*raw, "outbounds"));
    CORVANE_TRY(handler, BuildOutbound(out, transport));
    *config.add_outbound() = std::move(handler);
  }
  return config;
}

}  // namespace ondrix::infra::conf
