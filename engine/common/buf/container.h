// MultiBufferContainer: a multi-buffer usable as a byte stream and as a buffer reader/writer.
//
// Byte reads consume from the front (end of file when empty), byte writes append (MergeBytes),
// ReadMultiBuffer hands out everything held, WriteMultiBuffer appends the given buffers, Close
// releases what is left. Not synchronised: one task uses it at a time.
#pragma once

#include "engine/common/buf/roles.h"

namespace ondrix::common::buf {

class MultiBufferContainer : public ByteReader, public ByteWriter, public Reader, public Writer, public Closable {
 public:
  MultiBufferContainer() = default;
  explicit MultiBufferContainer(MultiBuffer mb) : mb_(std::move(mb)) {}

  asio::awaitable<IoResult> Read(std::span<std::byte> p) override {
    if (IsEmpty(mb_)) co_return IoResult{0, ErrEOF()};
    co_return IoResult{static_cast<std::size_t>(SplitBytes(mb_, p)), std::nullopt};
  }
  asio::awaitable<IoResult> Write(std::span<const std::byte> p) override {
    MergeBytes(mb_, p);
    co_return IoResult{p.size(), std::nullopt};
  }
  asio::awaitable<ReadResult> ReadMultiBuffer() override {
    ReadResult r;
    r.mb = std::move(mb_);
    mb_.clear();
    co_return r;
  }
  asio::awaitable<Result<void>> WriteMultiBuffer(MultiBuffer mb) override {
    MergeMulti(mb_, mb);
    co_return corvane::Ok();
  }
  Result<void> Close() override {
    ReleaseMulti(mb_);
    return corvane::Ok();
  }
  const MultiBuffer& Held() const { return mb_; }

 private:
  MultiBuffer mb_;
};

}  // namespace ondrix::common::buf
