#include "engine/proxy/trellin/response_receiver.h"

#include <algorithm>

namespace ondrix::proxy::trellin {

namespace buf = common::buf;

// The header's decoder is made with the first response byte: until then the flow holds only the
// keys, not the decoder's cipher context.
struct ResponseReceiver::Header {
  ClientSession session;
  std::optional<ResponseHeaderDecoder> decoder;
  bool started = false;  // a header byte has been consumed
};

ResponseReceiver::ResponseReceiver(const ClientSession& s, SecurityType security, uint8_t option, TransferType t)
    : header_(std::make_unique<Header>(Header{s, std::nullopt, false})),
      security_(security),
      option_(option),
      transfer_(t) {}

ResponseReceiver::~ResponseReceiver() = default;
ResponseReceiver::ResponseReceiver(ResponseReceiver&&) noexcept = default;

bool ResponseReceiver::Mid() const {
  if (header_) return header_->started || HeldBytes() > 0;
  return body_->MidChunk() || HeldBytes() > 0;
}

BodyReader::Want ResponseReceiver::Next() const {
  if (header_) return {header_->decoder ? header_->decoder->Need() : 4, false};
  return body_->Need();
}

std::span<uint8_t> ResponseReceiver::Front(size_t n) {
  return {reinterpret_cast<uint8_t*>(cur_->Bytes().data()), n};
}

void ResponseReceiver::Consume(size_t n) {
  cur_->Advance(static_cast<int32_t>(n));
  if (cur_->IsEmpty()) cur_->Clear();
}

void ResponseReceiver::Settle() {
  if (cur_ && cur_->IsEmpty()) cur_.reset();
  if (!cur_) cur_ = std::move(spare_);
  if (cur_ && cur_->IsEmpty()) cur_.reset();
  if (spare_ && spare_->IsEmpty()) spare_.reset();
}

ResponseReceiver::Regions ResponseReceiver::Space() {
  Settle();
  if (!cur_) cur_ = buf::New();
  Regions r;
  const BodyReader::Want want = Next();
  const size_t held = HeldBytes();
  if (!want.partial && want.n > held) {
    // Exactly the unit's rest here, the rest of the read into the spare: the unit ends where this
    // buffer's bytes end, and what follows starts a buffer of its own. A unit (a chunk's body at
    // most 65535 bytes) always fits in one buffer from its front.
    const size_t rest = want.n - held;
    if (static_cast<size_t>(cur_->Avail()) < rest) cur_->Rebase();
    if (!spare_) spare_ = buf::New();
    r.push_back(boost::asio::buffer(cur_->Extend(static_cast<int32_t>(rest)).data(), rest));
    cur_->Resize(0, static_cast<int32_t>(held));  // Extend only lent the room: nothing has come yet
    r.push_back(boost::asio::buffer(spare_->Extend(spare_->Avail()).data(), static_cast<size_t>(spare_->Len())));
    spare_->Clear();
    first_ = rest;
    return r;
  }
  if (cur_->Avail() == 0) cur_->Rebase();
  const size_t room = static_cast<size_t>(cur_->Avail());
  r.push_back(boost::asio::buffer(cur_->Extend(static_cast<int32_t>(room)).data(), room));
  cur_->Resize(0, static_cast<int32_t>(held));
  first_ = room;
  return r;
}

void ResponseReceiver::Received(size_t n) {
  const size_t first = std::min(n, first_);
  if (cur_) cur_->Extend(static_cast<int32_t>(first));
  if (n > first && spare_) spare_->Extend(static_cast<int32_t>(n - first));
  first_ = 0;
  Settle();
}

void ResponseReceiver::Deliver(std::span<uint8_t> payload, size_t take, buf::MultiBuffer& out) {
  const size_t tail = HeldBytes() - take;
  const auto from = static_cast<int32_t>(payload.data() - reinterpret_cast<uint8_t*>(cur_->Bytes().data()));
  const auto to = from + static_cast<int32_t>(payload.size());
  if (payload.size() <= tail && tail > 0) {
    // Smaller than what follows it: the payload is copied, the bytes after it stay.
    const auto bytes = std::as_bytes(payload);
    if (transfer_ == TransferType::Stream) {
      buf::MergeBytes(out, bytes);
    } else {
      buf::BufferPtr b = buf::New();
      b->Write(bytes);
      out.push_back(std::move(b));
    }
    Consume(take);
    return;
  }
  // The buffer goes out as it is; what follows the chunk, if anything, moves to a buffer of its
  // own (the spare, which holds nothing while this buffer holds bytes after the unit).
  buf::BufferPtr rest;
  if (tail > 0) {
    rest = buf::New();
    rest->Write(cur_->BytesFrom(static_cast<int32_t>(take)));
  }
  cur_->Resize(from, to);
  out.push_back(std::move(cur_));
  cur_ = std::move(rest);
}

corvane::Result<ResponseReceiver::Drained> ResponseReceiver::Drain(buf::MultiBuffer& out) {
  Drained d;
  int packets = 0;
  for (;;) {
    Settle();
    const size_t held = HeldBytes();
    if (header_) {
      if (held == 0) break;
      if (!header_->decoder) header_->decoder.emplace(header_->session);
      ResponseHeaderDecoder& decoder = *header_->decoder;
      const size_t n = decoder.Need();
      if (held < n) break;
      auto h = decoder.Consume(Front(n));
      Consume(n);
      header_->started = true;
      if (!h) return corvane::Fail(h.take_error());
      if (!*h) continue;
      d.header = std::move(**h);
      const ClientSession& s = header_->session;
      auto body = NewBodyReader(security_, option_, transfer_, s.responseBodyKey, s.responseBodyIV, decoder.TakeStream());
      if (!body) return corvane::Fail(body.take_error());
      body_ = std::move(*body);
      header_.reset();
      continue;
    }
    const BodyReader::Want want = body_->Need();
    if (want.n == 0) {
      ended_ = true;
      break;
    }
    if (held == 0 || (!want.partial && held < want.n)) break;
    if (transfer_ == TransferType::Packet && packets == kMaxPackets) {
      d.more = true;
      break;
    }
    const size_t take = want.partial ? std::min(want.n, held) : want.n;
    auto payload = body_->Consume(Front(take));
    if (!payload) return corvane::Fail(payload.take_error());
    if (payload->empty()) {
      Consume(take);
      continue;
    }
    Deliver(*payload, take, out);
    ++packets;
  }
  Settle();
  return d;
}

}  // namespace ondrix::proxy::trellin
