#include "core/stack/tcp/rtt.h"

#include <algorithm>

namespace corvane::stack::tcp {

void RttEstimator::sample(uint32_t r) {
  r = std::min(r, kMaxRtoMs);
  if (!has_sample_) {
    // (2.2) SRTT <- R, RTTVAR <- R/2
    srtt8_ = r * 8;
    rttvar4_ = r * 2;
    has_sample_ = true;
  } else {
    // (2.3) RTTVAR <- 3/4 RTTVAR + 1/4 |SRTT - R'|; SRTT <- 7/8 SRTT + 1/8 R'
    const uint32_t srtt = srtt8_ / 8;
    const uint32_t delta = srtt > r ? srtt - r : r - srtt;
    rttvar4_ = rttvar4_ - rttvar4_ / 4 + delta;
    srtt8_ = srtt8_ - srtt8_ / 8 + r;
  }
  // RTO <- SRTT + max(G, 4 * RTTVAR), clamped (2.4, 2.5).
  const uint32_t rto = srtt8_ / 8 + std::max(kGranularityMs, rttvar4_);
  rto_ms_ = std::clamp(rto, kMinRtoMs, kMaxRtoMs);
}

uint32_t RttEstimator::backed_off_ms(uint8_t shift) const {
  const uint64_t v = uint64_t{rto_ms_} << std::min<uint8_t>(shift, 16);
  return static_cast<uint32_t>(std::min<uint64_t>(v, uint64_t{kMaxRtoMs} * 2));
}

}  // namespace corvane::stack::tcp
