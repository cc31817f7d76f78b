/*
 * Hands out pooled buffers and moves the content window inside them. New builds a Buffer in
 * storage from a private pool, and the releaser behind BufferPtr undoes those steps, with one
 * shared counter following both. Writes and stream reads go in at end_, while Read and Advance
 * take from start_. Room before start_ comes back only through Rebase or when the window is
 * cleared.
 */
#include "engine/common/buf/buffer.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "engine/common/buf/pool.h"
#include "engine/common/errors/errors.h"

namespace ondrix::common::buf {

namespace {

// Relaxed order is enough because the count guards no other data.
std::atomic<std::int64_t> g_live{0};

// Storage of idle Buffers, 256 at most (16 MiB). Never destroyed: buffers may outlive statics.
BytePool& Storage() {
  // A slot holds the whole object, window indices included, so it is slightly larger than the
  // 65536-byte array.
  static BytePool* pool = new BytePool(sizeof(Buffer), 256);
  return *pool;
}

}  // namespace

BufferPtr New() {
  Bytes mem = Storage().Get();
  g_live.fetch_add(1, std::memory_order_relaxed);
  return BufferPtr(new (mem.data.release()) Buffer);  // default-init: the array stays untouched
}

void BufferReleaser::operator()(Buffer* b) const {
  g_live.fetch_sub(1, std::memory_order_relaxed);
  // The destructor must run before Put, since another thread may take the storage as soon as it is
  // back in the pool.
  b->~Buffer();
  Storage().Put(Bytes{std::unique_ptr<std::byte[]>(reinterpret_cast<std::byte*>(b)), sizeof(Buffer)});
}

std::int64_t LiveBuffers() { return g_live.load(std::memory_order_relaxed); }

std::span<std::byte> Buffer::BytesRange(std::int32_t from, std::int32_t to) {
  // With 10 bytes held, (-4, -1) becomes (6, 9) and yields 3 bytes; the checks run on the
  // translated values.
  if (from < 0) from += Len();
  if (to < 0) to += Len();
  if (from < 0 || to < from || start_ + to > end_) errors::Panic("Invalid slice");
  return {v_ + start_ + from, v_ + start_ + to};
}

std::span<std::byte> Buffer::Extend(std::int32_t n) {
  std::int32_t end = end_ + n;
  if (n < 0 || end > Size) errors::Panic("extending out of bound");
  auto region = std::span<std::byte>(v_ + end_, v_ + end);
  end_ = end;
  return region;
}

void Buffer::Resize(std::int32_t from, std::int32_t to) {
  if (from < 0) from += Len();
  if (to < 0) to += Len();
  if (to < from || from < 0) errors::Panic("Invalid slice");
  if (start_ + to > Size) errors::Panic("extending out of bound");
  // Set while start_ is still the origin of both indices. With start_ 10 and end_ 30, Resize(5,
  // 40) gives 15 and 50, and the bytes past the old end are whatever the array held.
  end_ = start_ + to;
  start_ += from;
}

void Buffer::Advance(std::int32_t n) {
  // A negative n keeps the last -n bytes: with 10 held, -3 drops 7. Too large an n empties the
  // window instead of panicking.
  if (n < 0) n += Len();
  start_ = std::min(start_ + std::max(n, 0), end_);
}

void Buffer::Rebase() {
  if (start_ == 0) return;
  // Source and target may overlap, which memcpy does not allow.
  std::memmove(v_, v_ + start_, static_cast<std::size_t>(Len()));
  end_ -= start_;
  start_ = 0;
}

std::int32_t Buffer::Write(std::span<const std::byte> p) {
  auto n = static_cast<std::int32_t>(std::min<std::size_t>(p.size(), static_cast<std::size_t>(Size - end_)));
  if (n > 0) std::memcpy(v_ + end_, p.data(), static_cast<std::size_t>(n));
  end_ += n;
  return n;
}

std::int32_t Buffer::WriteString(std::string_view s) { return Write(std::as_bytes(std::span(s))); }

Result<void> Buffer::WriteByte(std::byte b) {
  if (IsFull()) return corvane::Fail("buffer full");
  v_[end_++] = b;
  return corvane::Ok();
}

Result<std::int32_t> Buffer::Read(std::span<std::byte> p) {
  if (IsEmpty()) return corvane::Fail(ErrEOF());
  auto n = static_cast<std::int32_t>(std::min<std::size_t>(p.size(), static_cast<std::size_t>(Len())));
  if (n > 0) std::memcpy(p.data(), v_ + start_, static_cast<std::size_t>(n));
  if (n == Len()) {
    Clear();
  } else {
    start_ += n;
  }
  return n;
}

asio::awaitable<IoResult> Buffer::ReadFrom(ByteReader& r) {
  IoResult res = co_await r.Read(std::span<std::byte>(v_ + end_, v_ + Size));
  end_ += static_cast<std::int32_t>(res.n);
  co_return res;
}

asio::awaitable<IoResult> Buffer::ReadFullFrom(ByteReader& r, std::int32_t n) {
  std::int32_t end = end_ + n;
  if (n < 0 || end > Size) co_return IoResult{0, Error("out of bound: " + std::to_string(end))};
  IoResult total;
  while (end_ < end) {
    // Asks only for the bytes still missing, so nothing beyond n is taken from the stream.
    IoResult res = co_await r.Read(std::span<std::byte>(v_ + end_, v_ + end));
    end_ += static_cast<std::int32_t>(res.n);
    total.n += res.n;
    if (res.err) {
      // A stream that ends part way is an unexpected end; one that gave nothing is a plain end.
      total.err = (res.err->is(ErrEOF()) && total.n > 0) ? ErrUnexpectedEOF() : *res.err;
      break;
    }
    if (res.n == 0) {
      total.err = Error("no progress reading from stream");
      break;
    }
  }
  co_return total;
}

}  // namespace ondrix::common::buf
