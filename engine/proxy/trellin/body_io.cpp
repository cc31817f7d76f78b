#include "engine/proxy/trellin/body_io.h"

#include <cstring>

#include <boost/container/small_vector.hpp>

namespace ondrix::proxy::trellin {

namespace {

std::span<uint8_t> AsBytes(std::span<std::byte> b) { return {reinterpret_cast<uint8_t*>(b.data()), b.size()}; }
std::span<const uint8_t> AsBytes(std::span<const std::byte> b) {
  return {reinterpret_cast<const uint8_t*>(b.data()), b.size()};
}

constexpr int kMaxChunksPerRead = 16;

}  // namespace

corvane::Result<void> ChunkWriter::SealStream(buf::MultiBuffer& in, buf::MultiBuffer& out) {
  // Pieces are cut from the list as one stream (not per buffer), so full buffers from a pipe
  // do not leave a small chunk behind each. A chunk's payload is sealed from the buffers it lies
  // in straight to its place in the chunk, with no copy to join it first.
  size_t next = 0;     // index into `in`
  int32_t offset = 0;  // within in[next]
  size_t remaining = static_cast<size_t>(buf::Len(in));
  boost::container::small_vector<std::span<const uint8_t>, 8> pieces;
  while (remaining > 0) {
    size_t piece = std::min(remaining, body_->MaxPayload());
    size_t need = body_->MaxEncodedSize(piece);
    if (out.empty() || static_cast<size_t>(buf::Size - out.back()->Len()) < need) out.push_back(buf::New());
    buf::Buffer& o = *out.back();
    auto room = AsBytes(o.Extend(static_cast<int32_t>(need)));
    pieces.clear();
    for (size_t taken = 0; taken < piece;) {
      while (buf::IsEmpty(in[next]) || offset == in[next]->Len()) {
        ++next;
        offset = 0;
      }
      auto src = AsBytes(std::as_const(*in[next]).Bytes()).subspan(static_cast<size_t>(offset));
      size_t n = std::min(src.size(), piece - taken);
      pieces.push_back(src.first(n));
      taken += n;
      offset += static_cast<int32_t>(n);
    }
    auto n = body_->SealPieces(pieces, room);
    if (!n) return corvane::Fail(n.take_error());
    o.Resize(0, o.Len() - static_cast<int32_t>(need - *n));
    remaining -= piece;
  }
  return corvane::Ok();
}

corvane::Result<void> ChunkWriter::SealPacket(buf::MultiBuffer& in, buf::MultiBuffer& out) {
  for (buf::BufferPtr& b : in) {
    if (buf::IsEmpty(b)) continue;
    auto data = AsBytes(std::as_const(*b).Bytes());
    if (!body_->Fits(data.size())) continue;  // dropped before any mask or nonce is drawn for it
    size_t need = body_->MaxEncodedSize(data.size());
    if (need <= static_cast<size_t>(buf::Size)) {
      buf::BufferPtr o = buf::New();
      auto room = AsBytes(o->Extend(static_cast<int32_t>(need)));
      auto n = body_->Seal(data, room);
      if (!n) return corvane::Fail(n.take_error());
      o->Resize(0, static_cast<int32_t>(*n));
      out.push_back(std::move(o));
    } else {
      large_.resize(need);
      auto n = body_->Seal(data, large_);
      if (!n) return corvane::Fail(n.take_error());
      buf::MergeBytes(out, std::as_bytes(std::span(large_).first(*n)));
      std::vector<uint8_t>().swap(large_);
    }
  }
  return corvane::Ok();
}

corvane::Result<void> ChunkWriter::Seal(buf::MultiBuffer mb, buf::MultiBuffer& out) {
  corvane::Result<void> sealed = corvane::Ok();
  if (buf::IsEmpty(mb)) {
    buf::BufferPtr o = buf::New();
    size_t need = body_->MaxEncodedSize(0);
    auto room = AsBytes(o->Extend(static_cast<int32_t>(need)));
    auto n = body_->SealEnd(room);
    if (!n) {
      sealed = corvane::Fail(n.take_error());
    } else {
      o->Resize(0, static_cast<int32_t>(*n));
      if (*n > 0) out.push_back(std::move(o));
    }
  } else if (transfer_ == TransferType::Stream) {
    sealed = SealStream(mb, out);
  } else {
    sealed = SealPacket(mb, out);
  }
  buf::ReleaseMulti(mb);
  return sealed;
}

buf::asio::awaitable<corvane::Result<void>> ChunkWriter::WriteMultiBuffer(buf::MultiBuffer mb) {
  buf::MultiBuffer out;
  if (auto sealed = Seal(std::move(mb), out); !sealed) {
    buf::ReleaseMulti(out);
    co_return sealed;
  }
  if (out.empty()) co_return corvane::Ok();
  co_return co_await out_->WriteMultiBuffer(std::move(out));
}

buf::asio::awaitable<corvane::Result<std::span<uint8_t>>> ReadAhead::Take(size_t n, bool partial, bool wait) {
  while (Buffered() < (partial ? 1 : n)) {
    if (!wait) co_return std::span<uint8_t>();
    if (Buffered() == 0) {
      in_.reset();  // the bytes handed out last are no longer used
      if (waiter_ != nullptr && !readable_) {
        if (auto ready = co_await waiter_->WaitReadable(); !ready) co_return corvane::Fail(ready.take_error());
      }
    }
    readable_ = false;
    if (!in_) in_ = buf::New();
    // A full buffer moves what it holds to the front of a fresh one, so that the rest of a
    // chunk (never more than a buffer) fits after it.
    if (in_->IsFull()) {
      buf::BufferPtr fresh = buf::New();
      fresh->Write(in_->Bytes());
      in_ = std::move(fresh);
    }
    const bool had = Buffered() > 0;
    buf::IoResult r = co_await in_->ReadFrom(conn_);
    if (r.n == 0 && r.err) {
      if (r.err->is(buf::ErrEOF()) && had) co_return corvane::Fail(buf::ErrUnexpectedEOF());
      co_return corvane::Fail(*r.err);
    }
  }
  size_t take = partial ? std::min(n, Buffered()) : n;
  auto bytes = AsBytes(in_->BytesTo(static_cast<int32_t>(take)));
  in_->Advance(static_cast<int32_t>(take));
  if (in_->IsEmpty()) in_->Clear();
  co_return bytes;
}

buf::asio::awaitable<corvane::Result<void>> ReadAhead::WaitReadable() {
  if (Buffered() > 0 || readable_) co_return corvane::Ok();
  // Without a readiness role the read that follows does the waiting (holding a buffer).
  if (waiter_ != nullptr) {
    in_.reset();
    auto ready = co_await waiter_->WaitReadable();
    if (!ready) co_return ready;
  }
  readable_ = true;
  co_return corvane::Ok();
}

buf::asio::awaitable<corvane::Result<buf::BufferPtr>> ReadAhead::TakeInto(size_t n) {
  readable_ = false;
  buf::BufferPtr b = buf::New();
  if (in_) {
    b->Write(in_->Bytes());
    in_->Clear();
  }
  const bool had = b->Len() > 0;
  auto r = co_await b->ReadFullFrom(conn_, static_cast<int32_t>(n) - b->Len());
  if (r.err) {
    if (r.err->is(buf::ErrEOF()) && (had || r.n > 0)) co_return corvane::Fail(buf::ErrUnexpectedEOF());
    co_return corvane::Fail(*r.err);
  }
  co_return b;
}

buf::asio::awaitable<corvane::Result<ResponseHeader>> ReadResponseHeader(ResponseHeaderDecoder& d, ReadAhead& in) {
  while (d.Need() > 0) {
    auto bytes = co_await in.Take(d.Need(), false, true);
    if (!bytes) co_return corvane::Fail(bytes.take_error());
    auto h = d.Consume(*bytes);
    if (!h) co_return corvane::Fail(h.take_error());
    if (*h) co_return std::move(**h);
  }
  co_return corvane::Fail("response header already read");
}

buf::asio::awaitable<buf::ReadResult> ChunkReader::ReadMultiBuffer() {
  buf::ReadResult out;
  for (int i = 0; i < kMaxChunksPerRead;) {
    BodyReader::Want want = body_->Need();
    if (want.n == 0) {
      if (out.mb.empty()) out.err = buf::ErrEOF();
      co_return out;
    }
    if (!want.partial && body_->MidChunk() && in_->Buffered() < want.n && out.mb.empty()) {
      // A body not yet here is read straight into the buffer it is handed out in.
      auto whole = co_await in_->TakeInto(want.n);
      if (!whole) {
        // Inside a chunk the connection must not end; other errors pass as they are.
        out.err = whole.error().is(buf::ErrEOF()) ? buf::ErrUnexpectedEOF() : whole.error();
        co_return out;
      }
      auto payload = body_->Consume(AsBytes((*whole)->Bytes()));
      if (!payload) {
        out.err = payload.take_error();
        co_return out;
      }
      if (payload->empty()) continue;
      int32_t from = static_cast<int32_t>(payload->data() - reinterpret_cast<uint8_t*>((*whole)->Bytes().data()));
      (*whole)->Resize(from, from + static_cast<int32_t>(payload->size()));
      out.mb.push_back(std::move(*whole));
      ++i;
      continue;
    }
    auto bytes = co_await in_->Take(want.n, want.partial, out.mb.empty());
    if (!bytes) {
      // The connection may end between chunks; inside one it is cut short.
      bool cut = bytes.error().is(buf::ErrEOF()) && body_->MidChunk();
      out.err = cut ? buf::ErrUnexpectedEOF() : bytes.error();
      co_return out;
    }
    if (bytes->empty()) co_return out;  // the next chunk is not all here yet
    // A body is opened from the read-ahead straight into the buffer it is handed out in.
    const bool body = body_->MidChunk() || want.partial;
    buf::BufferPtr b = body ? buf::New() : nullptr;
    auto payload =
        body ? body_->ConsumeInto(*bytes, AsBytes(b->Extend(static_cast<int32_t>(bytes->size())))) : body_->Consume(*bytes);
    if (!payload) {
      out.err = payload.take_error();
      co_return out;
    }
    if (payload->empty()) continue;  // a size was read: the body comes next
    if (b) {
      b->Resize(0, static_cast<int32_t>(payload->size()));
    } else {
      b = buf::New();
      b->Write(std::as_bytes(*payload));
    }
    out.mb.push_back(std::move(b));
    ++i;
  }
  co_return out;
}

}  // namespace ondrix::proxy::trellin
