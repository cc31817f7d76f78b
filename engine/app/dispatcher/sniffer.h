// The sniffer set: the protocol sniffers still in the running for one flow's first bytes.
//
// Pure state over bytes: Sniff is given everything received so far each time. A sniffer that
// answers ErrNoClue stays for the next round, one that fails otherwise is dropped, the first
// result ends the search.
#pragma once

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "common/result/result.h"

namespace ondrix::app::dispatcher {

struct SniffResult {
  std::string protocol;
  std::string domain;  // empty when the protocol names no host
};

// "timeout on sniffing", "unknown content".
const corvane::Error& errSniffingTimeout();
const corvane::Error& errUnknownContent();

class Sniffer {
 public:
  using ProtocolSniffer = std::function<corvane::Result<SniffResult>(std::span<const std::byte>)>;

  // HTTP, TLS and BitTorrent, in this order.
  Sniffer();
  explicit Sniffer(std::vector<ProtocolSniffer> sniffers) : sniffers_(std::move(sniffers)) {}

  // A result, ErrNoClue while some sniffer still needs more bytes, errUnknownContent when none
  // is left.
  corvane::Result<SniffResult> Sniff(std::span<const std::byte> payload);

 private:
  std::vector<ProtocolSniffer> sniffers_;
};

}  // namespace ondrix::app::dispatcher
