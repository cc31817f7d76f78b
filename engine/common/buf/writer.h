// Writers: turning buffer writes into byte-stream writes, and the packet/stream adapters.
//
// Every writer takes ownership of the buffers it is given and releases them, also on failure.
// Writers hold shared ownership of their stream, so none can outlive what it writes to.
#pragma once

#include <memory>
#include <mutex>

#include <boost/container/small_vector.hpp>

#include "engine/common/buf/roles.h"

namespace ondrix::common::buf {

// Buffer by buffer; the unwritten rest is released on error.
class SequentialWriter : public Writer {
 public:
  explicit SequentialWriter(std::shared_ptr<ByteWriter> w) : w_(std::move(w)) {}
  asio::awaitable<Result<void>> WriteMultiBuffer(MultiBuffer mb) override;

 private:
  std::shared_ptr<ByteWriter> w_;
};

// One buffer by WriteAllBytes; several as gathered writes on the raw connection until all is out.
class BufferToBytesWriter : public Writer {
 public:
  // `raw`, when not null, belongs to `w` (its system socket), which this writer keeps alive.
  BufferToBytesWriter(std::shared_ptr<ByteWriter> w, RawConn* raw) : w_(std::move(w)), raw_(raw) {}
  asio::awaitable<Result<void>> WriteMultiBuffer(MultiBuffer mb) override;
  // Copies the stream into this writer; returns the byte count.
  asio::awaitable<std::pair<std::int64_t, std::optional<Error>>> ReadFrom(std::shared_ptr<ByteReader> r);

 private:
  std::shared_ptr<ByteWriter> w_;
  RawConn* raw_;
};

// Any stream writer as a Writer (the stream itself when it already is one).
std::shared_ptr<Writer> NewWriter(std::shared_ptr<ByteWriter> w);

// Collects small writes in one pooled buffer while buffered; passes through otherwise.
class BufferedWriter : public Writer, public ByteWriter, public AsyncClosable {
 public:
  // `writer` receives buffers; `stream`, when not null, receives bytes while unbuffered and
  // flushes.
  explicit BufferedWriter(std::shared_ptr<Writer> writer, std::shared_ptr<ByteWriter> stream = nullptr)
      : writer_(std::move(writer)), stream_(std::move(stream)) {}

  asio::awaitable<IoResult> Write(std::span<const std::byte> p) override;
  asio::awaitable<Result<void>> WriteMultiBuffer(MultiBuffer mb) override;
  asio::awaitable<Result<void>> Flush();
  asio::awaitable<Result<void>> SetBuffered(bool buffered);
  asio::awaitable<std::pair<std::int64_t, std::optional<Error>>> ReadFrom(std::shared_ptr<ByteReader> r);
  // Flushes what it holds, then closes the underlying writer (when it is closable); nothing held
  // is ever dropped by a close. The flush's error comes first.
  asio::awaitable<Result<void>> Close() override;
  bool Buffered() const;

 private:
  asio::awaitable<Result<void>> FlushHeld(BufferPtr held);

  std::shared_ptr<Writer> writer_;
  std::shared_ptr<ByteWriter> stream_;
  mutable std::mutex mu_;  // guards buffer_ and buffered_; never held across a write
  BufferPtr buffer_;
  bool buffered_ = true;
};

inline std::shared_ptr<BufferedWriter> NewBufferedWriter(std::shared_ptr<Writer> writer,
                                                         std::shared_ptr<ByteWriter> stream = nullptr) {
  return std::make_shared<BufferedWriter>(std::move(writer), std::move(stream));
}

// Releases everything and reports success.
class DiscardWriter : public Writer {
 public:
  asio::awaitable<Result<void>> WriteMultiBuffer(MultiBuffer) override { co_return corvane::Ok(); }
};
class DiscardByteWriter : public ByteWriter {
 public:
  asio::awaitable<IoResult> Write(std::span<const std::byte> p) override { co_return IoResult{p.size(), std::nullopt}; }
};
// Shared, never destroyed.
std::shared_ptr<Writer> Discard();
std::shared_ptr<ByteWriter> DiscardBytes();

// Packets into a buffer stream: each non-empty packet as a one-buffer list, address ignored.
class StreamToPacketWriter : public LinkWriter {
 public:
  explicit StreamToPacketWriter(std::shared_ptr<Writer> w) : w_(std::move(w)) {}
  asio::awaitable<Result<void>> WritePacket(BufferPtr b, std::optional<UDPAddr> addr) override;
  asio::awaitable<Result<void>> WriteMultiBuffer(MultiBuffer) override { co_return corvane::Ok(); }

 private:
  std::shared_ptr<Writer> w_;
};

// A buffer stream into packets: every buffer becomes a packet to `dest`.
class PacketToStreamWriter : public Writer {
 public:
  PacketToStreamWriter(std::shared_ptr<LinkWriter> w, UDPAddr dest) : w_(std::move(w)), dest_(dest) {}
  asio::awaitable<Result<void>> WriteMultiBuffer(MultiBuffer mb) override;

 private:
  std::shared_ptr<LinkWriter> w_;
  UDPAddr dest_;
};

}  // namespace ondrix::common::buf
