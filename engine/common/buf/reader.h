// Readers: turning byte streams into buffer reads, and buffer reads back into byte reads.
//
// NewReader picks the reader for a stream: a stream that already reads buffers is used as it is,
// a datagram stream gets one datagram per read, a socket with a raw connection gets batched
// vectored reads (when enabled by "ondrix.buf.readv"), anything else one buffer per read.
// Readers hold shared ownership of their stream, so none can outlive what it reads.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "engine/common/buf/roles.h"

namespace ondrix::common::buf {

// One read into a new buffer; a read of nothing releases it and returns none with the error.
asio::awaitable<std::pair<BufferPtr, std::optional<Error>>> ReadBuffer(ByteReader& r);

class SingleReader : public Reader {
 public:
  explicit SingleReader(std::shared_ptr<ByteReader> r) : r_(std::move(r)) {}
  asio::awaitable<ReadResult> ReadMultiBuffer() override;

 private:
  std::shared_ptr<ByteReader> r_;
};

class PacketReader : public Reader {
 public:
  explicit PacketReader(std::shared_ptr<ByteReader> r) : r_(std::move(r)) {}
  asio::awaitable<ReadResult> ReadMultiBuffer() override;

 private:
  std::shared_ptr<ByteReader> r_;
};

// Whether NewReader may use ReadVReader; read once from "ondrix.buf.readv".
bool UseReadv();

// Any stream as a Reader (see the header comment). The result may be `s` itself.
std::shared_ptr<Reader> NewReader(std::shared_ptr<ByteReader> s);

// Splits held buffers into a byte target: SplitBytes by default, SplitFirstBytes for datagrams.
using Spliter = std::function<std::int32_t(MultiBuffer&, std::span<std::byte>)>;

class BufferedReader : public Reader, public ByteReader, public Closable, public Interruptible {
 public:
  explicit BufferedReader(std::shared_ptr<Reader> reader, MultiBuffer held = {}, Spliter spliter = nullptr)
      : reader_(std::move(reader)), buffer_(std::move(held)), spliter_(std::move(spliter)) {}

  // Byte reads; the underlying reader's error is returned as it is.
  asio::awaitable<IoResult> Read(std::span<std::byte> p) override;
  asio::awaitable<Result<std::byte>> ReadByte();
  asio::awaitable<ReadResult> ReadMultiBuffer() override;
  // At most `size` bytes (SplitSize); an empty read with an error returns the error.
  asio::awaitable<ReadResult> ReadAtMost(std::int32_t size);
  // Everything held, then the rest of the underlying reader; end of file is no error.
  asio::awaitable<std::pair<std::int64_t, std::optional<Error>>> WriteTo(std::shared_ptr<ByteWriter> w);
  std::int32_t BufferedBytes() const { return Len(buffer_); }

  void Interrupt() override;
  Result<void> Close() override;

 private:
  std::int32_t Split(std::span<std::byte> p);

  std::shared_ptr<Reader> reader_;
  MultiBuffer buffer_;
  Spliter spliter_;
};

// Packets from a buffer stream: each buffer becomes one packet addressed to `dest`.
class StreamToPacketReader : public LinkReader {
 public:
  StreamToPacketReader(std::shared_ptr<Reader> reader, UDPAddr dest) : reader_(std::move(reader)), dest_(dest) {}
  asio::awaitable<PacketResult> ReadPacket() override;
  asio::awaitable<ReadResult> ReadMultiBuffer() override { co_return ReadResult{}; }

 private:
  std::shared_ptr<Reader> reader_;
  MultiBuffer held_;
  UDPAddr dest_;
};

// A buffer stream from packets: each packet's buffer as a one-buffer list, its address dropped.
class PacketToStreamReader : public Reader {
 public:
  explicit PacketToStreamReader(std::shared_ptr<LinkReader> reader) : reader_(std::move(reader)) {}
  asio::awaitable<ReadResult> ReadMultiBuffer() override;

 private:
  std::shared_ptr<LinkReader> reader_;
};

}  // namespace ondrix::common::buf
