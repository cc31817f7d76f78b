// Internal interface between the TCP units: tcp.cpp (blocks, lists, timers, the API),
// tcp_in.cpp (segment arrival) and tcp_out.cpp (segment building and sending).
//
// Freeing rule: a block that dies (killed by the stack, or closed or aborted by the caller, from
// a callback or not; listening and unbound blocks too) is only marked TF_DEAD and unlinked; it
// is reclaimed when the outermost TCP entry returns (TcpBusy). So no pointer held across a
// callback ever dangles, whatever the callback did. A block in CLOSED that is not TF_UNBOUND is
// one whose connection ended in the segment being processed: input retires it.
#pragma once

#include <cstdint>
#include <vector>

#include "core/stack/tcp/tcp.h"
#include "core/stack/tcp/isn.h"
#include "core/stack/instance.h"

namespace corvane::stack::tcp_internal {

using tcp::SeqNum;

// An intrusive hash table of blocks or TIME-WAIT records keyed by the four-tuple.
template <class T>
class TupleTable {
 public:
  void insert(T* e) {
    if (count_ + 1 > buckets_.size()) grow();
    auto& b = buckets_[e->hash & (buckets_.size() - 1)];
    e->hash_next = b;
    b = e;
    ++count_;
  }
  void remove(T* e) {
    if (buckets_.empty()) return;
    T** pp = &buckets_[e->hash & (buckets_.size() - 1)];
    for (; *pp; pp = &(*pp)->hash_next) {
      if (*pp == e) {
        *pp = e->hash_next;
        e->hash_next = nullptr;
        --count_;
        return;
      }
    }
  }
  T* find(uint32_t hash, const ip_addr& lip, uint16_t lport, const ip_addr& rip, uint16_t rport) const {
    if (buckets_.empty()) return nullptr;
    for (T* e = buckets_[hash & (buckets_.size() - 1)]; e; e = e->hash_next) {
      if (e->hash == hash && e->local_port == lport && e->remote_port == rport && e->remote_ip == rip &&
          e->local_ip == lip) {
        return e;
      }
    }
    return nullptr;
  }
  size_t size() const { return count_; }
  void clear() {
    buckets_.clear();
    buckets_.shrink_to_fit();
    count_ = 0;
  }

 private:
  void grow() {
    std::vector<T*> old;
    old.swap(buckets_);
    buckets_.assign(old.empty() ? 64 : old.size() * 2, nullptr);
    for (T* head : old) {
      while (head) {
        T* n = head->hash_next;
        auto& b = buckets_[head->hash & (buckets_.size() - 1)];
        head->hash_next = b;
        b = head;
        head = n;
      }
    }
  }
  std::vector<T*> buckets_;
  size_t count_ = 0;
};

}  // namespace corvane::stack::tcp_internal

namespace corvane::stack {

// Everything TCP keeps for one stack instance.
class TcpLayer {
 public:
  explicit TcpLayer(Stack& s) : stack(&s) {}
  ~TcpLayer();
  TcpLayer(const TcpLayer&) = delete;
  TcpLayer& operator=(const TcpLayer&) = delete;

  Stack* stack;
  uint32_t now = 0;           // sys_now at the current TCP entry
  tcp_pcb* active = nullptr;  // every non-listening live block (timer walk)
  uint32_t active_count = 0;
  tcp_pcb* listeners = nullptr;  // the first one takes every SYN
  uint32_t listen_count = 0;
  tcp_pcb* unbound = nullptr;  // made by tcp_new, not yet listening (for tcp_reset_all)
  tcp_internal::TupleTable<tcp_pcb> table;
  tcp_internal::TupleTable<tcp_tw> tw_table;
  tcp_tw* tw_oldest = nullptr;
  tcp_tw* tw_newest = nullptr;
  uint32_t tw_count = 0;
  tcp_pcb* half_open_oldest = nullptr;
  tcp_pcb* half_open_newest = nullptr;
  uint32_t half_open_count = 0;
  uint64_t half_open_dropped = 0;
  tcp::IsnKey isn_key{};
  uint64_t hash_key = 0;
  uint32_t busy = 0;  // depth of TCP entries on the stack
  bool timer_running = false;
  uint8_t tick = 0;
  uint32_t rcv_buf_scaled = TCP_RCV_BUF_DEFAULT;  // tcp_set_recv_buffer; kept across resets
  pbuf* ctl = nullptr;                            // reusable buffer for segments without payload
  uint32_t fail_allocs = 0;                       // tests: make this many block allocations fail
  uint64_t timeouts = 0;
  uint64_t fast_retransmits = 0;
  tcp_pcb* graveyard = nullptr;  // dead blocks waiting for the outermost entry to return
  // The block whose segment tcp_input is processing: operations called from its callbacks leave
  // the sending to the end of that input.
  tcp_pcb* input_pcb = nullptr;
  // Short-delay ACKs (tcp_set_ack_timer): the hook that has tcp_send_owed_acks run after the
  // delay, and the blocks that may owe one (each once, ack_listed).
  tcp_ack_timer_fn ack_timer = nullptr;
  void* ack_timer_arg = nullptr;
  std::vector<tcp_pcb*> acks_owed;
};

}  // namespace corvane::stack

namespace corvane::stack::tcp_internal {

// Entered at every public TCP entry point: reads the clock once and reclaims dead blocks when
// the outermost entry returns.
class TcpBusy {
 public:
  explicit TcpBusy(TcpLayer& layer);
  ~TcpBusy();
  TcpBusy(const TcpBusy&) = delete;
  TcpBusy& operator=(const TcpBusy&) = delete;

 private:
  TcpLayer& layer_;
};

// The ACK of the segment being processed is owed after the short delay (tcp_set_ack_timer), or
// at the end of this input when the layer has no hook.
void owe_ack_soon(tcp_pcb* pcb);
uint32_t tuple_hash(const TcpLayer& tl, const ip_addr& lip, uint16_t lport, const ip_addr& rip, uint16_t rport);
inline bool deadline_passed(uint32_t deadline, uint32_t now) {
  return deadline != 0 && static_cast<int32_t>(now - deadline) >= 0;
}
// 0 means "not armed", so a deadline never takes that value.
inline uint32_t make_deadline(uint32_t now, uint32_t ms) {
  uint32_t d = now + ms;
  return d == 0 ? 1 : d;
}

// Lifecycle (tcp.cpp).
tcp_pcb* pcb_alloc(TcpLayer& tl);
void pcb_activate(tcp_pcb* pcb);
// The half-open list: a block joins it when made by a SYN and leaves it when the handshake
// completes or the block dies. Making room for a new one drops the oldest when at the cap.
void half_open_add(tcp_pcb* pcb);
void half_open_remove(tcp_pcb* pcb);
bool half_open_pressure(const TcpLayer& tl);
// The block ends. Sends nothing; unlinks it, runs the error callback with `err` unless the
// caller detached, and frees or defers the memory.
void pcb_kill(tcp_pcb* pcb, err_t err);
// Replaces the block by a TIME-WAIT record (running the error callback with ERR_CLSD when the
// caller had not closed) and frees it.
void pcb_enter_time_wait(tcp_pcb* pcb);
void timer_start(TcpLayer& tl);
// Unlinks and frees a TIME-WAIT record.
void tw_remove(TcpLayer& tl, tcp_tw* tw);
// Runs the receive callback; handles refusals and FIN delivery. False when the block is gone.
bool deliver(tcp_pcb* pcb, pbuf* p);
bool deliver_fin(tcp_pcb* pcb);

// Output (tcp_out.cpp).
err_t output(tcp_pcb* pcb);
void send_ack(tcp_pcb* pcb);
void send_rst_for(const tcp_pcb* pcb);
void send_rst(TcpLayer& tl, const ip_addr& src, const ip_addr& dst, uint16_t sport, uint16_t dport, uint32_t seq,
              uint32_t ack, bool with_ack);
void send_tw_ack(TcpLayer& tl, const tcp_tw* tw);
// RFC 5961 challenge ACKs, within the connection's per-second budget.
void send_challenge_ack(tcp_pcb* pcb);
void send_tw_challenge_ack(TcpLayer& tl, tcp_tw* tw);
// Retransmits the first unacknowledged segment (fast retransmit, partial ACK).
void retransmit_first(tcp_pcb* pcb);
// Retransmission time-out: fall back to SND.UNA (go-back-N).
void retransmit_timeout(tcp_pcb* pcb);
void zero_window_probe(tcp_pcb* pcb);
// RFC 1122 4.2.3.3 receiver SWS avoidance; returns how far the announced right edge moved.
uint32_t update_rcv_ann_wnd(tcp_pcb* pcb);
void free_queue(tcp_pcb* pcb);
uint32_t current_rto(const tcp_pcb* pcb);
// MSS for a peer that announced `announced` (nullopt: no option).
uint16_t effective_mss(const TcpLayer& tl, bool v6, bool has_option, uint16_t announced);

}  // namespace corvane::stack::tcp_internal
