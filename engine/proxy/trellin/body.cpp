/*
 * Converts payload to and from the wire form of a Trellin body: raw bytes, pieces with a size in
 * front, or authenticated chunks with optional size masking and padding. The two factories at the
 * end choose the form from the security type, the option bits and the transfer type, and have to
 * agree for the two ends to understand each other. A writer seals one chunk per call. A reader is
 * driven in steps: the caller asks Need, gathers those bytes and passes them to Consume, which
 * yields payload or an empty span. Ciphers and size masks advance with each call, so chunks have
 * to be handled once each and in stream order.
 */
#include "engine/proxy/trellin/body.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>

#include "engine/common/crypto/random.h"
#include "engine/common/errors/errors.h"
#include "engine/proxy/trellin/request_header.h"

namespace ondrix::proxy::trellin {

namespace {

constexpr common::errors::Module newError{"proxy/trellin/encoding"};

// Chunk writers and readers of the NONE stream cut pieces of at most this size.
constexpr size_t kChunkStreamPiece = 8192;
// What a raw (unchunked) read may hand out at once.
constexpr size_t kRawRead = 65536;

using Cfb = common::crypto::AesCfbStream;

// The random padding after a chunk, from a reserve of the thread's own that the generator fills
// a kilobyte at a time: a call of the generator costs more than sealing a small chunk, and one
// per chunk was a tenth of the sealing side's time. Every byte is handed out once.
void PaddingBytes(std::span<uint8_t> out) {
  // One per thread, so no lock is needed. It starts out marked as used up, which makes the first
  // call fill it.
  struct Reserve {
    std::array<uint8_t, 1024> bytes;
    size_t used = sizeof bytes;
  };
  thread_local Reserve r;
  while (!out.empty()) {
    if (r.used == r.bytes.size()) {
      common::crypto::RandomBytes(r.bytes);
      r.used = 0;
    }
    // A request may span a refill: with 1000 bytes used and 40 wanted, 24 come from the old fill
    // and 16 from the next.
    const size_t n = std::min(out.size(), r.bytes.size() - r.used);
    std::memcpy(out.data(), r.bytes.data() + r.used, n);
    r.used += n;
    out = out.subspan(n);
  }
}

struct SizeCodec {
  std::unique_ptr<SizeParser> size;
  ShakeSizeParser* padding = nullptr;  // the same object as `size` when padding is on
};

// Padding lengths come from the same shake stream as the size mask, so the padding option has an
// effect only together with masking. The raw pointer stays valid when the codec is moved, because
// the parser itself stays where it is on the heap.
SizeCodec MakeSizeCodec(uint8_t option, std::span<const uint8_t, 16> iv) {
  SizeCodec c;
  if ((option & kOptionChunkMasking) != 0) {
    auto shake = std::make_unique<ShakeSizeParser>(iv);
    if ((option & kOptionGlobalPadding) != 0) c.padding = shake.get();
    c.size = std::move(shake);
  } else {
    c.size = std::make_unique<PlainChunkSizeParser>();
  }
  return c;
}

// Writes chunks of a two-byte size, the sealed payload and random padding. The size counts
// everything after itself: 100 payload bytes with 16 of overhead and 20 of padding give 136, and
// 138 bytes on the wire.
class AuthenticationWriter final : public BodyWriter {
 public:
  AuthenticationWriter(std::unique_ptr<Authenticator> auth, SizeCodec codec, TransferType t, std::unique_ptr<Cfb> cfb)
      : auth_(std::move(auth)), codec_(std::move(codec)), transfer_(t), cfb_(std::move(cfb)) {}

  size_t MaxPayload() const override {
    // A packet has to go out as one chunk, so it is not cut to size here; whether it can be sent
    // is for Fits to say.
    if (transfer_ == TransferType::Packet) return kChunkSizeLimit;
    // Leaves room for overhead and the largest padding, so a stream piece of this size cannot
    // exceed the limit in SealPieces.
    return kChunkSizeLimit - 1 - auth_->Overhead() - SizeParser::kSizeBytes - MaxPadding();
  }
  size_t MaxEncodedSize(size_t n) const override {
    // Buffers are sized for a padding of at most kMaxPaddingLen - 1. The test for padding also
    // keeps 0 - 1 from wrapping around.
    return SizeParser::kSizeBytes + n + auth_->Overhead() + (codec_.padding ? MaxPadding() - 1 : 0);
  }
  bool Fits(size_t n) const override {
    // The same strict limit as in SealPieces but with the largest padding, so a payload that fits
    // is accepted whatever length is drawn.
    return n + auth_->Overhead() + (codec_.padding ? MaxPadding() - 1 : 0) < kChunkSizeLimit;
  }

  corvane::Result<size_t> Seal(std::span<const uint8_t> payload, std::span<uint8_t> out) override {
    const std::span<const uint8_t> pieces[] = {payload};
    return SealPieces(pieces, out);
  }
  // The buffer out needs room for MaxEncodedSize of the summed pieces, as its length is not
  // checked here.
  corvane::Result<size_t> SealPieces(std::span<const std::span<const uint8_t>> pieces,
                                     std::span<uint8_t> out) override {
    size_t n = 0;
    for (auto piece : pieces) n += piece.size();
    // The padding length is drawn before the size mask; the server draws in the same order.
    size_t p = codec_.padding ? codec_.padding->NextPaddingLen() : 0;
    size_t total = n + auth_->Overhead() + p;
    // With padding on, the draw above has already moved the shake stream forward when this fails,
    // so Fits is the question to ask beforehand.
    if (total >= kChunkSizeLimit) return corvane::Fail(newError("size too large: ", total));
    codec_.size->Encode(static_cast<uint16_t>(total), out.first<2>());
    size_t sealed = n + auth_->Overhead();
    auth_->Seal(pieces, out.subspan(2, sealed));
    PaddingBytes(out.subspan(2 + sealed, p));
    size_t written = 2 + total;
    // Encrypts last and covers size, sealed bytes and padding alike. The reader decrypts all of
    // these too, which keeps both key streams in step.
    if (cfb_) cfb_->Process(out.first(written));
    return written;
  }
  // The end is a chunk without payload, its size being just overhead plus padding. Sealing an
  // empty payload in mid-stream would therefore end the body for the reader.
  corvane::Result<size_t> SealEnd(std::span<uint8_t> out) override { return Seal({}, out); }
  size_t PayloadOffset() const override { return SizeParser::kSizeBytes + auth_->Prefix(); }

 private:
  size_t MaxPadding() const { return codec_.padding ? ShakeSizeParser::kMaxPaddingLen : 0; }

  std::unique_ptr<Authenticator> auth_;
  SizeCodec codec_;
  TransferType transfer_;
  std::unique_ptr<Cfb> cfb_;
};

// Puts a size in front of each piece and nothing else, with the size counting the payload alone.
class ChunkStreamWriter final : public BodyWriter {
 public:
  explicit ChunkStreamWriter(std::unique_ptr<SizeParser> size) : size_(std::move(size)) {}
  size_t MaxPayload() const override { return kChunkStreamPiece; }
  size_t MaxEncodedSize(size_t n) const override { return SizeParser::kSizeBytes + n; }
  bool Fits(size_t n) const override { return n <= kChunkStreamPiece; }
  corvane::Result<size_t> Seal(std::span<const uint8_t> payload, std::span<uint8_t> out) override {
    // The payload is moved before the size is written: if it already lies at the front of out, the
    // size would overwrite its first two bytes.
    MoveBytes(out.data() + 2, payload.data(), payload.size());
    size_->Encode(static_cast<uint16_t>(payload.size()), out.first<2>());
    return 2 + payload.size();
  }
  // A size of zero marks the end.
  corvane::Result<size_t> SealEnd(std::span<uint8_t> out) override { return Seal({}, out); }
  size_t PayloadOffset() const override { return SizeParser::kSizeBytes; }

 private:
  std::unique_ptr<SizeParser> size_;
};

// The body bytes as they are, or only CFB-encrypted (LEGACY without chunks).
class RawWriter final : public BodyWriter {
 public:
  explicit RawWriter(std::unique_ptr<Cfb> cfb) : cfb_(std::move(cfb)) {}
  size_t MaxPayload() const override { return kRawRead; }
  size_t MaxEncodedSize(size_t n) const override { return n; }
  // There is no size field that could overflow.
  bool Fits(size_t) const override { return true; }
  corvane::Result<size_t> Seal(std::span<const uint8_t> payload, std::span<uint8_t> out) override {
    MoveBytes(out.data(), payload.data(), payload.size());
    if (cfb_) cfb_->Process(out.first(payload.size()));
    return payload.size();
  }
  // Raw bodies have no end marker, so the end has to show in some other way.
  corvane::Result<size_t> SealEnd(std::span<uint8_t>) override { return size_t{0}; }
  size_t PayloadOffset() const override { return 0; }

 private:
  std::unique_ptr<Cfb> cfb_;
};

// Alternates between two states: without size_ it wants the two size bytes, with size_ it wants
// the whole chunk including padding.
class AuthenticationReader final : public BodyReader {
 public:
  AuthenticationReader(std::unique_ptr<Authenticator> auth, SizeCodec codec, std::unique_ptr<Cfb> cfb)
      : auth_(std::move(auth)), codec_(std::move(codec)), cfb_(std::move(cfb)) {}

  Want Need() const override {
    if (done_) return {};
    // The count is exact, since a chunk can be authenticated only as a whole.
    return {size_ ? *size_ : SizeParser::kSizeBytes, false};
  }
  bool MidChunk() const override { return size_.has_value(); }

  corvane::Result<std::span<uint8_t>> Consume(std::span<uint8_t> bytes) override { return Step(bytes, nullptr); }
  // Only the start of out is passed on, so it has to have room for the whole payload, which is
  // never longer than bytes.
  corvane::Result<std::span<uint8_t>> ConsumeInto(std::span<uint8_t> bytes, std::span<uint8_t> out) override {
    return Step(bytes, out.data());
  }

 private:
  // `to`: where the payload goes (null: in place).
  corvane::Result<std::span<uint8_t>> Step(std::span<uint8_t> bytes, uint8_t* to) {
    // Decrypts in place and advances the key stream on every step, so each wire byte has to be
    // handed in exactly once.
    if (cfb_) cfb_->Process(bytes);
    if (!size_) {
      // Drawn before the size is unmasked, in the writer's order. Swapping the two would misread
      // this size and every later one.
      size_t p = codec_.padding ? codec_.padding->NextPaddingLen() : 0;
      size_t size = codec_.size->Decode(bytes.first<2>());
      // A size below padding + overhead cannot be a chunk (a garbled stream, or one altered
      // where nothing authenticates it); refusing it keeps every length below non-negative.
      if (size < p + auth_->Overhead()) {
        done_ = true;
        return corvane::Fail(newError("invalid chunk size"));
      }
      // Nothing is left for payload, which is the end mark. With 16 of overhead and 20 of padding,
      // 36 ends the body while 136 announces 100 payload bytes.
      if (size == p + auth_->Overhead()) {
        done_ = true;
        return std::span<uint8_t>();
      }
      size_ = size;
      padding_ = p;
      return std::span<uint8_t>();
    }
    // Cuts off the padding: of 136 bytes with 20 of padding, 116 are sealed and 100 remain as
    // plaintext. The size check in the step before keeps both subtractions from wrapping.
    std::span<uint8_t> sealed = bytes.first(*size_ - padding_);
    // Cleared so that Need asks for the next size.
    size_.reset();
    const size_t n = sealed.size() - auth_->Overhead();
    std::span<uint8_t> plain = to != nullptr ? std::span<uint8_t>(to, n) : sealed.first(n);
    if (!auth_->Open(sealed, plain)) {
      done_ = true;
      // The overhead tells the AEAD ciphers from the other authenticators, which decides the
      // wording.
      return corvane::Fail(newError(auth_->Overhead() == common::crypto::Aead::kOverhead
                                        ? "message authentication failed"
                                        : "invalid authentication"));
    }
    // Never empty, because chunks without payload ended above. An empty span from this reader thus
    // means a size was read or the body ended, and Need tells which.
    return plain;
  }

  std::unique_ptr<Authenticator> auth_;
  SizeCodec codec_;
  std::unique_ptr<Cfb> cfb_;
  std::optional<size_t> size_;  // a size read ahead: the body is next
  size_t padding_ = 0;
  bool done_ = false;
};

// Hands payload on as it arrives instead of waiting for a whole piece, which is possible because
// nothing has to be authenticated.
class ChunkStreamReader final : public BodyReader {
 public:
  explicit ChunkStreamReader(std::unique_ptr<SizeParser> size) : size_(std::move(size)) {}
  Want Need() const override {
    if (done_) return {};
    if (left_ == 0) return {SizeParser::kSizeBytes, false};
    return {left_, true};
  }
  bool MidChunk() const override { return left_ > 0; }
  corvane::Result<std::span<uint8_t>> Consume(std::span<uint8_t> bytes) override {
    if (left_ == 0) {
      left_ = size_->Decode(bytes.first<2>());
      if (left_ == 0) done_ = true;
      return std::span<uint8_t>();
    }
    // The caller may bring fewer bytes than Need asked for but not more, or the count would wrap
    // around.
    left_ -= bytes.size();
    return bytes;
  }

 private:
  std::unique_ptr<SizeParser> size_;
  size_t left_ = 0;
  bool done_ = false;
};

class RawReader final : public BodyReader {
 public:
  explicit RawReader(std::unique_ptr<Cfb> cfb) : cfb_(std::move(cfb)) {}
  // Asks for more without ever reporting an end, and takes whatever amount has arrived.
  Want Need() const override { return {kRawRead, true}; }
  bool MidChunk() const override { return false; }
  corvane::Result<std::span<uint8_t>> Consume(std::span<uint8_t> bytes) override {
    if (cfb_) cfb_->Process(bytes);
    return bytes;
  }

 private:
  std::unique_ptr<Cfb> cfb_;
};

// Every type other than AES128_GCM gets ChaCha20-Poly1305, so callers pass only these two. That
// cipher needs a 32-byte key, hence the derivation from the 16-byte one.
std::unique_ptr<Authenticator> AeadFor(SecurityType s, std::span<const uint8_t, 16> key,
                                       std::span<const uint8_t, 16> iv) {
  if (s == security::AES128_GCM)
    return std::make_unique<AeadAuthenticator>(AeadAuthenticator::Cipher::Aes128Gcm, key, iv);
  auto k = GenerateChacha20Poly1305Key(key);
  return std::make_unique<AeadAuthenticator>(AeadAuthenticator::Cipher::Chacha20Poly1305, k, iv);
}

}  // namespace

// The fallback for readers that cannot decrypt straight into out: it consumes in place and then
// moves the payload. A size step gives an empty payload and leaves out untouched.
corvane::Result<std::span<uint8_t>> BodyReader::ConsumeInto(std::span<uint8_t> bytes, std::span<uint8_t> out) {
  CORVANE_TRY(payload, Consume(bytes));
  MoveBytes(out.data(), payload.data(), payload.size());
  return out.first(payload.size());
}

// The fallback gathers the pieces where the payload belongs in the finished chunk and seals them
// there. A piece must not lie where an earlier one gets written.
corvane::Result<size_t> BodyWriter::SealPieces(std::span<const std::span<const uint8_t>> pieces,
                                               std::span<uint8_t> out) {
  size_t n = 0;
  for (auto piece : pieces) {
    MoveBytes(out.data() + PayloadOffset() + n, piece.data(), piece.size());
    n += piece.size();
  }
  return SealInPlace(out, n);
}

corvane::Result<std::unique_ptr<BodyWriter>> NewBodyWriter(SecurityType s, uint8_t option, TransferType t,
                                                           std::span<const uint8_t, 16> key,
                                                           std::span<const uint8_t, 16> iv) {
  bool chunked = (option & kOptionChunkStream) != 0;
  switch (s) {
    case security::LEGACY: {
      auto cfb = std::make_unique<Cfb>(key, iv, Cfb::Direction::Encrypt);
      if (!chunked) return std::unique_ptr<BodyWriter>(std::make_unique<RawWriter>(std::move(cfb)));
      return std::unique_ptr<BodyWriter>(std::make_unique<AuthenticationWriter>(
          std::make_unique<FnvAuthenticator>(), MakeSizeCodec(option, iv), t, std::move(cfb)));
    }
    case security::AES128_GCM:
    case security::CHACHA20_POLY1305:
      // The AEAD types are chunked whatever the option says, since each chunk carries its own tag.
      return std::unique_ptr<BodyWriter>(
          std::make_unique<AuthenticationWriter>(AeadFor(s, key, iv), MakeSizeCodec(option, iv), t, nullptr));
    case security::NONE:
      if (!chunked) return std::unique_ptr<BodyWriter>(std::make_unique<RawWriter>(nullptr));
      if (t == TransferType::Stream) {
        // Takes only the size parser from the codec, so the padding option has no effect here; the
        // reader does the same.
        return std::unique_ptr<BodyWriter>(std::make_unique<ChunkStreamWriter>(MakeSizeCodec(option, iv).size));
      }
      // Packets go through the chunk writer with an authenticator that does nothing, so that one
      // chunk stays one packet and its borders survive.
      return std::unique_ptr<BodyWriter>(std::make_unique<AuthenticationWriter>(std::make_unique<NoOpAuthenticator>(),
                                                                                MakeSizeCodec(option, iv), t, nullptr));
    default: return corvane::Fail(newError("Unknown security type."));
  }
}

corvane::Result<std::unique_ptr<BodyReader>> NewBodyReader(SecurityType s, uint8_t option, TransferType t,
                                                           std::span<const uint8_t, 16> key,
                                                           std::span<const uint8_t, 16> iv,
                                                           std::unique_ptr<Cfb> legacy) {
  bool chunked = (option & kOptionChunkStream) != 0;
  switch (s) {
    case security::LEGACY: {
      // A stream handed in is used from its present position, so decryption carries on where
      // earlier bytes left off. Only without one does the body start afresh from key and iv. The
      // other security types ignore it.
      if (!legacy) legacy = std::make_unique<Cfb>(key, iv, Cfb::Direction::Decrypt);
      if (!chunked) return std::unique_ptr<BodyReader>(std::make_unique<RawReader>(std::move(legacy)));
      return std::unique_ptr<BodyReader>(std::make_unique<AuthenticationReader>(
          std::make_unique<FnvAuthenticator>(), MakeSizeCodec(option, iv), std::move(legacy)));
    }
    case security::AES128_GCM:
    case security::CHACHA20_POLY1305:
      return std::unique_ptr<BodyReader>(
          std::make_unique<AuthenticationReader>(AeadFor(s, key, iv), MakeSizeCodec(option, iv), nullptr));
    case security::NONE:
      if (!chunked) return std::unique_ptr<BodyReader>(std::make_unique<RawReader>(nullptr));
      if (t == TransferType::Stream) {
        return std::unique_ptr<BodyReader>(std::make_unique<ChunkStreamReader>(MakeSizeCodec(option, iv).size));
      }
      return std::unique_ptr<BodyReader>(std::make_unique<AuthenticationReader>(std::make_unique<NoOpAuthenticator>(),
                                                                                MakeSizeCodec(option, iv), nullptr));
    default: return corvane::Fail(newError("Unknown security type."));
  }
}

}  // namespace ondrix::proxy::trellin
