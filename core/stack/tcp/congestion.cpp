#include "core/stack/tcp/congestion.h"

#include <algorithm>

namespace corvane::stack::tcp {

void NewReno::init(uint16_t mss, SeqNum iss) {
  mss_ = mss;
  // RFC 5681 (3): IW = 4380 bytes or 4/3/2 segments by MSS.
  cwnd_ = mss > 2190 ? 2u * mss : (mss > 1095 ? 3u * mss : 4u * mss);
  ssthresh_ = 0xFFFFFFFFu;  // arbitrarily high (RFC 5681 3.1)
  bytes_acked_ = 0;
  dupacks_ = 0;
  in_recovery_ = false;
  recover_ = iss;
}

void NewReno::set_mss(uint16_t mss) {
  if (cwnd_ == 0 || mss == mss_) {
    mss_ = mss;
    return;
  }
  const uint32_t segs = std::max<uint32_t>(1, cwnd_ / mss_);
  mss_ = mss;
  cwnd_ = segs * mss;
}

NewReno::Action NewReno::on_ack(SeqNum ack, uint32_t acked, uint32_t /*flight*/) {
  dupacks_ = 0;
  if (in_recovery_) {
    if (ack > recover_) {
      // Full acknowledgement (RFC 6582 3.2 step 3, second option: cwnd = ssthresh). The first
      // option deflates to what is still in flight plus one segment; our sender is often limited
      // by its 32 KiB send buffer, so nothing is in flight then and the window would collapse to
      // two segments, where a single loss can no longer raise three duplicate ACKs.
      in_recovery_ = false;
      cwnd_ = ssthresh_;
      bytes_acked_ = 0;
      return Action::None;
    }
    // Partial acknowledgement: retransmit the next hole and deflate by the amount acked, adding
    // one MSS back when at least one MSS was acked.
    cwnd_ = cwnd_ > acked ? cwnd_ - acked : mss_;
    if (acked >= mss_) cwnd_ += mss_;
    cwnd_ = std::max<uint32_t>(cwnd_, mss_);
    return Action::RetransmitFirst;
  }
  if (cwnd_ < ssthresh_) {
    // Slow start with L = 2 * SMSS (RFC 5681 (2), RFC 3465).
    cwnd_ += std::min<uint32_t>(acked, 2u * mss_);
  } else {
    // Congestion avoidance: one MSS per cwnd of acknowledged data (RFC 5681 (3)).
    bytes_acked_ += acked;
    if (bytes_acked_ >= cwnd_) {
      bytes_acked_ -= cwnd_;
      cwnd_ += mss_;
    }
  }
  return Action::None;
}

NewReno::Action NewReno::on_dup_ack(SeqNum snd_una, SeqNum snd_max, uint32_t flight) {
  if (dupacks_ < 255) ++dupacks_;
  if (in_recovery_) {
    // RFC 5681 (4): each further duplicate inflates the window by one segment.
    cwnd_ += mss_;
    return Action::None;
  }
  if (dupacks_ != 3) return Action::None;
  // RFC 6582 3.2 step 2: only enter recovery when the ACK covers more than `recover`, so that
  // duplicates caused by the last recovery's retransmissions do not start another one.
  if (!(snd_una > recover_)) return Action::None;
  ssthresh_ = std::max<uint32_t>(flight / 2, 2u * mss_);  // RFC 5681 (4.2)
  recover_ = snd_max - 1;                                 // highest sequence number transmitted
  cwnd_ = ssthresh_ + 3u * mss_;
  in_recovery_ = true;
  return Action::RetransmitFirst;
}

void NewReno::on_timeout(SeqNum snd_max, uint32_t flight) {
  ssthresh_ = std::max<uint32_t>(flight / 2, 2u * mss_);
  cwnd_ = mss_;  // loss window (RFC 5681 (5))
  bytes_acked_ = 0;
  dupacks_ = 0;
  in_recovery_ = false;
  recover_ = snd_max - 1;  // highest sequence number transmitted
}

}  // namespace corvane::stack::tcp
