// The request reader of a flow being sniffed: it keeps the bytes that sniffing took from the
// request pipe and hands them to the outbound first, so nothing is read twice or lost.
//
// Runs on the flow's engine executor; the mutex guards the cache against an outbound read racing
// the end of sniffing and is never held across a wait.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>

#include "engine/common/buf/buffer.h"
#include "engine/common/buf/nonblocking.h"
#include "engine/common/buf/roles.h"
#include "engine/common/common.h"
#include "engine/transport/pipe/pipe.h"

namespace ondrix::app::dispatcher {

namespace buf = common::buf;

class CachedReader final : public buf::LinkReader,
                           public buf::TimeoutReader,
                           public buf::ReadNotifier,
                           public buf::NonBlockingReader,
                           public common::Interruptible {
 public:
  explicit CachedReader(std::shared_ptr<transport::pipe::Reader> reader) : reader_(std::move(reader)) {}

  // Waits at most `d` for more request bytes, then makes `b` a copy of everything cached; `b` is
  // taken from the pool only once there are bytes, so a quiet flow is sniffed holding no buffer.
  boost::asio::awaitable<void> Fill(buf::BufferPtr& b, std::chrono::steady_clock::duration d);

  boost::asio::awaitable<buf::ReadResult> ReadMultiBuffer() override;
  boost::asio::awaitable<buf::ReadResult> ReadMultiBufferTimeout(std::chrono::steady_clock::duration d) override;
  // Sniffed flows are TCP: there are no packets.
  boost::asio::awaitable<buf::PacketResult> ReadPacket() override;
  // At once while bytes are cached, else when the request pipe has some.
  void NotifyReadable(const boost::asio::any_io_executor& ex, std::function<void()> ready) override;
  // The cache while there is one, else what the request pipe has at once.
  bool TryReadMultiBuffer(buf::ReadResult& out) override;
  void Interrupt() override;

 private:
  // The cache, when there is any; it is handed out whole.
  std::optional<buf::MultiBuffer> TakeCache();
  bool Cached() const { return cache_ && !buf::IsEmpty(*cache_); }

  std::mutex mu_;
  std::shared_ptr<transport::pipe::Reader> reader_;
  // Out of line, made by the first sniffed bytes and gone once handed out: the reader stays with
  // the flow for its whole life, the cache only until the outbound's first read.
  std::unique_ptr<buf::MultiBuffer> cache_;
};

}  // namespace ondrix::app::dispatcher
