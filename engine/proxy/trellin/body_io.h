// The Trellin body encodings on the engine's buffer roles: a Writer that seals what it is
// given into chunks for the connection, and a Reader that reads the connection ahead in one
// pooled buffer and hands out opened payloads (up to 16 chunks when they are already there).
// Both run on the flow's executor and wait only on the connection.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "engine/common/buf/roles.h"
#include "engine/proxy/trellin/body.h"
#include "engine/proxy/trellin/response_header.h"

namespace ondrix::proxy::trellin {

namespace buf = common::buf;

class ChunkWriter final : public buf::Writer {
 public:
  ChunkWriter(std::unique_ptr<BodyWriter> body, std::shared_ptr<buf::Writer> out, TransferType t)
      : body_(std::move(body)), out_(std::move(out)), transfer_(t) {}

  // An empty list writes the end chunk. Stream: all chunks of the list in one write. Packet:
  // one chunk per non-empty buffer; a datagram too large for one chunk is dropped.
  buf::asio::awaitable<corvane::Result<void>> WriteMultiBuffer(buf::MultiBuffer mb) override;
  // The chunks of `mb` (as WriteMultiBuffer seals them) appended to `out`, nothing written; `mb` is
  // released, `out` keeps what was sealed also on failure.
  corvane::Result<void> Seal(buf::MultiBuffer mb, buf::MultiBuffer& out);
  // Where sealed chunks go.
  buf::Writer& Out() { return *out_; }

 private:
  corvane::Result<void> SealStream(buf::MultiBuffer& in, buf::MultiBuffer& out);
  corvane::Result<void> SealPacket(buf::MultiBuffer& in, buf::MultiBuffer& out);

  std::unique_ptr<BodyWriter> body_;
  std::shared_ptr<buf::Writer> out_;
  TransferType transfer_;
  std::vector<uint8_t> large_;  // a datagram's chunk that outgrows one buffer (rare)
};

// Bytes read ahead from the connection, handed to the decoders in the sizes they want. It holds
// a pooled buffer only while bytes are there: with nothing left to hand out it gives the buffer
// back and waits for the connection to become readable (where the connection can say so)
// before it takes another, so an idle flow holds none.
class ReadAhead {
 public:
  explicit ReadAhead(buf::ByteReader& conn) : conn_(conn), waiter_(dynamic_cast<buf::ReadWaiter*>(&conn)) {}
  // n bytes (1..n when `partial`) at the front, read from the connection as needed when
  // `wait`; an empty span when they are not there and `wait` is false. ErrUnexpectedEOF when
  // the connection ends inside them (ErrEOF when it ends before the first byte). The span is
  // valid until the next call.
  buf::asio::awaitable<corvane::Result<std::span<uint8_t>>> Take(size_t n, bool partial, bool wait);
  // Exactly n bytes (n > Buffered()) in a buffer of their own: what is held, then the rest read
  // from the connection straight into it.
  buf::asio::awaitable<corvane::Result<buf::BufferPtr>> TakeInto(size_t n);
  size_t Buffered() const { return in_ ? static_cast<size_t>(in_->Len()) : 0; }
  // Whether a read would find bytes without waiting for the connection first.
  bool Ready() const { return Buffered() > 0 || readable_; }
  // Returns once the connection has bytes (at once when some are held), holding no buffer
  // meanwhile; the read that follows does not wait for them again. A caller that waits here
  // before it reads keeps only this small wait while the connection is quiet, not its reading
  // machinery.
  buf::asio::awaitable<corvane::Result<void>> WaitReadable();

 private:
  buf::ByteReader& conn_;
  buf::ReadWaiter* waiter_;  // none: a buffer is held while the read waits
  buf::BufferPtr in_;
  bool readable_ = false;  // WaitReadable saw bytes that no read has taken yet
};

// The response header, read through the connection's read-ahead.
buf::asio::awaitable<corvane::Result<ResponseHeader>> ReadResponseHeader(ResponseHeaderDecoder& d, ReadAhead& in);

class ChunkReader final : public buf::Reader {
 public:
  ChunkReader(std::unique_ptr<BodyReader> body, std::shared_ptr<ReadAhead> in)
      : body_(std::move(body)), in_(std::move(in)) {}
  // One payload at least (or the end: ErrEOF), plus up to 15 more whose bytes are buffered.
  buf::asio::awaitable<buf::ReadResult> ReadMultiBuffer() override;
  // Whether a chunk has been begun and not finished (the next read waits for its rest).
  bool MidChunk() const { return body_->MidChunk(); }

 private:
  std::unique_ptr<BodyReader> body_;
  std::shared_ptr<ReadAhead> in_;
};

}  // namespace ondrix::proxy::trellin
