#include "core/tcp_bridge.h"

#include "common/log/log.h"
#include "core/bridge_errors.h"
#include "core/handler.h"
#include "core/lwip.h"
#include "core/stack_addr.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>

namespace corvane::core {

namespace asio = boost::asio;
using namespace corvane::stack;

ConnTable<std::uint32_t, tcpConn>& tcpConns() {
  static ConnTable<std::uint32_t, tcpConn> table;
  return table;
}

namespace {

// The callback argument of a block is its flow key itself, so no holder is allocated per flow.
void* keyArg(std::uint32_t key) { return reinterpret_cast<void*>(static_cast<std::uintptr_t>(key)); }
std::uint32_t argKey(void* arg) { return static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(arg)); }

std::shared_ptr<tcpConn> lookup(void* arg) {
  if (!arg) return nullptr;
  return tcpConns().Load(argKey(arg));
}

// Keys are drawn only inside the accept callback, so with lwipMutex held.
std::uint32_t drawKey() {
  static std::mt19937_64 gen(static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count()));
  for (;;) {
    const auto key = static_cast<std::uint32_t>((gen() >> 1) >> 31);
    if (key != 0 && !tcpConns().Contains(key)) return key;
  }
}

err_t tcpRecvFn(void* arg, tcp_pcb* pcb, pbuf* p, err_t err);
err_t tcpSentFn(void* arg, tcp_pcb* pcb, std::uint16_t len);
err_t tcpPollFn(void* arg, tcp_pcb* pcb);
void tcpErrFn(void* arg, err_t err);

// A daemon run without a TCP handler (DNS fallback alone) still sees TCP flows, among them the
// very retries over TCP that the fallback asks resolvers for: each is refused with a reset, as a
// closed port would be, so the application learns at once instead of waiting for a time-out.
err_t refuseUnhandled(tcp_pcb* newpcb) {
  static std::atomic<std::uint64_t> refused{0};
  static std::atomic<std::int64_t> lastLogMs{0};  // 0: never logged
  const std::uint64_t total = refused.fetch_add(1, std::memory_order_relaxed) + 1;
  const std::int64_t nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  std::int64_t last = lastLogMs.load(std::memory_order_relaxed);
  if ((last == 0 || nowMs - last >= 1000) && lastLogMs.compare_exchange_strong(last, nowMs)) {
    log::Debugf("no TCP connection handler registered: TCP connection refused with a reset ({} in all)", total);
  }
  tcp_abort(newpcb);
  return ERR_ABRT;
}

err_t tcpAcceptFn(void*, tcp_pcb* newpcb, err_t err) {
  if (err != ERR_OK) return err;
  if (!newpcb) return ERR_VAL;
  const auto& slot = tcpConnHandler();
  if (!slot.handler) return refuseUnhandled(newpcb);

  const std::uint32_t key = drawKey();
  auto conn = std::make_shared<tcpConn>(newpcb, slot.handler, key);
  tcp_arg(newpcb, keyArg(key));
  tcp_recv(newpcb, tcpRecvFn);
  tcp_sent(newpcb, tcpSentFn);
  tcp_err(newpcb, tcpErrFn);
  tcp_poll(newpcb, tcpPollFn, tcpConn::kPollInterval);
  tcpConns().Insert(key, conn);
  asio::co_spawn(slot.executor->get(), tcpConn::handleTask(conn), asio::detached);
  return ERR_OK;
}

err_t tcpRecvFn(void* arg, tcp_pcb* pcb, pbuf* p, err_t err) {
  if (err != ERR_OK && err != ERR_ABRT) return err;
  auto conn = lookup(arg);
  if (!conn) {
    if (p) pbuf_free(p);
    tcp_abort(pcb);
    return ERR_ABRT;
  }
  if (!p) return ToStackCode(conn->LocalClosed());
  const int status = conn->Receive(p);
  switch (status) {
    case bridgeOk:      // the flow's receive queue owns p now
    case bridgeRefuse:  // the stack keeps p and offers it again
      break;
    case bridgeClosed: tcp_shutdown(pcb, 1, 0); break;
    default: pbuf_free(p); return ERR_ABRT;
  }
  return ToStackCode(status);
}

err_t tcpSentFn(void* arg, tcp_pcb* pcb, std::uint16_t len) {
  auto conn = lookup(arg);
  if (!conn) {
    tcp_abort(pcb);
    return ERR_ABRT;
  }
  return ToStackCode(conn->Sent(len));
}

err_t tcpPollFn(void* arg, tcp_pcb* pcb) {
  auto conn = lookup(arg);
  if (!conn) {
    tcp_abort(pcb);
    return ERR_ABRT;
  }
  return ToStackCode(conn->Poll());
}

void tcpErrFn(void* arg, err_t err) {
  if (auto conn = lookup(arg)) conn->Err(err);
}

// Frees what a flow still had queued; takes lwipMutex unless this thread holds it already.
void freeQueued(PbufQueue& q) {
  if (q.empty()) return;
  LwipLock l;
  q.clear();
}

}  // namespace

void installAcceptCallback(tcp_pcb* listener) { tcp_accept(listener, tcpAcceptFn); }

tcpConn::tcpConn(tcp_pcb* pcb, std::shared_ptr<TCPConnHandler> handler, std::uint32_t key)
    : pcb_(pcb),
      handler_(std::move(handler)),
      remoteAddr_(FromStackIP(pcb->local_ip), pcb->local_port),
      localAddr_(FromStackIP(pcb->remote_ip), pcb->remote_port),
      connKey_(key),
      state_(tcpHandling) {}

tcpConn::~tcpConn() { freeQueued(rxq_); }

tcpConnState tcpConn::state() const {
  std::lock_guard lock(mu_);
  return state_;
}

std::size_t tcpConn::queued() const {
  std::lock_guard lock(mu_);
  return rxq_.bytes();
}

void tcpConn::wakeWriters() {
  ++writeWakes_;
  writers_.WakeAll();
}

void tcpConn::wakeAll() {
  wakeWriters();
  readers_.WakeAll();
}

PbufQueue tcpConn::takeQueue() { return std::move(rxq_); }

void tcpConn::release() {
  tcpConns().Remove(connKey_, this);
  state_ = tcpReleased;
  pcb_ = nullptr;
  wakeAll();
}

// ---- handler side -------------------------------------------------------------------------

asio::awaitable<void> tcpConn::handleTask(std::shared_ptr<tcpConn> self) {
  Result<void> handled = Fail("handler failed");
  try {
    handled = co_await self->handler_->Handle(self, self->remoteAddr_);
  } catch (const std::exception& e) {
    handled = Fail(std::string("handler failed: ") + e.what());
  }
  if (!handled) {
    log::Debugf("tcp flow {} to {}: {}", AddrText(self->localAddr_), AddrText(self->remoteAddr_),
                handled.error().text());
    self->Abort();
    co_return;
  }
  LwipLock l;
  tcp_pcb* pcb = nullptr;
  {
    std::lock_guard lock(self->mu_);
    if (self->state_ == tcpReleased || self->state_ == tcpFailed) co_return;
    // Only a flow still waiting for its handler becomes established; a half-close, both-closed
    // or pending abort reached while Handle ran must survive it.
    if (self->state_ == tcpHandling) self->state_ = tcpEstablished;
    pcb = self->pcb_;
  }
  // Data refused while Handle ran is delivered now, in order.
  tcp_process_refused_data(pcb);
}

void tcpConn::Abort() {
  std::lock_guard lock(mu_);
  if (state_ == tcpReleased || state_ == tcpFailed) return;
  state_ = tcpAbortPending;
  aborted_ = true;
  wakeAll();
}

bool tcpConn::readable() const {
  return !rxq_.empty() || finReceived_ || readClosed_ || aborted_ || state_ >= tcpReleased;
}

asio::awaitable<Result<void>> tcpConn::WaitReadable() {
  if (exec::Cancelled(co_await asio::this_coro::cancellation_state)) co_return Fail(io::ErrCanceled());
  auto [waited] = co_await WaitUntil(weak_from_this(), mu_, readers_, [this] { return readable(); });
  if (waited) co_return Fail(io::ErrCanceled());
  co_return Ok();
}

void tcpConn::NotifyReadable(asio::any_io_executor ex, std::function<void()> ready) {
  std::unique_lock lock(mu_);
  if (readable()) {
    lock.unlock();
    asio::post(ex, std::move(ready));
    return;
  }
  // Parked like a coroutine's wait, so every wake of the readers reaches it the same way.
  readers_.Park({std::move(ex), asio::any_completion_handler<void(boost::system::error_code)>(
                                    [ready = std::move(ready)](boost::system::error_code) { ready(); })});
}

asio::awaitable<IoResult> tcpConn::Read(std::span<std::byte> buf) {
  if (buf.empty()) co_return IoResult{};
  for (;;) {
    if (exec::Cancelled(co_await asio::this_coro::cancellation_state)) co_return IoResult{0, io::ErrCanceled()};
    auto [waited] = co_await WaitUntil(weak_from_this(), mu_, readers_, [this] { return readable(); });
    if (waited) co_return IoResult{0, io::ErrCanceled()};
    LwipLock l;
    std::uint32_t n = 0, ack = 0;
    tcp_pcb* pcb = nullptr;
    {
      std::lock_guard lock(mu_);
      if (readClosed_ || aborted_) co_return IoResult{0, ErrClosedPipe()};
      if (rxq_.empty()) {
        if (finReceived_) co_return IoResult{0, ErrEOF()};
        if (state_ >= tcpReleased) co_return IoResult{0, ErrClosedPipe()};
        continue;
      }
      n = static_cast<std::uint32_t>(rxq_.copy_front(buf.data(), buf.size()));
      rxq_.consume(n);
      ack = std::min(n, rxUnacked_);
      rxUnacked_ -= ack;
      pcb = pcb_;
    }
    // Only now that the handler has the bytes may the application send more.
    if (pcb && ack > 0) tcp_recved(pcb, ack);
    co_return IoResult{n, std::nullopt};
  }
}

asio::awaitable<IoResult> tcpConn::Write(std::span<const std::byte> data) {
  if (data.empty()) co_return IoResult{};
  if (exec::Cancelled(co_await asio::this_coro::cancellation_state)) co_return IoResult{0, io::ErrCanceled()};
  auto [turnWait] = co_await WaitUntil(weak_from_this(), mu_, writeTurn_, [this] {
    if (writing_) return false;
    writing_ = true;
    return true;
  });
  if (turnWait) co_return IoResult{0, io::ErrCanceled()};
  struct turn {
    tcpConn* c;
    ~turn() {
      std::lock_guard lock(c->mu_);
      c->writing_ = false;
      c->writeTurn_.WakeAll();
    }
  } held{this};

  std::size_t written = 0;
  for (;;) {
    std::uint64_t seen = 0;
    {
      LwipLock l;
      tcp_pcb* pcb = nullptr;
      {
        std::lock_guard lock(mu_);
        const bool canWrite = state_ == tcpHandling || state_ == tcpEstablished || state_ == tcpRecvShut;
        if (!canWrite) co_return IoResult{written, ErrClosedPipe()};
        pcb = pcb_;
        seen = writeWakes_;
      }
      const std::size_t n = std::min<std::size_t>(tcp_sndbuf(pcb), data.size() - written);
      if (n > 0) {
        const err_t err = tcp_write(pcb, data.data() + written, static_cast<std::uint16_t>(n), TCP_WRITE_FLAG_COPY);
        if (err == ERR_OK) {
          (void)tcp_output(pcb);
          written += n;
        } else if (err != ERR_MEM || pcb->snd_buf == pcb->snd_buf_max) {
          // With nothing queued no acknowledgement will come to make a retry succeed.
          co_return IoResult{written, Error(fmt::format("tcp_write failed ({})", err), err)};
        }
      }
    }
    if (written == data.size()) co_return IoResult{written, std::nullopt};
    // Acknowledgements, polls and state changes advance writeWakes_.
    if (exec::Cancelled(co_await asio::this_coro::cancellation_state)) co_return IoResult{written, io::ErrCanceled()};
    auto [roomWait] = co_await WaitUntil(weak_from_this(), mu_, writers_, [this, seen] { return writeWakes_ != seen; });
    if (roomWait) co_return IoResult{written, io::ErrCanceled()};
  }
}

asio::awaitable<Result<void>> tcpConn::CloseWrite() {
  {
    std::lock_guard lock(mu_);
    if (state_ == tcpSendShut || state_ > tcpRecvShut) co_return Ok();
    state_ = state_ == tcpRecvShut ? tcpBothShut : tcpSendShut;
    wakeWriters();
  }
  LwipLock l;
  tcp_pcb* pcb = nullptr;
  bool readClosed = false;
  {
    std::lock_guard lock(mu_);
    if (state_ != tcpReleased && state_ != tcpFailed) pcb = pcb_;
    readClosed = readClosed_;
  }
  if (pcb) {
    if (readClosed) shutStackReceive(pcb);
    // The FIN follows whatever is already queued.
    (void)tcp_shutdown(pcb, 0, 1);
  }
  co_return Ok();
}

void tcpConn::shutStackReceive(tcp_pcb* pcb) {
  // Closed both ways: the block's FIN-WAIT-2 may end by its time-out instead of waiting for an
  // application FIN that nothing here would read, and data the application still sends is
  // answered with a reset.
  (void)tcp_shutdown(pcb, 1, 0);
}

asio::awaitable<Result<void>> tcpConn::CloseRead() {
  LwipLock l;
  PbufQueue dropped;
  std::uint32_t ack = 0;
  tcp_pcb* pcb = nullptr;
  bool sendShut = false;
  {
    std::lock_guard lock(mu_);
    if (readClosed_) co_return Ok();
    readClosed_ = true;
    dropped = takeQueue();
    ack = rxUnacked_;
    rxUnacked_ = 0;
    if (state_ != tcpReleased && state_ != tcpFailed) pcb = pcb_;
    sendShut = state_ == tcpSendShut || state_ == tcpBothShut;
    readers_.WakeAll();
  }
  dropped.clear();
  // Reopen the window for what was dropped, so the application's next data arrives and meets
  // the closed receiving side instead of a window that never opens.
  if (pcb && ack > 0) tcp_recved(pcb, ack);
  if (pcb && sendShut) shutStackReceive(pcb);
  co_return Ok();
}

asio::awaitable<Result<void>> tcpConn::Close() {
  // Both halves are idempotent and never fail, so a repeated Close repeats nothing.
  if (auto closed = co_await CloseRead(); !closed) co_return closed;
  co_return co_await CloseWrite();
}

// ---- stack side (lwipMutex held) ------------------------------------------------------------

int tcpConn::Receive(pbuf* p) {
  std::lock_guard lock(mu_);
  switch (state_) {
    case tcpFresh:
    case tcpHandling:
    case tcpAbortPending:
    case tcpReleased: return bridgeRefuse;
    case tcpEstablished:
    case tcpSendShut: break;
    default: return bridgeClosed;
  }
  if (readClosed_) return bridgeClosed;
  // The stack never sends beyond the window it advertised; refusing anything more keeps the
  // queue bounded even if it did.
  const std::size_t window = pcb_ ? pcb_->rcv_buf : kRecvWindow;
  if (rxq_.bytes() + p->tot_len > window) return bridgeRefuse;
  rxUnacked_ += p->tot_len;
  rxq_.append(p);
  readers_.WakeAll();
  return bridgeOk;
}

void tcpConn::setLocalClosed() {
  std::lock_guard lock(mu_);
  if (state_ >= tcpBothShut || state_ == tcpRecvShut) return;
  finReceived_ = true;
  state_ = state_ == tcpSendShut ? tcpBothShut : tcpRecvShut;
  wakeAll();
}

int tcpConn::LocalClosed() {
  setLocalClosed();
  return checkState();
}

int tcpConn::checkState(bool onAck) {
  tcp_pcb* pcb = nullptr;
  PbufQueue dropped;
  std::uint32_t ack = 0;
  bool closing = false;
  {
    std::lock_guard lock(mu_);
    switch (state_) {
      case tcpReleased: return bridgeOk;
      case tcpBothShut:
        closing = true;
        pcb = pcb_;
        // Everything the application sent has arrived; the window no longer limits anything, and
        // the queued bytes stay readable after the block is gone.
        ack = rxUnacked_;
        rxUnacked_ = 0;
        release();
        break;
      case tcpAbortPending:
        pcb = pcb_;
        dropped = takeQueue();
        release();
        break;
      default:
        if (!onAck || !pcb_ || tcp_sndbuf(pcb_) >= kWriteWakeRoom) wakeWriters();
        return bridgeOk;
    }
  }
  if (closing) {
    tcp_arg(pcb, nullptr);
    tcp_recv(pcb, nullptr);
    tcp_sent(pcb, nullptr);
    tcp_err(pcb, nullptr);
    tcp_poll(pcb, nullptr, 0);
    if (ack > 0) tcp_recved(pcb, ack);
    (void)tcp_close(pcb);
    return bridgeOk;
  }
  dropped.clear();
  tcp_err(pcb, nullptr);
  tcp_arg(pcb, nullptr);
  tcp_abort(pcb);
  return bridgeAbort;
}

void tcpConn::Err(err_t reason) {
  PbufQueue dropped;
  {
    std::lock_guard lock(mu_);
    if (state_ == tcpReleased || state_ == tcpFailed) return;
    log::Debugf("tcp flow {} to {}: {}", AddrText(localAddr_), AddrText(remoteAddr_),
                reason == ERR_RST    ? std::string("reset")
                : reason == ERR_ABRT ? std::string("aborted")
                                     : fmt::format("error {}", reason));
    if (reason == ERR_CLSD) {
      // An orderly end the FIN callback did not report: what was received stays readable.
      finReceived_ = true;
    } else {
      dropped = takeQueue();
      aborted_ = true;
    }
    rxUnacked_ = 0;
    release();
    state_ = tcpFailed;
  }
  dropped.clear();
}

}  // namespace corvane::core
