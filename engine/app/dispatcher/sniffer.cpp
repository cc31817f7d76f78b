/*
 * Narrows a set of protocol sniffers down over successive calls until one recognises a flow's
 * first bytes or none is left. Wrap gives the HTTP, TLS and BitTorrent functions one common
 * signature, and Sniff runs those still in the set.
 */
#include "engine/app/dispatcher/sniffer.h"

#include "engine/common/common.h"
#include "engine/common/protocol/bittorrent/sniff.h"
#include "engine/common/protocol/http/sniff.h"
#include "engine/common/protocol/tls/sniff.h"

namespace ondrix::app::dispatcher {
namespace {

namespace protocol = common::protocol;

template <class F>
Sniffer::ProtocolSniffer Wrap(F sniff) {
  return [sniff](std::span<const std::byte> b) -> corvane::Result<SniffResult> {
    auto r = sniff(b);
    if (!r) return corvane::Fail(r.take_error());
    return SniffResult{r->Protocol(), std::string(r->Domain())};
  };
}

}  // namespace

const corvane::Error& errSniffingTimeout() {
  // The address of this static serves as the error's kind, so each of the two functions needs one
  // of its own.
  static const char kKind = 0;
  static const corvane::Error e = corvane::Error("timeout on sniffing").with_kind(&kKind);
  return e;
}

const corvane::Error& errUnknownContent() {
  static const char kKind = 0;
  static const corvane::Error e = corvane::Error("unknown content").with_kind(&kKind);
  return e;
}

Sniffer::Sniffer()
    : sniffers_{Wrap(&protocol::http::SniffHTTP), Wrap(&protocol::tls::SniffTLS),
                Wrap(&protocol::bittorrent::SniffBitTorrent)} {}

corvane::Result<SniffResult> Sniffer::Sniff(std::span<const std::byte> payload) {
  std::vector<ProtocolSniffer> pending;
  for (auto& s : sniffers_) {
    auto r = s(payload);
    // A result ends the use of this object: sniffers that answered ErrNoClue before the match have
    // been moved out of the set, so Sniff must not be called again.
    if (r) return r;
    if (r.error().is(common::ErrNoClue())) pending.push_back(std::move(s));
  }
  sniffers_ = std::move(pending);
  if (sniffers_.empty()) return corvane::Fail(errUnknownContent());
  return corvane::Fail(common::ErrNoClue());
}

}  // namespace ondrix::app::dispatcher
