// The reader and writer roles through which buffers flow (readers, writers, pipes, links).
//
// Ownership: whoever receives buffers from a read owns them; a writer takes ownership of what
// it is given, also when it fails. A read may return data together with the error that ended
// the stream; callers use the data first.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include <boost/asio/ip/udp.hpp>

#include "engine/common/buf/multi_buffer.h"

namespace ondrix::common::buf {

using UDPAddr = asio::ip::udp::endpoint;

struct ReadResult {
  MultiBuffer mb;
  std::optional<Error> err;
};

struct PacketResult {
  BufferPtr buffer;
  std::optional<UDPAddr> addr;
  std::optional<Error> err;
};

class Reader {
 public:
  virtual ~Reader() = default;
  virtual asio::awaitable<ReadResult> ReadMultiBuffer() = 0;
};

class TimeoutReader {
 public:
  virtual ~TimeoutReader() = default;
  virtual asio::awaitable<ReadResult> ReadMultiBufferTimeout(std::chrono::steady_clock::duration d) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual asio::awaitable<Result<void>> WriteMultiBuffer(MultiBuffer mb) = 0;
};

// A reader that can tell, without a coroutine, when its next read will not wait: a relay parks a
// callback here instead of a suspended read, so an idle flow holds no coroutine frame.
class ReadNotifier {
 public:
  virtual ~ReadNotifier() = default;
  // Calls `ready` once, through `ex`, when a read would not wait (data, the end of the stream, an
  // error or an interrupt). Never calls it inline and never blocks.
  virtual void NotifyReadable(const asio::any_io_executor& ex, std::function<void()> ready) = 0;
};

class LinkReader : public Reader {
 public:
  virtual asio::awaitable<PacketResult> ReadPacket() = 0;
};

class LinkWriter : public Writer {
 public:
  virtual asio::awaitable<Result<void>> WritePacket(BufferPtr b, std::optional<UDPAddr> addr) = 0;
};

}  // namespace ondrix::common::buf
