// Congestion control: slow start, congestion avoidance and fast retransmit (RFC 5681) with
// NewReno fast recovery (RFC 6582).
//
// Holds only the congestion state; the control block feeds it acknowledgement events and does
// the sending. It never touches segments or timers.
#pragma once

#include <cstdint>

#include "core/stack/tcp/seq.h"

namespace corvane::stack::tcp {

class NewReno {
 public:
  // What the sender must do after an acknowledgement.
  enum class Action { None, RetransmitFirst };

  void init(uint16_t mss, SeqNum iss);
  void set_mss(uint16_t mss);

  // An ACK that advanced SND.UNA by `acked` bytes to `ack`; `flight` is the data outstanding
  // before it arrived. RetransmitFirst on a partial ACK during recovery (RFC 6582 3.2 step 3).
  Action on_ack(SeqNum ack, uint32_t acked, uint32_t flight);
  // A duplicate ACK (RFC 5681 section 2 definition); `snd_max` is the highest sequence number
  // sent so far. RetransmitFirst on the third one when recovery may start.
  Action on_dup_ack(SeqNum snd_una, SeqNum snd_max, uint32_t flight);
  // The retransmission timer expired (RFC 5681 (4), RFC 6582 section 3.2 step 1 note).
  void on_timeout(SeqNum snd_max, uint32_t flight);

  uint32_t cwnd() const { return cwnd_; }
  uint32_t ssthresh() const { return ssthresh_; }
  bool in_recovery() const { return in_recovery_; }
  uint8_t dup_acks() const { return dupacks_; }

 private:
  uint32_t cwnd_ = 0;
  uint32_t ssthresh_ = 0;
  uint32_t bytes_acked_ = 0;  // congestion avoidance byte counter (RFC 5681 3.1, appropriate byte counting)
  uint16_t mss_ = 536;
  uint8_t dupacks_ = 0;
  bool in_recovery_ = false;
  SeqNum recover_;
};

}  // namespace corvane::stack::tcp
