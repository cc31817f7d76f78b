// The TCP half of the bridge (bridge-internal): the flow record behind TCPConn, its state
// machine, the flow table and the five stack callbacks.
//
// The stack calls in with lwipMutex held and never waits here: received bytes are appended to the
// flow's receive queue (stack buffers kept as they arrived, never more than the advertised
// window) and parked coroutines are posted. `Read` copies out of that queue and only then opens
// the window (tcp_recved), so flow control stays end to end without one flow delaying another.
//
// Locks, outermost first: the flow's write turn (an async turn, never a thread lock), lwipMutex,
// the flow's own lock, the table's shard lock. The own lock is never held across a stack call
// that may call back, nor while waiting. `state_` changes only under the own lock; it becomes
// tcpReleased or tcpFailed only inside callbacks (lwipMutex held), so code that sees a live state
// while holding lwipMutex may use `pcb_` until it lets go of lwipMutex.
#pragma once

#include "core/async_wait.h"
#include "core/conn_table.h"
#include "core/tcp_conn.h"
#include "core/stack/pbuf.h"
#include "core/stack/pbuf_queue.h"
#include "core/stack/tcp/tcp.h"

#include <cstdint>
#include <mutex>

namespace corvane::core {

enum tcpConnState : unsigned {
  tcpFresh = 0,         // record built, not yet published to the handler
  tcpHandling = 1,      // handler coroutine started; Handle has not returned
  tcpEstablished = 2,   // Handle returned success
  tcpSendShut = 3,      // this side shut its sending direction (FIN queued)
  tcpRecvShut = 4,      // the application sent FIN
  tcpBothShut = 5,      // both directions finished; the close runs at the next callback
  tcpAbortPending = 6,  // an abort was requested; it runs at the next callback
  tcpReleased = 7,      // released and detached from the block
  tcpFailed = 8,        // the stack freed the block because of an error
};

class tcpConn final : public TCPConn, public std::enable_shared_from_this<tcpConn> {
 public:
  // The stack's default receive buffer; the receive queue never holds more than its block's
  // buffer (rcv_buf), which is this unless tcp_set_recv_buffer changed it.
  static constexpr std::size_t kRecvWindow = stack::TCP_RCV_BUF_DEFAULT;
  static constexpr std::uint8_t kPollInterval = 8;  // slow ticks: every 4 s
  static constexpr std::uint16_t kWriteWakeRoom = stack::TCP_SND_BUF / 4;

  tcpConn(stack::tcp_pcb* pcb, std::shared_ptr<TCPConnHandler> handler, std::uint32_t key);
  ~tcpConn() override;

  // TCPConn
  void Abort() override;
  boost::asio::awaitable<Result<void>> Close() override;
  boost::asio::awaitable<Result<void>> CloseRead() override;
  boost::asio::awaitable<Result<void>> CloseWrite() override;
  TCPAddr LocalAddr() const override { return localAddr_; }
  TCPAddr RemoteAddr() const override { return remoteAddr_; }
  boost::asio::awaitable<IoResult> Read(std::span<std::byte> buf) override;
  boost::asio::awaitable<Result<void>> WaitReadable() override;
  void NotifyReadable(boost::asio::any_io_executor ex, std::function<void()> ready) override;
  boost::asio::awaitable<IoResult> Write(std::span<const std::byte> data) override;

  // From the callbacks, lwipMutex held. Results are bridge status codes.
  int Receive(stack::pbuf* p);
  int Sent(std::uint16_t) { return checkState(true); }
  int Poll() { return checkState(false); }
  int LocalClosed();
  void Err(stack::err_t reason);

  // The handler coroutine: Handle, then either the abort or the refused data's re-offer.
  static boost::asio::awaitable<void> handleTask(std::shared_ptr<tcpConn> self);

  std::uint32_t key() const { return connKey_; }
  tcpConnState state() const;
  // Bytes received and not yet read (tests, memory accounting).
  std::size_t queued() const;

 private:
  // onAck: an acknowledgement, which wakes writers only once a worthwhile share of the send
  // buffer is free again (fewer, larger passes); polls and state changes always wake them.
  int checkState(bool onAck = false);
  void release();                              // mu_ held
  void wakeWriters();                          // mu_ held
  void wakeAll();                              // mu_ held
  stack::PbufQueue takeQueue();                // mu_ held; the caller frees the buffers with lwipMutex held
  void shutStackReceive(stack::tcp_pcb* pcb);  // lwipMutex held
  void setLocalClosed();
  bool readable() const;  // mu_ held: a Read would not wait

  mutable std::mutex mu_;  // own lock
  stack::tcp_pcb* pcb_;
  const std::shared_ptr<TCPConnHandler> handler_;
  const TCPAddr remoteAddr_;  // where the application connected to
  const TCPAddr localAddr_;   // the application's end
  const std::uint32_t connKey_;
  tcpConnState state_ = tcpFresh;

  // Receive side, under mu_ (rxq_ is changed only with lwipMutex held too).
  stack::PbufQueue rxq_;         // queued stack buffers, oldest first
  std::uint32_t rxUnacked_ = 0;  // bytes taken into rxq_ not yet given back by tcp_recved
  bool finReceived_ = false;
  bool readClosed_ = false;
  bool aborted_ = false;  // reset (by Abort or by the stack): reads and writes fail
  WaiterList readers_;

  // Send side, under mu_.
  bool writing_ = false;  // a writer holds the write turn
  WaiterList writeTurn_;
  std::uint64_t writeWakes_ = 0;  // advanced by every wake of the writers
  WaiterList writers_;
};

ConnTable<std::uint32_t, tcpConn>& tcpConns();

// Installs tcpAcceptFn on the listening block.
void installAcceptCallback(stack::tcp_pcb* listener);

}  // namespace corvane::core
