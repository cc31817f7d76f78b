#include "engine/common/buf/readv_reader.h"

#include <boost/container/small_vector.hpp>

#include "engine/common/buf/reader.h"

namespace ondrix::common::buf {

asio::awaitable<ReadResult> ReadVReader::ReadMultiBuffer() {
  if (alloc_.Current() == 1) {
    auto [b, err] = co_await ReadBuffer(*stream_);
    if (b && b->IsFull()) alloc_.Adjust(1);
    ReadResult out;
    if (b) out.mb.push_back(std::move(b));
    out.err = std::move(err);
    co_return out;
  }

  const std::uint32_t n = alloc_.Current();
  // In this frame, not in the reader: an idle connection keeps no vector of its own.
  boost::container::small_vector<asio::mutable_buffer, 32> iovecs;
  MultiBuffer bufs;
  for (std::uint32_t i = 0; i < n; ++i) {
    bufs.push_back(New());
    iovecs.push_back(asio::buffer(bufs.back()->Extend(kReadSize).data(), kReadSize));
  }
  IoResult res = co_await raw_.ReadV(std::span<const asio::mutable_buffer>(iovecs.data(), iovecs.size()));
  iovecs.clear();
  // A failed read hands out nothing: its buffers go back to the pool with `bufs`.
  if (res.err) co_return ReadResult{{}, std::move(res.err)};
  if (res.n == 0) co_return ReadResult{{}, ErrEOF()};

  std::size_t remaining = res.n;
  std::uint32_t filled = 0;
  for (auto& b : bufs) {
    if (remaining == 0) break;
    std::int32_t len = static_cast<std::int32_t>(std::min<std::size_t>(remaining, kReadSize));
    b->Resize(0, len);
    remaining -= static_cast<std::size_t>(len);
    ++filled;
  }
  bufs.erase(bufs.begin() + filled, bufs.end());
  alloc_.Adjust(filled);
  co_return ReadResult{std::move(bufs), std::nullopt};
}

}  // namespace ondrix::common::buf
