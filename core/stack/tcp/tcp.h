// tcp: the stack's TCP (RFC 9293 with RFC 1122, RFC 6298, RFC 5681, RFC 6582, RFC 6528, window
// scaling of RFC 7323 and the receiving side of SACK, RFC 2018) behind the callback API the
// bridge programs against.
//
// A TcpLayer (one per stack instance, made by lwip_init) owns every TCP control block and
// TIME-WAIT record of its stack; each block points at its layer, so the operations on a block
// need nothing else. Two layers never see each other's blocks. Blocks are made by the stack (a SYN taken
// by the listening block) or by the caller (tcp_new for the listening block), and freed only by
// the stack: after close, reset, abort or a time-out, after which the error callback runs
// (except after tcp_close, which detaches the caller first).
//
// One listening block takes every SYN whatever its destination: the new block's local address
// and port are the segment's destination. The accept callback runs once the final ACK of the
// handshake has arrived.
//
// Callback results: ERR_OK; ERR_ABRT when the callback has called tcp_abort (the block is gone
// and the stack touches it no more); from the receive callback any other result means "not
// taken": the stack keeps the data and offers it again from the fast timer and from
// tcp_process_refused_data.
//
// Runs with the stack lock held; never blocks; calls back only into the caller's callbacks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "core/stack/err.h"
#include "core/stack/ip_addr.h"
#include "core/stack/pbuf.h"
#include "core/stack/tcp/tcp_pcb.h"

namespace corvane::stack {

class Stack;
class TcpLayer;  // tcp_priv.h
struct TcpLayerDeleter {
  void operator()(TcpLayer* layer) const;
};
using TcpLayerPtr = std::unique_ptr<TcpLayer, TcpLayerDeleter>;
// The layer of stack `s` (sending through its interface, timing with its timers).
TcpLayerPtr tcp_layer_new(Stack& s);

const char* tcp_debug_state_str(tcp_state s);

// Configuration (fixed at compile time).
// Receive window, send buffer and queued segments at most, for a peer without window scaling.
inline constexpr std::uint32_t TCP_WND = 32768;
inline constexpr std::uint32_t TCP_SND_BUF = 32768;
inline constexpr std::uint16_t TCP_SND_QUEUELEN = 90;
// The receive buffer offered to a peer that scales windows (RFC 7323), unless tcp_set_recv_buffer
// says otherwise: 4 MiB carries about 3.3 Gbit/s over 10 ms of round trip, more than one stack
// thread moves. Windows this large need SACK from us: without it a Linux sender repairs one
// lost segment per round trip, and a lost retransmission sends it into time-outs whose back-off
// it does not reset until the whole flight is repaired (seconds of stall at 1% loss).
inline constexpr std::uint32_t TCP_RCV_BUF_DEFAULT = 1u << 22;
// The largest window a 16-bit field can describe with the largest shift (RFC 7323 2.3).
inline constexpr std::uint32_t TCP_RCV_BUF_MAX = 0xFFFFu << 14;
// Send buffer and queued segments for a peer that scales windows: the peer's window, not ours,
// limits the flight, and the memory is held only while data waits for its acknowledgement.
inline constexpr std::uint32_t TCP_SND_BUF_SCALED = 1u << 22;
inline constexpr std::uint16_t TCP_SND_QUEUELEN_SCALED = TCP_SND_QUEUELEN * (TCP_SND_BUF_SCALED / TCP_SND_BUF);
inline constexpr std::uint16_t TCP_MSS_MAX = 1460;  // cap on the peer's MSS
// Not TCP_MSS_DEFAULT: <netinet/tcp.h> defines that as a macro.
inline constexpr std::uint16_t TCP_DEFAULT_MSS = 536;  // peer sent no MSS option
inline constexpr std::uint16_t TCP_WND_UPDATE_THRESHOLD = 5840;
inline constexpr std::uint8_t TCP_SYNMAXRTX = 6;
inline constexpr std::uint8_t TCP_MAXRTX = 12;
inline constexpr std::uint32_t TCP_TMR_INTERVAL = 250;  // fast timer; the slow one runs every second tick
inline constexpr std::uint32_t TCP_SLOW_INTERVAL = 500;
// The short delay of an ACK the peer's application may be waiting behind (tcp_set_ack_timer):
// long enough for a local reply to carry it, far below any peer's retransmission time-out.
inline constexpr std::uint32_t TCP_ACK_SOON_MS = 2;
inline constexpr std::uint32_t TCP_SYN_RCVD_TIMEOUT = 20000;
// Half-open (SYN-RECEIVED) blocks kept at most: a SYN beyond it makes the oldest one give way,
// so a flood of spoofed SYNs holds bounded memory (RFC 4987 3.4/3.5, "random drop" of the
// oldest). Past half of it a half-open block lives TCP_SYN_RCVD_PRESSURE_TIMEOUT only.
inline constexpr std::uint32_t TCP_SYN_BACKLOG_MAX = 4096;
inline constexpr std::uint32_t TCP_SYN_RCVD_PRESSURE_TIMEOUT = 3000;
inline constexpr std::uint32_t TCP_FIN_WAIT_TIMEOUT = 20000;
inline constexpr std::uint32_t TCP_MSL = 60000;
inline constexpr std::uint8_t TCP_OOSEQ_TIMEOUT_RTOS = 6;
inline constexpr std::uint8_t TCP_TTL = 64;
// Challenge ACKs (RFC 5961) one block or TIME-WAIT record sends per second at most. Counted per
// connection rather than system-wide: a shared counter tells an off-path sender whether its
// guess hit some other connection.
inline constexpr std::uint8_t TCP_CHALLENGE_ACKS_PER_SEC = 10;
// TIME-WAIT records kept at most; past this the oldest is reused.
inline constexpr std::uint32_t TCP_TIME_WAIT_MAX = 16384;

enum tcp_write_flags : std::uint8_t {
  TCP_WRITE_FLAG_COPY = 0x01,
  TCP_WRITE_FLAG_MORE = 0x02,
};

// Memory kinds for memp_free (the only one the bridge frees itself is a block that failed to
// bind). Frees only a block made by tcp_new that never listened, or a listening block; a block
// with a connection is ignored (tcp_close and tcp_abort end those).
enum memp_t : std::uint8_t { MEMP_TCP_PCB, MEMP_TCP_PCB_LISTEN };
void memp_free(memp_t type, void* mem);

// Registers the layer with its stack's IP layer (protocol 6) and draws the ISN key. lwip_init
// calls it.
void tcp_layer_init(TcpLayer& layer);

tcp_pcb* tcp_new(TcpLayer& layer);
tcp_pcb* tcp_new_ip_type(TcpLayer& layer, std::uint8_t type);
err_t tcp_bind(tcp_pcb* pcb, const ip_addr* ipaddr, std::uint16_t port);
// Turns a bound block into the listening block and returns it (the same block); nullptr on a
// block in the wrong state. The backlog is not enforced.
tcp_pcb* tcp_listen_with_backlog(tcp_pcb* pcb, std::uint8_t backlog);
tcp_pcb* tcp_listen(tcp_pcb* pcb);

void tcp_arg(tcp_pcb* pcb, void* arg);
void tcp_accept(tcp_pcb* pcb, tcp_accept_fn accept);
void tcp_recv(tcp_pcb* pcb, tcp_recv_fn recv);
void tcp_sent(tcp_pcb* pcb, tcp_sent_fn sent);
void tcp_err(tcp_pcb* pcb, tcp_err_fn err);
// `interval` counts slow-timer ticks of 500 ms; 0 stops polling.
void tcp_poll(tcp_pcb* pcb, tcp_poll_fn poll, std::uint8_t interval);

// Queues `len` bytes (always copied, checksummed while copied). ERR_MEM when they exceed
// snd_buf or the segment queue is full; ERR_CONN in a state that cannot send.
err_t tcp_write(tcp_pcb* pcb, const void* data, std::uint16_t len, std::uint8_t apiflags);
err_t tcp_output(tcp_pcb* pcb);
// The receive buffer for connections accepted from now on whose peer offers window scaling,
// clamped to [TCP_WND, TCP_RCV_BUF_MAX]. At 65535 bytes or less no scaling is offered: the
// unscaled field already describes the buffer.
void tcp_set_recv_buffer(TcpLayer& layer, std::uint32_t bytes);
std::uint32_t tcp_recv_buffer(const TcpLayer& layer);
// Short-delay ACKs. The ACK of a short pushed segment (the end of a write, which the peer's
// Nagle may hold its next small write behind) and of the peer's FIN (which it retransmits
// without one) is sent at once without a hook. With one, it is owed for TCP_ACK_SOON_MS instead
// (RFC 1122 4.2.3.2 allows up to 500 ms), so that the reply or our FIN, when the caller sends it
// by then, carries it and no segment of its own is spent on it. `fn(arg, ms)` runs (inside a TCP
// entry, the stack's lock held) when the first such ACK becomes owed; the caller then runs
// tcp_send_owed_acks once, `ms` milliseconds later, which calls `fn` again while ACKs are still
// owed later. A null `fn` goes back to ACKs at once. Kept across tcp_reset_all.
using tcp_ack_timer_fn = void (*)(void* arg, std::uint32_t ms);
void tcp_set_ack_timer(TcpLayer& layer, tcp_ack_timer_fn fn, void* arg);
// Sends the short-delay ACKs that are due.
void tcp_send_owed_acks(TcpLayer& layer);
// The caller has consumed `len` bytes: opens the receive window.
void tcp_recved(tcp_pcb* pcb, std::uint32_t len);
err_t tcp_shutdown(tcp_pcb* pcb, int shut_rx, int shut_tx);
// Closes both directions and detaches the caller: no callback runs for the block afterwards.
// Unread received data makes it a reset (RFC 1122 4.2.2.13). Like tcp_abort, safe from inside
// any of the block's callbacks, in any state (also CLOSED, once the ACK of our FIN arrived in
// LAST-ACK): the memory is reclaimed only when the outermost TCP entry returns.
err_t tcp_close(tcp_pcb* pcb);
// Sends a reset and frees the block; its error callback runs with ERR_ABRT.
void tcp_abort(tcp_pcb* pcb);
// Offers refused data again. ERR_ABRT when the block was aborted meanwhile, ERR_INPROGRESS
// when the data was refused again, ERR_OK otherwise.
err_t tcp_process_refused_data(tcp_pcb* pcb);

void tcp_nagle_disable(tcp_pcb* pcb);
void tcp_nagle_enable(tcp_pcb* pcb);

// Bytes one tcp_write takes now: the free send buffer, capped by what the free segment slots
// (of one MSS each) and the end of the last segment hold, and by what one write can carry.
std::uint16_t tcp_sndbuf(const tcp_pcb* pcb);
std::uint16_t tcp_mss(const tcp_pcb* pcb);
tcp_state tcp_get_state(const tcp_pcb* pcb);

// The IP layer's entry (registered by tcp_layer_init): the layer of the stack of info.inp takes the
// segment. Exposed for tests and the fuzzer.
struct ip_input_info;
void tcp_input(pbuf* p, const ip_input_info& info);
// The 250 ms timer body (started on demand; tests may call it at chosen times).
void tcp_tmr(TcpLayer& layer);

// Counts for tests, the fuzzer and the benchmark.
struct tcp_stats {
  std::uint32_t active;     // blocks in a synchronized or handshake state
  std::uint32_t time_wait;  // TIME-WAIT records
  std::uint32_t listen;
  std::uint32_t half_open;          // blocks in SYN-RECEIVED
  std::uint64_t half_open_dropped;  // given way to a newer SYN at the cap
  std::uint64_t timeouts;           // retransmission time-outs
  std::uint64_t fast_retransmits;   // third duplicate ACK or partial ACK
};
tcp_stats tcp_get_stats(const TcpLayer& layer);
// Frees every block and record without callbacks and stops the timer (tests, fuzzer).
void tcp_reset_all(TcpLayer& layer);
// Memory is short: drops the out-of-order data of one connection.
void tcp_free_one_ooseq(TcpLayer& layer);
// Bytes of one control block / one TIME-WAIT record.
std::size_t tcp_pcb_size();
std::size_t tcp_time_wait_size();

}  // namespace corvane::stack
