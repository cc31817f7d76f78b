// ReadVReader: batched vectored reads straight from a socket.
//
// Reads one buffer at a time until a read fills a whole buffer, then up to 32 buffers in one
// vectored system call, growing the batch by four when the socket fills it and shrinking it to
// what was used otherwise.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>

#include <boost/container/small_vector.hpp>

#include "engine/common/buf/roles.h"

namespace ondrix::common::buf {

// How many buffers the next vectored read offers.
class AllocStrategy {
 public:
  std::uint32_t Current() const { return current_; }
  void Adjust(std::uint32_t n) {
    current_ = n < current_ ? n : current_ * 4;
    current_ = std::clamp<std::uint32_t>(current_, 1, 32);
  }

 private:
  std::uint32_t current_ = 1;
};

class ReadVReader : public Reader {
 public:
  // `raw` belongs to `stream` (its system socket), which this reader keeps alive.
  ReadVReader(std::shared_ptr<ByteReader> stream, RawConn& raw) : stream_(std::move(stream)), raw_(raw) {}
  asio::awaitable<ReadResult> ReadMultiBuffer() override;
  std::uint32_t BatchSize() const { return alloc_.Current(); }

 private:
  std::shared_ptr<ByteReader> stream_;
  RawConn& raw_;
  AllocStrategy alloc_;
};

}  // namespace ondrix::common::buf
