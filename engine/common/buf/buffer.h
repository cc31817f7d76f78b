// Buffer: one pooled 65536-byte array with a content window [start, end).
//
// A buffer has exactly one owner: BufferPtr is a unique handle whose destruction (or Release)
// gives the array back to the pool, so no path can leak one and a released buffer cannot be
// reached through its old handle. Indices are relative to `start`; a negative index counts
// back from the length. Out-of-range extension or slicing is a programming error and ends the
// process.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "engine/common/buf/io.h"

namespace ondrix::common::buf {

// The array length of every buffer, and the nominal read size that leaves one byte spare.
inline constexpr std::int32_t Size = 65536;
inline constexpr std::int32_t kReadSize = 65535;

class Buffer {
 public:
  void Clear() { start_ = end_ = 0; }
  std::byte Byte(std::int32_t i) const { return v_[start_ + i]; }
  void SetByte(std::int32_t i, std::byte b) { v_[start_ + i] = b; }
  std::span<std::byte> Bytes() { return {v_ + start_, v_ + end_}; }
  std::span<const std::byte> Bytes() const { return {v_ + start_, v_ + end_}; }
  std::span<std::byte> BytesRange(std::int32_t from, std::int32_t to);
  std::span<std::byte> BytesFrom(std::int32_t from) { return BytesRange(from, Len()); }
  std::span<std::byte> BytesTo(std::int32_t to) { return BytesRange(0, to); }
  std::int32_t Len() const { return end_ - start_; }
  bool IsEmpty() const { return Len() == 0; }
  bool IsFull() const { return end_ == Size; }
  std::int32_t Cap() const { return Size; }

  // Grows the content by n bytes at its end and returns the new region (uninitialised).
  std::span<std::byte> Extend(std::int32_t n);
  // New content = old content [from, to).
  void Resize(std::int32_t from, std::int32_t to);
  // Drops n bytes from the front.
  void Advance(std::int32_t n);
  // Free room after the content (where Write puts bytes).
  std::int32_t Avail() const { return Size - end_; }
  // Moves the content to the front of the array, so that all free room follows it.
  void Rebase();

  // Copies as much as fits after the content; returns the count.
  std::int32_t Write(std::span<const std::byte> p);
  std::int32_t WriteString(std::string_view s);
  Result<void> WriteByte(std::byte b);
  // Copies from the front; ErrEOF when empty. Taking everything clears the buffer.
  Result<std::int32_t> Read(std::span<std::byte> p);
  // One read from the stream into the free space after the content.
  asio::awaitable<IoResult> ReadFrom(ByteReader& r);
  // Exactly n more bytes after the content; "out of bound: <end+n>" when they cannot fit.
  asio::awaitable<IoResult> ReadFullFrom(ByteReader& r, std::int32_t n);

  std::string_view String() const {
    return {reinterpret_cast<const char*>(v_ + start_), static_cast<std::size_t>(Len())};
  }

 private:
  friend struct BufferReleaser;
  friend std::unique_ptr<Buffer, struct BufferReleaser> New();
  Buffer() = default;

  std::int32_t start_ = 0;
  std::int32_t end_ = 0;
  std::byte v_[Size];
};

struct BufferReleaser {
  void operator()(Buffer* b) const;
};

using BufferPtr = std::unique_ptr<Buffer, BufferReleaser>;

// A buffer from the pool, empty.
BufferPtr New();
// Gives the buffer back; releasing an absent buffer does nothing.
inline void Release(BufferPtr& b) { b.reset(); }
// An absent buffer counts as empty.
inline bool IsEmpty(const BufferPtr& b) { return !b || b->IsEmpty(); }

// Live pooled buffers (handed out and not yet released), for leak checks in tests and benches.
std::int64_t LiveBuffers();

}  // namespace ondrix::common::buf
