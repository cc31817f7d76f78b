/*
 * Moves the bytes of one TCP flow between its link and its socket. Each direction has a quick
 * attempt that never waits (TryRequest, TryResponse) and a coroutine (Request, Response) for when
 * waiting is needed. Both answer true to wait for more and false once the direction is over; an
 * attempt answers with no value to pass the work to the coroutine. Data already taken travels
 * between them in held_, so the coroutine must empty that before it reads anything new, or bytes
 * would be lost or reordered.
 */
#include "engine/proxy/freedom/tcp_relay.h"

#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>

#include "engine/common/buf/reader.h"
#include "engine/common/buf/writer.h"
#include "engine/common/errors/errors.h"

namespace ondrix::proxy::freedom {
namespace {

namespace buf = common::buf;
using corvane::Error;

constexpr common::errors::Module newError{"proxy/freedom"};

}  // namespace

void TCPRelay::Start(asio::any_io_executor ex, ctx::Context c, features::routing::Link link,
                     transport::internet::ConnectionPtr conn, Timeouts timeouts, Outbound::Done done) {
  auto r = std::make_shared<TCPRelay>(ex, std::move(link), std::move(conn), timeouts, std::move(done));
  // The context and the idle period are in place before the first byte can move.
  r->Watch(c);
  r->Begin();
}

// The reader is built from the base's conn_, which is initialized first; the parameter has been
// moved from by then.
TCPRelay::TCPRelay(asio::any_io_executor ex, features::routing::Link link, transport::internet::ConnectionPtr conn,
                   Timeouts timeouts, Outbound::Done done)
    : FlowRelay(std::move(ex), std::move(link), std::move(conn), timeouts, std::move(done)),
      reader_(buf::NewReader(conn_)) {}

const common::errors::Module& TCPRelay::Errors() const { return newError; }

asio::awaitable<bool> TCPRelay::Burst(Direction d) { return d == kUp ? Request() : Response(); }

std::optional<bool> TCPRelay::TryBurst(Direction d) { return d == kUp ? TryRequest() : TryResponse(); }

asio::awaitable<bool> TCPRelay::Request() {
  buf::ReadResult r;
  // What TryRequest could not send goes out first, together with the error read along with it.
  if (held_[kUp]) {
    r = std::move(*std::exchange(held_[kUp], nullptr));
  } else {
    r = co_await link_.Reader->ReadMultiBuffer();
  }
  if (!buf::IsEmpty(r.mb)) {
    Active();
    // Made on first need: a flow whose sends all fit the socket's buffer does without it.
    if (!writer_) writer_ = buf::NewWriter(conn_);
    auto w = co_await writer_->WriteMultiBuffer(std::move(r.mb));
    if (!w) {
      Fail(newError("failed to process request").Base(w.take_error()));
      co_return false;
    }
  }
  co_return RequestEnds(std::move(r.err));
}

std::optional<bool> TCPRelay::TryRequest() {
  // The link's ends read and write without waiting when they are pipes (or wrap one).
  auto* source = dynamic_cast<buf::NonBlockingReader*>(link_.Reader.get());
  // Without a non-blocking source or an open socket of its own, the coroutine does the work.
  if (source == nullptr || socket_ == nullptr || !socket_->is_open()) return std::nullopt;
  buf::ReadResult r;
  if (!source->TryReadMultiBuffer(r)) return true;  // taken meanwhile: wait again
  if (!buf::IsEmpty(r.mb)) {
    Active();
    // Success may mean that only a part, or nothing, was sent; what is left stays in the batch.
    if (auto sent = SendNow(r.mb); !sent) {
      buf::ReleaseMulti(r.mb);
      Fail(newError("failed to process request").Base(sent.take_error()));
      return false;
    }
    if (!buf::IsEmpty(r.mb)) {
      // The socket's buffer is full: the burst's task waits for it with the rest.
      held_[kUp] = std::make_unique<buf::ReadResult>(std::move(r));
      return std::nullopt;
    }
  }
  // An error can arrive with the last data, so it is looked at only after that data is sent.
  return RequestEnds(std::move(r.err));
}

bool TCPRelay::RequestEnds(std::optional<Error> err) {
  if (!err) return true;
  if (!IsEnd(*err)) {
    Fail(newError("failed to process request").Base(std::move(*err)));
    return false;
  }
  // Only this direction ends: the response goes on under the downlink period.
  Finish(kUp, timeouts_.downlink_only);
  // The application is done sending: so is this connection, as it would be without us.
  (void)conn_->CloseWrite();
  return false;
}

corvane::Result<void> TCPRelay::SendNow(buf::MultiBuffer& mb) {
  constexpr std::size_t kMaxIov = 64;
  iovec iov[kMaxIov];
  std::size_t n = 0;
  for (auto& b : mb) {
    // Buffers beyond the 64th stay in the batch as unsent.
    if (n == kMaxIov) break;
    if (!b || b->IsEmpty()) continue;
    auto bytes = b->Bytes();
    iov[n++] = iovec{bytes.data(), bytes.size()};
  }
  msghdr msg{};
  msg.msg_iov = iov;
  msg.msg_iovlen = n;
  // MSG_DONTWAIT keeps the executor from blocking, and MSG_NOSIGNAL turns a write to a closed peer
  // into an error instead of SIGPIPE.
  ssize_t sent = ::sendmsg(socket_->native_handle(), &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
  if (sent < 0) {
    // Nothing was sent, so the batch stays whole and the caller holds it for the coroutine.
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return corvane::Ok();
    return corvane::Fail(buf::FromErrorCode(boost::system::error_code(errno, boost::system::system_category())));
  }
  // Whole buffers that went out return to the pool; a partly sent one keeps its rest.
  auto left = static_cast<std::int32_t>(sent);
  std::size_t gone = 0;
  // With buffers of 100, 200 and 300 bytes and 250 sent, the first is released, the second
  // advances by 150 and keeps 50, and the third is untouched. Null and empty buffers on the way
  // are dropped too.
  for (auto& b : mb) {
    std::int32_t len = b ? b->Len() : 0;
    if (len > left) {
      b->Advance(left);
      break;
    }
    left -= len;
    b.reset();
    ++gone;
  }
  mb.erase(mb.begin(), mb.begin() + static_cast<std::ptrdiff_t>(gone));
  return corvane::Ok();
}

asio::awaitable<bool> TCPRelay::Response() {
  buf::ReadResult r;
  // The batch that found the pipe full is written before the socket is read again.
  if (held_[kDown]) {
    r = std::move(*std::exchange(held_[kDown], nullptr));
  } else {
    r = co_await reader_->ReadMultiBuffer();
  }
  if (!buf::IsEmpty(r.mb)) {
    Active();
    auto w = co_await link_.Writer->WriteMultiBuffer(std::move(r.mb));
    if (!w) {
      Fail(newError("failed to process response").Base(w.take_error()));
      co_return false;
    }
  }
  co_return ResponseEnds(std::move(r.err));
}

std::optional<bool> TCPRelay::TryResponse() {
  auto* sink = dynamic_cast<buf::NonBlockingWriter*>(link_.Writer.get());
  if (sink == nullptr || socket_ == nullptr || !socket_->is_open()) return std::nullopt;
  auto b = buf::New();
  auto space = b->Extend(buf::kReadSize);
  ssize_t n = ::recv(socket_->native_handle(), space.data(), space.size(), MSG_DONTWAIT);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return true;  // nothing yet: wait again
    return ResponseEnds(buf::FromErrorCode(boost::system::error_code(errno, boost::system::system_category())));
  }
  // For a stream socket, zero bytes read means the server has ended its side.
  if (n == 0) return ResponseEnds(buf::ErrEOF());
  b->Resize(0, static_cast<std::int32_t>(n));
  Active();
  buf::MultiBuffer mb;
  mb.push_back(std::move(b));
  auto w = sink->TryWriteMultiBuffer(mb);
  // No value means there was no room, which is not a failure; the batch is kept for Response.
  if (!w) {
    // The response pipe is full: the burst's task waits for room.
    held_[kDown] = std::make_unique<buf::ReadResult>(buf::ReadResult{std::move(mb), std::nullopt});
    return std::nullopt;
  }
  if (!*w) {
    Fail(newError("failed to process response").Base(w->take_error()));
    return false;
  }
  // A full read says more is waiting: the burst's task reads it in bulk.
  if (static_cast<std::size_t>(n) == space.size()) return std::nullopt;
  return true;
}

bool TCPRelay::ResponseEnds(std::optional<Error> err) {
  if (!err) return true;
  if (!IsEnd(*err)) {
    Fail(newError("failed to process response").Base(std::move(*err)));
    return false;
  }
  // The request goes on under the uplink period, while closing the writer lets the application see
  // the end of the response.
  Finish(kDown, timeouts_.uplink_only);
  if (auto* w = dynamic_cast<common::Closable*>(link_.Writer.get())) (void)w->Close();
  return false;
}

}  // namespace ondrix::proxy::freedom
