// Writers: turning buffer writes into byte-stream writes, and the packet/stream adapters.
//
// Every writer takes ownership of the buffers it is given and releases them, also on failure.
// Writers hold their stream by reference; the stream must outlive them.
#pragma once

#include <memory>
#include <mutex>

#include <boost/container/small_vector.hpp>

#include "engine/common/buf/roles.h"

namespace ondrix::common::buf {

// Buffer by buffer; the unwritten rest is released on error.
class SequentialWriter : public Writer {
 public:
  explicit SequentialWriter(ByteWriter& w) : w_(w) {}
  asio::awaitable<Result<void>> WriteMultiBuffer(MultiBuffer mb) override;

 private:
  ByteWriter& w_;
};

// One buffer by WriteAllBytes; several as gathered writes on the raw connection until all is out.
class BufferToBytesWriter : public Writer {
 public:
  BufferToBytesWriter(ByteWriter& w, RawConn* raw) : w_(w), raw_(raw) {}
  asio::awaitable<Result<void>> WriteMultiBuffer(MultiBuffer mb) override;
  // Copies the stream into this writer; returns the byte count.
  asio::awaitable<std::pair<std::int64_t, std::optional<Error>>> ReadFrom(ByteReader& r);

 private:
  ByteWriter& w_;
  RawConn* raw_;
  boost::container::small_vector<asio::const_buffer, 32> cache_;
};

// Any stream writer as a Writer.
std::shared_ptr<Writer> NewWriter(ByteWriter& w);

// Collects small writes in one pooled buffer while buffered; passes through otherwise.
class BufferedWriter : public Writer, public ByteWriter, public Closable {
 public:
  // `writer` receives buffers; `stream`, when not null, receives bytes while unbuffered and
  // flushes.
  BufferedWriter(std::shared_ptr<Writer> writer, ByteWriter* stream = nullptr)
      : writer_(std::move(writer)), stream_(stream) {}

  asio::awaitable<IoResult> Write(std::span<const std::byte> p) override;
  asio::awaitable<Result<void>> WriteMultiBuffer(MultiBuffer mb) override;
  asio::awaitable<Result<void>> Flush();
  asio::awaitable<Result<void>> SetBuffered(bool buffered);
  asio::awaitable<std::pair<std::int64_t, std::optional<Error>>> ReadFrom(ByteReader& r);
  // Flushes, then closes the underlying writer when it is Closable.
  asio::awaitable<Result<void>> FlushAndClose();
  // The role's Close cannot wait for a write: it closes without flushing.
  Result<void> Close() override;
  bool Buffered() const;

 private:
  asio::awaitable<Result<void>> FlushHeld(BufferPtr held);

  std::shared_ptr<Writer> writer_;
  ByteWriter* stream_;
  mutable std::mutex mu_;  // guards buffer_ and buffered_; never held across a write
  BufferPtr buffer_;
  bool buffered_ = true;
};

inline std::shared_ptr<BufferedWriter> NewBufferedWriter(std::shared_ptr<Writer> writer, ByteWriter* stream = nullptr) {
  return std::make_shared<BufferedWriter>(std::move(writer), stream);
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
Writer& Discard();
ByteWriter& DiscardBytes();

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
