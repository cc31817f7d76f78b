/*
 * Turns byte streams and packet links into readers that yield lists of buffers. NewReader picks
 * the reader by what the stream can do. BufferedReader keeps in buffer_ what was read but not yet
 * delivered, and its read methods serve that before asking the underlying reader again, so byte,
 * chunk and bounded reads can be mixed in order. The two packet adapters convert between chunk
 * reads and packet reads.
 */
#include "engine/common/buf/reader.h"

#include <string>

#include "engine/common/buf/copy.h"
#include "engine/common/buf/readv_reader.h"
#include "engine/common/buf/writer.h"
#include "engine/common/errors/errors.h"
#include "engine/common/platform/env.h"

namespace ondrix::common::buf {

namespace {

constexpr errors::Module newError{"common/buf"};

bool ReadvFromEnvironment() {
  std::string value = platform::NewEnvFlag("ondrix.buf.readv").GetValue("NOT_DEFINED_AT_ALL");
  return value == "auto" || value == "enable" || value == "NOT_DEFINED_AT_ALL";
}

}  // namespace

bool UseReadv() {
  // Evaluated once, on the first call; later changes to the environment have no effect.
  static const bool use = ReadvFromEnvironment();
  return use;
}

asio::awaitable<std::pair<BufferPtr, std::optional<Error>>> ReadBuffer(ByteReader& r) {
  BufferPtr b = New();
  IoResult res = co_await b->ReadFrom(r);
  // An empty buffer goes back to the pool at once, so a non-null result means there is data.
  if (b->IsEmpty()) b.reset();
  co_return std::pair{std::move(b), std::move(res.err)};
}

asio::awaitable<ReadResult> SingleReader::ReadMultiBuffer() {
  auto [b, err] = co_await ReadBuffer(*r_);
  ReadResult out;
  if (b) out.mb.push_back(std::move(b));
  out.err = std::move(err);
  co_return out;
}

asio::awaitable<ReadResult> PacketReader::ReadMultiBuffer() {
  BufferPtr b = New();
  // The same buffer serves each try, as an empty read leaves it unused. The bound keeps a source
  // of endless empty datagrams from spinning here.
  for (int i = 0; i < 64; ++i) {
    IoResult res = co_await b->ReadFrom(*r_);
    if (!b->IsEmpty()) {
      ReadResult out;
      out.mb.push_back(std::move(b));
      out.err = std::move(res.err);  // a datagram with an error: the data first
      co_return out;
    }
    if (res.err) co_return ReadResult{{}, std::move(res.err)};
  }
  co_return ReadResult{{}, Error("Reader returns too many empty payloads.")};
}

std::shared_ptr<Reader> NewReader(std::shared_ptr<ByteReader> s) {
  // The order of the checks decides: a stream that is already a Reader is used as it is, and
  // datagram streams are picked out before vectored reads are tried.
  if (auto r = std::dynamic_pointer_cast<Reader>(s)) return r;
  if (dynamic_cast<PacketConn*>(s.get()) != nullptr) return std::make_shared<PacketReader>(std::move(s));
  if (UseReadv()) {
    if (auto* holder = dynamic_cast<SysConnHolder*>(s.get())) {
      auto raw = holder->SysConn();
      if (raw) {
        RawConn* conn = *raw;
        return std::make_shared<ReadVReader>(std::move(s), *conn);
      }
      // Not fatal: the failure is logged and the plain reader below takes over.
      newError("failed to get sysconn").Base(raw.error()).WriteToLog();
    }
  }
  return std::make_shared<SingleReader>(std::move(s));
}

// --- BufferedReader ---

std::int32_t BufferedReader::Split(std::span<std::byte> p) {
  // Without a spliter_, SplitBytes fills p across buffer borders.
  return spliter_ ? spliter_(buffer_, p) : SplitBytes(buffer_, p);
}

asio::awaitable<IoResult> BufferedReader::Read(std::span<std::byte> p) {
  if (!buffer_.empty()) co_return IoResult{static_cast<std::size_t>(Split(p)), std::nullopt};
  ReadResult r = co_await reader_->ReadMultiBuffer();
  buffer_ = std::move(r.mb);
  std::int32_t n = Split(p);
  co_return IoResult{static_cast<std::size_t>(n), std::move(r.err)};
}

asio::awaitable<Result<std::byte>> BufferedReader::ReadByte() {
  std::byte b{};
  for (;;) {
    IoResult r = co_await Read(std::span(&b, 1));
    if (r.n == 1) co_return b;
    if (r.err) co_return corvane::Fail(std::move(*r.err));
  }
}

asio::awaitable<ReadResult> BufferedReader::ReadMultiBuffer() {
  if (!buffer_.empty()) {
    ReadResult out;
    out.mb = std::move(buffer_);
    // Makes sure the moved-from list is empty, so that the next call reads from the stream again.
    buffer_.clear();
    co_return out;
  }
  co_return co_await reader_->ReadMultiBuffer();
}

asio::awaitable<ReadResult> BufferedReader::ReadAtMost(std::int32_t size) {
  if (buffer_.empty()) {
    ReadResult r = co_await reader_->ReadMultiBuffer();
    if (IsEmpty(r.mb) && r.err) co_return ReadResult{{}, std::move(r.err)};
    buffer_ = std::move(r.mb);
  }
  ReadResult out;
  out.mb = SplitSize(buffer_, size);
  co_return out;
}

asio::awaitable<std::pair<std::int64_t, std::optional<Error>>> BufferedReader::WriteTo(std::shared_ptr<ByteWriter> w) {
  using Out = std::pair<std::int64_t, std::optional<Error>>;
  // Taken before buffer_ is emptied, so bytes held from earlier reads are part of the total.
  std::int64_t total = BufferedBytes();
  if (!buffer_.empty()) {
    MultiBuffer held = std::move(buffer_);
    buffer_.clear();
    auto res = co_await buf::WriteMultiBuffer(*w, std::move(held));
    if (res.second) co_return Out{total - Len(res.first), std::move(res.second)};
  }
  SizeCounter counter;
  auto writer = NewWriter(std::move(w));
  // The rest bypasses buffer_ and goes straight from reader to writer; the hook refers to counter,
  // which lives in this frame until the copy is done.
  auto r = co_await Copy(*reader_, *writer, CountSize(counter));
  total += counter.Size;
  if (!r) co_return Out{total, r.take_error()};
  co_return Out{total, std::nullopt};
}

void BufferedReader::Interrupt() { (void)common::Interrupt(dynamic_cast<Object*>(reader_.get())); }

Result<void> BufferedReader::Close() { return common::Close(dynamic_cast<Object*>(reader_.get())); }

// --- packet adapters ---

asio::awaitable<PacketResult> StreamToPacketReader::ReadPacket() {
  if (held_.empty()) {
    ReadResult r = co_await reader_->ReadMultiBuffer();
    held_ = std::move(r.mb);
    if (held_.empty()) co_return PacketResult{nullptr, std::nullopt, std::move(r.err)};
  }
  // One stream read may bring several buffers; each becomes a packet with dest_, and the stream is
  // read again only when none is left.
  BufferPtr b = SplitFirst(held_);
  co_return PacketResult{std::move(b), dest_, std::nullopt};
}

asio::awaitable<ReadResult> PacketToStreamReader::ReadMultiBuffer() {
  PacketResult p = co_await reader_->ReadPacket();
  ReadResult out;
  if (p.err) {
    out.err = std::move(p.err);  // the buffer, if any, is released with `p`
    co_return out;
  }
  // Only the payload goes on; the packet's address is dropped.
  if (p.buffer) out.mb.push_back(std::move(p.buffer));
  co_return out;
}

}  // namespace ondrix::common::buf
