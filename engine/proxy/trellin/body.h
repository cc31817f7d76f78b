// The body encodings of a Trellin connection: chunk writers that turn payloads into wire bytes,
// and chunk readers that are fed exactly the bytes they ask for and hand out payloads. Pure
// code over caller-owned memory (the I/O layer brings pooled buffers); a reader never reads
// or writes outside the bytes it was given, whatever the peer sends.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "common/result/result.h"
#include "engine/common/crypto/aes_cfb.h"
#include "engine/proxy/trellin/account.h"
#include "engine/proxy/trellin/chunk.h"

namespace ondrix::proxy::trellin {

enum class TransferType { Stream, Packet };

// One chunk's size field counts its sealed payload and padding; it must stay below this.
inline constexpr size_t kChunkSizeLimit = 65536;

class BodyWriter {
 public:
  virtual ~BodyWriter() = default;
  // A stream write is cut into pieces of at most this many bytes, one chunk each.
  virtual size_t MaxPayload() const = 0;
  // Bytes Seal may write for a payload of n bytes (the padding at its largest).
  virtual size_t MaxEncodedSize(size_t n) const = 0;
  // Whether a datagram of n bytes travels as one chunk whatever padding is drawn for it.
  // Checked before anything is drawn, so a datagram dropped for its size leaves the masks
  // and nonces of the flow untouched.
  virtual bool Fits(size_t n) const = 0;
  // Encodes one chunk into out (at least MaxEncodedSize bytes; the payload may lie inside it at
  // PayloadOffset); the bytes written.
  // "size too large: <total>" for a chunk the size field cannot carry.
  virtual corvane::Result<size_t> Seal(std::span<const uint8_t> payload, std::span<uint8_t> out) = 0;
  // Where Seal's output puts the payload: a caller may place the payload at this offset of
  // `out` and seal it there (in place), saving a copy.
  virtual size_t PayloadOffset() const = 0;
  corvane::Result<size_t> SealInPlace(std::span<uint8_t> out, size_t n) {
    return Seal(out.subspan(PayloadOffset(), n), out);
  }
  // One chunk of the pieces joined; a piece may lie inside `out` only at its own place. This one
  // copies them to PayloadOffset and seals them there; an encoding that can read the pieces
  // where they lie saves that copy.
  virtual corvane::Result<size_t> SealPieces(std::span<const std::span<const uint8_t>> pieces, std::span<uint8_t> out);
  // The end marker (the bytes written; 0 for encodings that have none).
  virtual corvane::Result<size_t> SealEnd(std::span<uint8_t> out) = 0;
};

class BodyReader {
 public:
  struct Want {
    size_t n = 0;          // 0: the body is over
    bool partial = false;  // any 1..n bytes will do
  };
  virtual ~BodyReader() = default;
  virtual Want Need() const = 0;
  // Whether part of a chunk has been read (the connection must not end here).
  virtual bool MidChunk() const = 0;
  // `bytes` holds what Need asked for; it is decrypted in place and the payload (possibly
  // empty, when the step only read a size) is returned as a part of it. Errors: "invalid
  // chunk size", "invalid authentication", "message authentication failed".
  virtual corvane::Result<std::span<uint8_t>> Consume(std::span<uint8_t> bytes) = 0;
  // As Consume, but the payload is handed out in `out` (as large as `bytes`; apart from it):
  // a chunk is opened from `bytes` straight into `out`, so a payload bound for a buffer of its
  // own is not decrypted where it lies and then copied. `bytes` may be altered.
  virtual corvane::Result<std::span<uint8_t>> ConsumeInto(std::span<uint8_t> bytes, std::span<uint8_t> out);
};

// "Unknown security type." for a type without a body encoding. `legacy` is the response
// header's decrypting stream, which a LEGACY response body continues (null for the request
// side, which starts its own from the side's key and IV).
corvane::Result<std::unique_ptr<BodyWriter>> NewBodyWriter(SecurityType security, uint8_t option, TransferType t,
                                                           std::span<const uint8_t, 16> key,
                                                           std::span<const uint8_t, 16> iv);
corvane::Result<std::unique_ptr<BodyReader>> NewBodyReader(SecurityType security, uint8_t option, TransferType t,
                                                           std::span<const uint8_t, 16> key,
                                                           std::span<const uint8_t, 16> iv,
                                                           std::unique_ptr<common::crypto::AesCfbStream> legacy);

}  // namespace ondrix::proxy::trellin
