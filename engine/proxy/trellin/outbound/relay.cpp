#include "engine/proxy/trellin/outbound/relay.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <cerrno>

#include <boost/asio/post.hpp>

#include "common/io/io.h"
#include "engine/common/buf/copy.h"
#include "engine/common/buf/reader.h"
#include "engine/common/buf/writer.h"
#include "engine/common/errors/errors.h"
#include "engine/proxy/trellin/outbound/client.h"
#include "engine/proxy/trellin/request_header.h"
#include "engine/transport/internet/socket_conn.h"

namespace ondrix::proxy::trellin {
namespace {

using corvane::Error;
using namespace std::chrono_literals;

constexpr common::errors::Module newError{"proxy/trellin/outbound"};
// The first data of a stream flow goes out with the header when it comes within this.
constexpr auto kFirstPayloadWait = 100ms;
// Reads of one response burst before the direction waits (and lets others run) again.
constexpr int kReadsPerBurst = 8;
// Reads of what the server sent after the body's end, once the flow is over.
constexpr int kDiscardReads = 16;

Error HeaderError(Error cause) {
  return newError("failed to read header").Base(newError("failed to read response header").Base(std::move(cause))).AtInfo();
}

}  // namespace

ClientRelay::ClientRelay(asio::any_io_executor ex, Setup s, Outbound::Done done)
    : FlowRelay(std::move(ex), std::move(s.link), std::move(s.conn), s.timeouts, std::move(done)),
      head_(std::move(s.head)),
      writer_(std::move(s.body), buf::NewWriter(conn_), s.transfer),
      response_(std::move(*s.response)),
      handler_(std::move(s.handler)),
      server_(s.server),
      transfer_(s.transfer),
      option_(s.option) {
  if (transfer_ == TransferType::Packet) {
    target_ = s.target.UDPAddr();
    // UDP targets from the flow handlers are IP addresses; a domain target's replies come from the
    // unspecified address with the target's port.
    source_ = target_.value_or(buf::UDPAddr(asio::ip::address_v4::any(), s.target.port.Value()));
  }
}

const common::errors::Module& ClientRelay::Errors() const { return newError; }

asio::awaitable<void> ClientRelay::Run(ctx::Context c) {
  auto keep = self<ClientRelay>();  // alive while the header goes, whatever ends the flow meanwhile
  Watch(c);
  if (auto sent = co_await SendHeader(); !sent) Fail(sent.take_error());
  Begin();
}

asio::awaitable<corvane::Result<void>> ClientRelay::SendHeader() {
  buf::MultiBuffer out;
  out.push_back(buf::New());
  out.back()->Write(std::as_bytes(std::span(head_)));
  std::vector<uint8_t>().swap(head_);
  auto* timed = dynamic_cast<buf::TimeoutReader*>(link_.Reader.get());
  if (transfer_ == TransferType::Stream && timed != nullptr) {
    // The header waits a moment for the first data, so that both leave in one write.
    buf::ReadResult r = co_await timed->ReadMultiBufferTimeout(kFirstPayloadWait);
    if (!buf::IsEmpty(r.mb)) {
      Active();
      if (auto sealed = writer_.Seal(std::move(r.mb), out); !sealed) co_return sealed;
    }
    if (r.err && !r.err->is(buf::ErrReadTimeout())) {
      if (!IsEnd(*r.err)) co_return corvane::Fail(newError("failed to write first payload").Base(std::move(*r.err)));
      // Done sending already: the header goes, then the end chunk, and the response is still read.
      request_over_ = true;
    }
  }
  co_return co_await writer_.Out().WriteMultiBuffer(std::move(out));
}

void ClientRelay::Wait(Direction d, std::function<void()> ready) {
  // The first read saw the end already: the end chunk goes at once.
  if (d == kUp && request_over_) {
    asio::post(executor(), std::move(ready));
    return;
  }
  FlowRelay::Wait(d, std::move(ready));
}

void ClientRelay::Closing() {
  if (socket_ == nullptr || !socket_->is_open()) return;
  std::array<uint8_t, 512> scratch;
  // A peer that keeps sending gets its reset: this is a bound, not a wait.
  for (int i = 0; i < kDiscardReads; ++i) {
    if (::recv(socket_->native_handle(), scratch.data(), scratch.size(), MSG_DONTWAIT) <= 0) return;
  }
}

asio::awaitable<bool> ClientRelay::Request() {
  if (Stopped()) co_return false;
  if (request_over_) co_return co_await EndRequest();
  std::optional<Error> err;
  if (transfer_ == TransferType::Stream) {
    buf::ReadResult r = co_await link_.Reader->ReadMultiBuffer();
    if (!buf::IsEmpty(r.mb)) {
      Active();
      if (auto w = co_await writer_.WriteMultiBuffer(std::move(r.mb)); !w) {
        Fail(w.take_error());
        co_return false;
      }
    }
    err = std::move(r.err);
  } else {
    buf::PacketResult p = co_await link_.Reader->ReadPacket();
    // A pipe answers a read that was waiting when its writer closed with the closed-pipe error, as
    // it does after an interrupt; asked again, a closed pipe reads end of file, an interrupted one
    // the closed-pipe error. So a UDP flow whose inbound is done sending ends its request normally.
    if (p.err && buf::IsEmpty(p.buffer) && p.err->is(corvane::io::ErrClosedPipe())) {
      buf::PacketResult again = co_await link_.Reader->ReadPacket();
      if (again.err && again.err->is(buf::ErrEOF())) p = std::move(again);
    }
    // The request header names one destination: a datagram addressed elsewhere cannot be carried.
    if (!buf::IsEmpty(p.buffer) && (!p.addr || !target_ || *p.addr == *target_)) {
      Active();
      buf::MultiBuffer mb;
      mb.push_back(std::move(p.buffer));
      if (auto w = co_await writer_.WriteMultiBuffer(std::move(mb)); !w) {
        Fail(w.take_error());
        co_return false;
      }
    }
    err = std::move(p.err);
  }
  if (!err) co_return true;
  if (!IsEnd(*err)) {
    Fail(std::move(*err));
    co_return false;
  }
  co_return co_await EndRequest();
}

asio::awaitable<bool> ClientRelay::EndRequest() {
  if ((option_ & kOptionChunkStream) != 0) {
    if (auto w = co_await writer_.WriteMultiBuffer(buf::MultiBuffer()); !w) {  // empty: the end chunk
      Fail(w.take_error());
      co_return false;
    }
  }
  Finish(kUp, timeouts_.downlink_only);
  co_return false;
}

asio::awaitable<corvane::io::IoResult> ClientRelay::ReadSome(bool& blocked) {
  ResponseReceiver::Regions regions = response_.Space();
  if (socket_ == nullptr) {
    // A connection without a socket of its own: its read waits (holding the buffer meanwhile).
    auto first = regions.front();
    corvane::io::IoResult r = co_await conn_->Read(std::span(static_cast<std::byte*>(first.data()), first.size()));
    response_.Received(r.n);
    co_return r;
  }
  if (!socket_->is_open()) {
    response_.Received(0);
    co_return corvane::io::IoResult{0, corvane::io::ErrClosedPipe()};
  }
  iovec iov[2];
  for (size_t i = 0; i < regions.size(); ++i) iov[i] = {regions[i].data(), regions[i].size()};
  msghdr m{};
  m.msg_iov = iov;
  m.msg_iovlen = regions.size();
  // Without waiting: the relay waits for readability with a parked callback, not in a read.
  const ssize_t n = ::recvmsg(socket_->native_handle(), &m, MSG_DONTWAIT);
  const int error = errno;
  response_.Received(n > 0 ? static_cast<size_t>(n) : 0);
  if (n > 0) co_return corvane::io::IoResult{static_cast<size_t>(n), std::nullopt};
  if (n == 0) co_return corvane::io::IoResult{0, buf::ErrEOF()};
  if (error == EAGAIN || error == EWOULDBLOCK || error == EINTR) {
    blocked = true;
    co_return corvane::io::IoResult{0, std::nullopt};
  }
  co_return corvane::io::IoResult{0, buf::FromErrorCode(boost::system::error_code(error, boost::system::system_category()))};
}

asio::awaitable<bool> ClientRelay::Deliver() {
  for (bool more = true; more;) {
    const bool had_header = response_.HeaderRead();
    buf::MultiBuffer out;
    auto drained = response_.Drain(out);
    if (drained && drained->header) {
      if (drained->header->Command && handler_) handler_->HandleCommand(server_, *drained->header->Command);
      handler_.reset();
    }
    if (!buf::IsEmpty(out)) {
      Active();
      corvane::Result<void> w = corvane::Ok();
      if (transfer_ == TransferType::Stream) {
        w = co_await link_.Writer->WriteMultiBuffer(std::move(out));
      } else {
        for (buf::BufferPtr& b : out) {
          if (w) w = co_await link_.Writer->WritePacket(std::move(b), source_);
        }
        buf::ReleaseMulti(out);
      }
      if (!w) {
        Fail(w.take_error());
        co_return false;
      }
    }
    if (!drained) {
      Fail(!had_header && !response_.HeaderRead() ? HeaderError(drained.take_error()) : drained.take_error());
      co_return false;
    }
    if (response_.Ended()) co_return co_await EndResponse(std::nullopt);
    more = drained->more;
  }
  co_return true;
}

asio::awaitable<bool> ClientRelay::Response() {
  for (int i = 0; i < kReadsPerBurst && !Stopped(); ++i) {
    bool blocked = false;
    corvane::io::IoResult r = co_await ReadSome(blocked);
    if (r.n > 0) {
      const bool more = co_await Deliver();
      if (!more) co_return false;
    }
    if (blocked) co_return true;
    if (r.err) co_return co_await EndResponse(std::move(r.err));
  }
  co_return !Stopped();
}

asio::awaitable<bool> ClientRelay::EndResponse(std::optional<Error> err) {
  if (err) {
    if (!IsEnd(*err)) {
      Fail(response_.HeaderRead() ? std::move(*err) : HeaderError(std::move(*err)));
      co_return false;
    }
    // The connection may end between chunks; inside a header or a chunk it is cut short.
    if (response_.Mid() || !response_.HeaderRead()) {
      Error cut = response_.Mid() ? buf::ErrUnexpectedEOF() : buf::ErrEOF();
      Fail(response_.HeaderRead() ? cut : HeaderError(cut));
      co_return false;
    }
  }
  Finish(kDown, timeouts_.uplink_only);
  if (auto* w = dynamic_cast<common::Closable*>(link_.Writer.get())) (void)w->Close();
  co_return false;
}

}  // namespace ondrix::proxy::trellin
