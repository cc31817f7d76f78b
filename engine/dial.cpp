/*
 * Opens flows through the instance's Dispatcher and wraps the resulting link as a connection. Dial
 * returns a StreamConn over the link's reader and writer, while DialUDP hands the dispatcher to a
 * maker registered at start-up. StreamConn serves byte reads and buffer reads from the same
 * source, with `held_` carrying what a byte read left over. `done_` is the flag through which
 * Close turns later writes away.
 */
#include "engine/dial.h"

#include <boost/asio/post.hpp>

#include "engine/common/buf/multi_buffer.h"
#include "engine/common/ctx/context.h"
#include "engine/features/routing/dispatcher.h"
#include "engine/transport/pipe/pipe.h"

namespace ondrix {
namespace {

namespace buf = common::buf;
constexpr common::errors::Module newError{""};
constexpr const char* kNoDispatcher = "routing.Dispatcher is not registered in Ondrix core";

// Filled at start-up (static initialisation of the UDP dispatcher module), read afterwards.
UDPDialer& UDPDialerSlot() {
  // Local to the function so that it exists whenever another file's static initialiser registers
  // the dialer.
  static UDPDialer dialer;
  return dialer;
}

void InterruptEnd(buf::LinkReader* r) {
  if (auto* i = dynamic_cast<common::Interruptible*>(r)) i->Interrupt();
}

}  // namespace

StreamConn::StreamConn(transport::Link link, bool stream)
    : reader_(std::move(link.Reader)), writer_(std::move(link.Writer)), stream_(stream) {}

boost::asio::awaitable<buf::IoResult> StreamConn::Read(std::span<std::byte> p) {
  std::optional<corvane::Error> err;
  // The link is read only when nothing is held. On a stream, 1000 bytes received into a span of
  // 600 give 600 now and leave 400, which the next call returns without waiting.
  if (!held_ || held_->empty()) {
    buf::ReadResult r = co_await reader_->ReadMultiBuffer();
    err = std::move(r.err);
    if (r.mb.empty()) co_return buf::IoResult{0, std::move(err)};
    if (!held_) held_ = std::make_unique<buf::MultiBuffer>();
    *held_ = std::move(r.mb);
  }
  // A datagram connection hands out one received buffer per read; a stream fills the span.
  std::int32_t n = stream_ ? buf::SplitBytes(*held_, p) : buf::SplitFirstBytes(*held_, p);
  co_return buf::IoResult{static_cast<std::size_t>(n), std::move(err)};
}

boost::asio::awaitable<buf::ReadResult> StreamConn::ReadMultiBuffer() {
  // Held bytes go first, or mixing byte reads with buffer reads would reorder the stream.
  if (held_ && !held_->empty()) {
    buf::ReadResult out{std::move(*held_), std::nullopt};
    // A moved-from container need not be empty; clearing it makes the next read go to the link.
    held_->clear();
    co_return out;
  }
  co_return co_await reader_->ReadMultiBuffer();
}

void StreamConn::NotifyReadable(const boost::asio::any_io_executor& ex, std::function<void()> ready) {
  if (held_ && !held_->empty()) {
    // Posted rather than called, so `ready` does not run inside the caller's own call.
    boost::asio::post(ex, std::move(ready));
    return;
  }
  if (auto* n = dynamic_cast<buf::ReadNotifier*>(reader_.get())) {
    n->NotifyReadable(ex, std::move(ready));
    return;
  }
  // A reader that cannot notify counts as ready at once; the read that follows may then have to
  // wait.
  boost::asio::post(ex, std::move(ready));
}

boost::asio::awaitable<buf::IoResult> StreamConn::Write(std::span<const std::byte> p) {
  if (done_.load(std::memory_order_acquire)) co_return buf::IoResult{0, transport::pipe::ErrClosedPipe()};
  buf::MultiBuffer mb;
  // The bytes are copied before the writer can suspend, so the span is not touched after that
  // point.
  buf::MergeBytes(mb, p);
  auto r = co_await writer_->WriteMultiBuffer(std::move(mb));
  buf::IoResult out{p.size(), std::nullopt};
  if (!r) out.err = r.take_error();
  co_return out;
}

boost::asio::awaitable<corvane::Result<void>> StreamConn::WriteMultiBuffer(buf::MultiBuffer mb) {
  if (done_.load(std::memory_order_acquire)) {
    // The buffers belong to this call: refused ones are released here, the others move on to the
    // writer.
    buf::ReleaseMulti(mb);
    co_return corvane::Fail(transport::pipe::ErrClosedPipe());
  }
  co_return co_await writer_->WriteMultiBuffer(std::move(mb));
}

corvane::Result<void> StreamConn::Close() {
  // The exchange lets exactly one caller through, even when several threads close at once, so the
  // on-close action runs at most once.
  if (done_.exchange(true, std::memory_order_acq_rel)) return corvane::Ok();
  InterruptEnd(reader_.get());
  if (auto* closable = dynamic_cast<common::Closable*>(writer_.get())) (void)closable->Close();
  // `extra_` has no lock, so the setters must have finished before another thread may call Close.
  if (extra_ && extra_->on_close) return extra_->on_close();
  return corvane::Ok();
}

corvane::Result<void> StreamConn::CloseWrite() {
  if (done_.load(std::memory_order_acquire)) return corvane::Ok();
  // `done_` stays unset, so a later Close still interrupts the reader and runs the on-close
  // action.
  if (auto* closable = dynamic_cast<common::Closable*>(writer_.get())) return closable->Close();
  return corvane::Ok();
}

ctx::Context WithFlowExecutor(const ctx::Context& c, Instance& instance) {
  // An executor already in the context wins, which keeps the flow on the loop it started on. If
  // the instance offers none, the context is passed on unchanged.
  if (ctx::ExecutorFromContext(c)) return c;
  if (auto ex = instance.PickExecutor()) return ctx::ContextWithExecutor(c, *ex);
  return c;
}

corvane::Result<std::shared_ptr<StreamConn>> Dial(const ctx::Context& c, Instance& instance,
                                                  const common::net::Destination& dest) {
  auto dispatcher = instance.GetFeature<features::routing::Dispatcher>();
  if (!dispatcher) return corvane::Fail(newError(kNoDispatcher));
  CORVANE_TRY(link, dispatcher->Dispatch(WithFlowExecutor(c, instance), dest));
  // Only TCP reads as a byte stream; any other network gets at most one received buffer per read.
  return std::make_shared<StreamConn>(std::move(link), dest.network == common::net::Network::TCP);
}

void RegisterUDPDialer(UDPDialer dialer) { UDPDialerSlot() = std::move(dialer); }

corvane::Result<std::shared_ptr<PacketConn>> DialUDP(const ctx::Context& c, Instance& instance) {
  auto dispatcher = instance.GetFeature<features::routing::Dispatcher>();
  if (!dispatcher) return corvane::Fail(newError(kNoDispatcher));
  const UDPDialer& dialer = UDPDialerSlot();
  // Calling an empty std::function would throw, so a missing dialer is turned into an error first.
  if (!dialer) return corvane::Fail(newError("UDP packet dispatcher is not registered in Ondrix core"));
  return dialer(WithFlowExecutor(c, instance), std::move(dispatcher));
}

}  // namespace ondrix
