/*
 * Carries lists of pooled buffers to byte streams and packet links, and optionally gathers small
 * writes first. NewWriter chooses how a stream is written: one buffer at a time, or many in one
 * gathered call. BufferedWriter sits in front of such a writer and copies small writes into a
 * single held buffer, which goes out when it fills, on Flush, on Close or when buffering is
 * switched off. Its lock covers only the held buffer and the mode flag, so each buffer is taken
 * out under the lock and written after it is released.
 */
#include "engine/common/buf/writer.h"

#include "engine/common/buf/copy.h"
#include "engine/common/buf/reader.h"

namespace ondrix::common::buf {

asio::awaitable<Result<void>> SequentialWriter::WriteMultiBuffer(MultiBuffer mb) {
  // Qualified with the namespace because the plain name would find this member function instead of
  // the free one.
  auto [rest, err] = co_await buf::WriteMultiBuffer(*w_, std::move(mb));
  if (err) co_return corvane::Fail(std::move(*err));  // `rest` is released here
  co_return corvane::Ok();
}

// Counts the non-empty buffers first, since gathering pays off only from two upwards and needs a
// raw connection.
asio::awaitable<Result<void>> BufferToBytesWriter::WriteMultiBuffer(MultiBuffer mb) {
  // The buffers are released when `mb` goes out of scope, on every path.
  std::size_t count = 0;
  for (auto& b : mb) {
    if (!IsEmpty(b)) ++count;
  }
  if (count == 0) co_return corvane::Ok();
  if (count == 1 || raw_ == nullptr) {
    for (auto& b : mb) {
      if (IsEmpty(b)) continue;
      auto r = co_await WriteAllBytes(*w_, b->Bytes());
      if (!r) co_return r;
    }
    co_return corvane::Ok();
  }
  // In this frame, not in the writer: an idle connection keeps no gather list.
  boost::container::small_vector<asio::const_buffer, 32> cache;
  std::size_t total = 0;
  for (auto& b : mb) {
    if (IsEmpty(b)) continue;
    // The gather list only points into the buffers of `mb`, so they must stay alive until the last
    // write is done.
    cache.push_back(asio::buffer(b->Bytes().data(), b->Bytes().size()));
    total += b->Bytes().size();
  }
  // Gathered writes, repeated from where a short write stopped.
  std::size_t first = 0;
  while (total > 0) {
    IoResult res =
        co_await raw_->WriteV(std::span<const asio::const_buffer>(cache.data() + first, cache.size() - first));
    if (res.err) {
      cache.clear();
      co_return corvane::Fail(std::move(*res.err));
    }
    // Zero bytes without an error counts as a failure; `total` would never fall and the loop would
    // not end.
    if (res.n == 0) {
      cache.clear();
      co_return corvane::Fail(Error("short write"));
    }
    total -= res.n;
    std::size_t n = res.n;
    // Skips what was written. With buffers of 100, 50 and 30 bytes and a write of 120, the first
    // is passed, the second advances by 20, and the next call offers 30 and 30.
    while (n > 0 && first < cache.size()) {
      if (n >= cache[first].size()) {
        n -= cache[first].size();
        ++first;
      } else {
        cache[first] += n;
        n = 0;
      }
    }
  }
  cache.clear();
  co_return corvane::Ok();
}

// On failure the count gathered so far is returned beside the error.
asio::awaitable<std::pair<std::int64_t, std::optional<Error>>> BufferToBytesWriter::ReadFrom(
    std::shared_ptr<ByteReader> r) {
  SizeCounter counter;
  auto reader = NewReader(std::move(r));
  auto res = co_await Copy(*reader, *this, CountSize(counter));
  if (!res) co_return std::pair<std::int64_t, std::optional<Error>>{counter.Size, res.take_error()};
  co_return std::pair<std::int64_t, std::optional<Error>>{counter.Size, std::nullopt};
}

// The order of the tests matters: packet connections are ruled out before the raw socket is asked
// for, because a gathered write on a datagram socket would join several buffers into one datagram.
std::shared_ptr<Writer> NewWriter(std::shared_ptr<ByteWriter> w) {
  if (auto mw = std::dynamic_pointer_cast<Writer>(w)) return mw;
  if (dynamic_cast<PacketConn*>(w.get()) != nullptr) return std::make_shared<SequentialWriter>(std::move(w));
  auto* holder = dynamic_cast<SysConnHolder*>(w.get());
  if (holder == nullptr) return std::make_shared<SequentialWriter>(std::move(w));
  auto raw = holder->SysConn();
  if (!raw) return std::make_shared<SequentialWriter>(std::move(w));
  RawConn* conn = *raw;
  return std::make_shared<BufferToBytesWriter>(std::move(w), conn);
}

// --- BufferedWriter ---

bool BufferedWriter::Buffered() const {
  std::lock_guard lk(mu_);
  return buffered_;
}

// `held` stays in this coroutine's frame, which keeps its bytes valid while the stream write is
// suspended.
asio::awaitable<Result<void>> BufferedWriter::FlushHeld(BufferPtr held) {
  if (IsEmpty(held)) co_return corvane::Ok();
  if (stream_ != nullptr) co_return co_await WriteAllBytes(*stream_, held->Bytes());
  MultiBuffer mb;
  mb.push_back(std::move(held));
  co_return co_await writer_->WriteMultiBuffer(std::move(mb));
}

// Fills the held buffer pass by pass. With 10 bytes of room and 25 to write, the first pass takes
// 10 and flushes, and the second puts 15 into a new buffer. The mode is checked again on each
// pass, so if buffering ends midway the remainder takes the direct path below.
asio::awaitable<IoResult> BufferedWriter::Write(std::span<const std::byte> p) {
  std::size_t total = 0;
  for (;;) {
    BufferPtr full;
    {
      std::lock_guard lk(mu_);
      if (!buffered_) break;
      if (!buffer_) buffer_ = New();
      total += static_cast<std::size_t>(buffer_->Write(p.subspan(total)));
      // A full buffer is moved out at once, so the next pass always starts with free room.
      if (buffer_->IsFull()) full = std::move(buffer_);
    }
    if (full) {
      auto r = co_await FlushHeld(std::move(full));
      if (!r) co_return IoResult{total, r.take_error()};
    }
    if (total == p.size()) co_return IoResult{total, std::nullopt};
  }
  // Not buffered: bytes straight to the stream, or as buffers to the writer.
  auto rest = p.subspan(total);
  if (stream_ != nullptr) {
    auto r = co_await WriteAllBytes(*stream_, rest);
    if (!r) co_return IoResult{total, r.take_error()};
    co_return IoResult{p.size(), std::nullopt};
  }
  MultiBuffer mb;
  MergeBytes(mb, rest);
  auto r = co_await writer_->WriteMultiBuffer(std::move(mb));
  if (!r) co_return IoResult{total, r.take_error()};
  co_return IoResult{p.size(), std::nullopt};
}

// Unbuffered, the list is passed on whole without copying; buffered, its bytes are packed into the
// held buffer.
asio::awaitable<Result<void>> BufferedWriter::WriteMultiBuffer(MultiBuffer mb) {
  bool buffered;
  {
    std::lock_guard lk(mu_);
    buffered = buffered_;
  }
  if (!buffered) co_return co_await writer_->WriteMultiBuffer(std::move(mb));
  for (auto& b : mb) {
    if (IsEmpty(b)) continue;
    auto bytes = b->Bytes();
    while (!bytes.empty()) {
      BufferPtr full;
      {
        std::lock_guard lk(mu_);
        if (!buffer_) buffer_ = New();
        bytes = bytes.subspan(static_cast<std::size_t>(buffer_->Write(bytes)));
        if (buffer_->IsFull()) full = std::move(buffer_);
      }
      if (full) {
        auto r = co_await FlushHeld(std::move(full));
        if (!r) co_return r;
      }
    }
    // Returns each source buffer once it is copied, not at the end of the list.
    b.reset();
  }
  co_return corvane::Ok();
}

asio::awaitable<Result<void>> BufferedWriter::Flush() {
  BufferPtr held;
  {
    std::lock_guard lk(mu_);
    held = std::move(buffer_);
  }
  co_return co_await FlushHeld(std::move(held));
}

asio::awaitable<Result<void>> BufferedWriter::SetBuffered(bool buffered) {
  {
    std::lock_guard lk(mu_);
    // Cleared before the flush, so a Write starting in between cannot refill the buffer.
    buffered_ = buffered;
  }
  if (!buffered) co_return co_await Flush();
  co_return corvane::Ok();
}

// Buffering ends first, so held bytes go out ahead of the stream's and the copied buffers pass
// straight through.
asio::awaitable<std::pair<std::int64_t, std::optional<Error>>> BufferedWriter::ReadFrom(std::shared_ptr<ByteReader> r) {
  auto f = co_await SetBuffered(false);
  if (!f) co_return std::pair<std::int64_t, std::optional<Error>>{0, f.take_error()};
  SizeCounter counter;
  auto reader = NewReader(std::move(r));
  auto res = co_await Copy(*reader, *this, CountSize(counter));
  if (!res) co_return std::pair<std::int64_t, std::optional<Error>>{counter.Size, res.take_error()};
  co_return std::pair<std::int64_t, std::optional<Error>>{counter.Size, std::nullopt};
}

asio::awaitable<Result<void>> BufferedWriter::Close() {
  auto f = co_await Flush();
  // Runs even when the flush failed, so the underlying writer does not stay open.
  auto c = co_await common::CloseAsync(dynamic_cast<Object*>(writer_.get()));
  if (!f) co_return f;
  co_return c;
}

std::shared_ptr<Writer> Discard() {
  static auto* w = new std::shared_ptr<Writer>(std::make_shared<DiscardWriter>());
  return *w;
}

std::shared_ptr<ByteWriter> DiscardBytes() {
  static auto* w = new std::shared_ptr<ByteWriter>(std::make_shared<DiscardByteWriter>());
  return *w;
}

asio::awaitable<Result<void>> StreamToPacketWriter::WritePacket(BufferPtr b, std::optional<UDPAddr>) {
  if (IsEmpty(b)) co_return corvane::Ok();
  MultiBuffer mb;
  mb.push_back(std::move(b));
  co_return co_await w_->WriteMultiBuffer(std::move(mb));
}

asio::awaitable<Result<void>> PacketToStreamWriter::WriteMultiBuffer(MultiBuffer mb) {
  for (auto& b : mb) {
    // Only null entries are skipped; an empty buffer is still handed on as a packet.
    if (!b) continue;
    auto r = co_await w_->WritePacket(std::move(b), dest_);
    if (!r) co_return r;  // the rest is released with `mb`
  }
  co_return corvane::Ok();
}

}  // namespace ondrix::common::buf
