// Round-trip time estimation and the retransmission time-out (RFC 6298).
//
// Pure arithmetic on millisecond samples handed in by the control block; it reads no clock.
// Karn's rule (no samples from retransmitted segments) is the caller's duty: it only times
// segments sent once.
#pragma once

#include <cstdint>

namespace corvane::stack::tcp {

class RttEstimator {
 public:
  // RFC 6298 (2.1): 1 s before the first sample.
  static constexpr uint32_t kInitialRtoMs = 1000;
  // RFC 6298 (2.4) suggests 1 s; our peers sit on the same host, a few tens of microseconds
  // away, and a 1 s floor would make every tail loss cost a second. 250 ms is one fast tick of
  // the TCP timer, so the timer cannot act sooner anyway.
  static constexpr uint32_t kMinRtoMs = 250;
  static constexpr uint32_t kMaxRtoMs = 60000;
  // The timer that checks the deadline ticks every 250 ms: that is the clock granularity G.
  static constexpr uint32_t kGranularityMs = 250;

  void sample(uint32_t rtt_ms);
  uint32_t rto_ms() const { return rto_ms_; }
  bool has_sample() const { return has_sample_; }
  uint32_t srtt_ms() const { return srtt8_ / 8; }

  // RTO after `backoff_shift` doublings (RFC 6298 5.5), capped.
  uint32_t backed_off_ms(uint8_t backoff_shift) const;

 private:
  // Fixed point: srtt scaled by 8, rttvar by 4 (alpha = 1/8, beta = 1/4).
  uint32_t srtt8_ = 0;
  uint32_t rttvar4_ = 0;
  uint32_t rto_ms_ = kInitialRtoMs;
  bool has_sample_ = false;
};

}  // namespace corvane::stack::tcp
