// Dial and DialUDP: a flow handler's entries into the engine, and the connections they return.
//
// The stream connection is the inbound side of the flow's link: writes go into the request pipe,
// reads come from the response pipe. Reads and writes are meant for one reading and one writing
// task; Close may come from any thread and ends both.
//
// Both entries choose the flow's engine executor (Instance::PickExecutor) when the context does
// not carry one yet and pass it on in the context, so the dispatcher and everything after it run
// the flow's engine side on that one loop.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include "common/result/result.h"
#include "engine/common/buf/reader.h"
#include "engine/common/buf/roles.h"
#include "engine/common/ctx/context.h"
#include "engine/common/net/destination.h"
#include "engine/instance.h"
#include "engine/features/routing/dispatcher.h"
#include "engine/features/routing/link.h"

namespace ondrix {

class StreamConn final : public common::buf::ByteReader,
                         public common::buf::ByteWriter,
                         public common::buf::Reader,
                         public common::buf::Writer,
                         public common::buf::ReadNotifier,
                         public common::Closable {
 public:
  // `stream`: byte-stream reads; otherwise each read takes from at most one received buffer
  // (one datagram).
  StreamConn(transport::Link link, bool stream);

  // End of stream once the response side is closed and drained.
  boost::asio::awaitable<common::buf::IoResult> Read(std::span<std::byte> p) override;
  boost::asio::awaitable<common::buf::ReadResult> ReadMultiBuffer() override;
  // Copies into full pooled buffers and writes them as one; reports the whole length together
  // with the writer's error. After Close: the closed-pipe error.
  boost::asio::awaitable<common::buf::IoResult> Write(std::span<const std::byte> p) override;
  boost::asio::awaitable<corvane::Result<void>> WriteMultiBuffer(common::buf::MultiBuffer mb) override;
  // At once while bytes of an earlier read are held, else when the response pipe has some.
  void NotifyReadable(const boost::asio::any_io_executor& ex, std::function<void()> ready) override;
  // Interrupts the response side, closes the request side (the outbound sees end of stream),
  // then runs the on-close action. Later calls do nothing.
  corvane::Result<void> Close() override;
  // Ends the request side only: the outbound sees end of stream while replies keep coming, so a
  // client that shuts down its sending side still gets the whole answer. Close ends the rest.
  corvane::Result<void> CloseWrite();

  void SetOnClose(std::function<corvane::Result<void>()> fn) { Extra().on_close = std::move(fn); }
  void SetLocalAddr(boost::asio::ip::tcp::endpoint ep) { Extra().local = ep; }
  void SetRemoteAddr(boost::asio::ip::tcp::endpoint ep) { Extra().remote = ep; }
  boost::asio::ip::tcp::endpoint LocalAddr() const { return extra_ ? extra_->local : boost::asio::ip::tcp::endpoint(); }
  boost::asio::ip::tcp::endpoint RemoteAddr() const {
    return extra_ ? extra_->remote : boost::asio::ip::tcp::endpoint();
  }
  // Deadlines do not apply to in-memory links.
  corvane::Result<void> SetDeadline(std::chrono::steady_clock::time_point) { return corvane::Ok(); }
  corvane::Result<void> SetReadDeadline(std::chrono::steady_clock::time_point) { return corvane::Ok(); }
  corvane::Result<void> SetWriteDeadline(std::chrono::steady_clock::time_point) { return corvane::Ok(); }

 private:
  // The rest of a read that did not fit the caller's span; made by the first byte read, so a
  // connection read by buffers (a relay) never holds one.
  std::unique_ptr<common::buf::MultiBuffer> held_;
  std::shared_ptr<common::buf::LinkReader> reader_;
  std::shared_ptr<common::buf::LinkWriter> writer_;
  const bool stream_;
  std::atomic<bool> done_{false};
  // What only some users set (the flow handlers of the daemon set none of it): out of line, made
  // by the first setter, so a flow's connection is its pipe ends and two flags.
  struct Extras {
    std::function<corvane::Result<void>()> on_close;
    boost::asio::ip::tcp::endpoint local;
    boost::asio::ip::tcp::endpoint remote;
  };
  Extras& Extra() {
    if (!extra_) extra_ = std::make_unique<Extras>();
    return *extra_;
  }
  std::unique_ptr<Extras> extra_;
};

// Dispatches a flow to `dest` through the instance's routing Dispatcher.
corvane::Result<std::shared_ptr<StreamConn>> Dial(const ctx::Context& c, Instance& instance,
                                                  const common::net::Destination& dest);

// A UDP flow's connection into the engine: datagrams go out each with its own destination,
// replies come back each with the address of the peer that sent it.
class PacketConn : public common::Closable {
 public:
  using UDPAddr = boost::asio::ip::udp::endpoint;
  struct ReadFromResult {
    std::size_t n = 0;
    UDPAddr addr;
    std::optional<corvane::Error> err;
  };

  // Never suspends, so that a stack callback (which holds lwipMutex) may call it: a datagram the
  // engine cannot take at once is dropped. Returns the count taken.
  virtual corvane::Result<std::size_t> WriteTo(std::span<const std::byte> p, const UDPAddr& addr) = 0;
  // The next reply; end of file once the connection is closed.
  virtual boost::asio::awaitable<ReadFromResult> ReadFrom(std::span<std::byte> p) = 0;
  virtual UDPAddr LocalAddr() const = 0;
};

// Makes the packet connection of a UDP flow over the routing Dispatcher: the engine's UDP packet
// dispatcher registers its maker at start (RegisterUDPDialer), which keeps this entry free of
// that module.
using UDPDialer = std::function<corvane::Result<std::shared_ptr<PacketConn>>(
    const ctx::Context& c, std::shared_ptr<features::routing::Dispatcher> dispatcher)>;
void RegisterUDPDialer(UDPDialer dialer);

// A packet connection for a UDP flow, bound to the instance's routing Dispatcher and to `c`.
// Fails with the Dial error when no dispatcher is registered, and with "UDP packet dispatcher is
// not registered in Ondrix core" when no UDP dialer is.
corvane::Result<std::shared_ptr<PacketConn>> DialUDP(const ctx::Context& c, Instance& instance);

// `c`, carrying an engine executor: its own when it has one, else the instance's next.
ctx::Context WithFlowExecutor(const ctx::Context& c, Instance& instance);

}  // namespace ondrix
