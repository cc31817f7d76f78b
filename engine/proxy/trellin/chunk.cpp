/*
 * Turns chunk sizes into two wire bytes and back, and seals or opens chunk payloads, with a
 * checksum, a cipher or a bare copy. Size masks and nonces come from running state seeded by the
 * IV, so both ends must process chunks in the same order, drawing equally often. An instance
 * therefore serves one direction of one flow.
 */
#include "engine/proxy/trellin/chunk.h"

#include <algorithm>
#include <cstring>

#include "engine/common/crypto/digest.h"
#include "engine/common/crypto/fnv.h"

namespace ondrix::proxy::trellin {

namespace {

void PutUint16(uint16_t v, std::span<uint8_t, 2> out) {
  out[0] = static_cast<uint8_t>(v >> 8);
  out[1] = static_cast<uint8_t>(v);
}

uint16_t GetUint16(std::span<const uint8_t, 2> in) { return static_cast<uint16_t>(in[0] << 8 | in[1]); }

}  // namespace

void PlainChunkSizeParser::Encode(uint16_t size, std::span<uint8_t, 2> out) { PutUint16(size, out); }
uint16_t PlainChunkSizeParser::Decode(std::span<const uint8_t, 2> in) { return GetUint16(in); }

ShakeSizeParser::ShakeSizeParser(std::span<const uint8_t, 16> iv) { std::copy(iv.begin(), iv.end(), seed_.begin()); }

// Each call uses up two bytes of the stream, so it must run once per size field; an extra or
// skipped call garbles every later size.
uint16_t ShakeSizeParser::Mask() {
  if (!shake_) shake_ = std::make_unique<common::crypto::Shake128Stream>(seed_);
  return shake_->ReadUint16BE();
}

// XOR with the mask is its own inverse: size 0x0102 under mask 0x00FF travels as 0x01FD, and
// Decode gets 0x0102 back if it draws the same mask.
void ShakeSizeParser::Encode(uint16_t size, std::span<uint8_t, 2> out) {
  PutUint16(static_cast<uint16_t>(size ^ Mask()), out);
}
uint16_t ShakeSizeParser::Decode(std::span<const uint8_t, 2> in) {
  return static_cast<uint16_t>(GetUint16(in) ^ Mask());
}

ChunkNonceGenerator::ChunkNonceGenerator(std::span<const uint8_t, 16> iv) {
  std::copy(iv.begin(), iv.end(), nonce_.begin());
}

// Only the first two bytes change, as a big-endian count (258 gives 1, 2); the other ten stay from
// the IV. The span points into nonce_, so the next call overwrites it.
std::span<const uint8_t, 12> ChunkNonceGenerator::Next() {
  nonce_[0] = static_cast<uint8_t>(count_ >> 8);
  nonce_[1] = static_cast<uint8_t>(count_);
  ++count_;  // wraps at 65,536 on purpose (see the class comment)
  return std::span<const uint8_t, 12>(nonce_.data(), 12);
}

std::array<uint8_t, 32> GenerateChacha20Poly1305Key(std::span<const uint8_t> key) {
  std::array<uint8_t, 32> out;
  auto first = common::crypto::Md5Sum(key);
  auto second = common::crypto::Md5Sum(first);
  std::copy(first.begin(), first.end(), out.begin());
  std::copy(second.begin(), second.end(), out.begin() + 16);
  return out;
}

// Joins the pieces behind the prefix, then seals in place: with a prefix of 4, pieces of 3 and 5
// bytes land at 4 and 7, and n is 8.
void Authenticator::Seal(std::span<const std::span<const uint8_t>> pieces, std::span<uint8_t> out) {
  size_t at = Prefix();
  for (auto p : pieces) {
    MoveBytes(out.data() + at, p.data(), p.size());
    at += p.size();
  }
  const size_t n = at - Prefix();
  Seal(std::span<const uint8_t>(out.data() + Prefix(), n), out.first(n + Overhead()));
}

void FnvAuthenticator::Seal(std::span<const uint8_t> in, std::span<uint8_t> out) {
  // Hashed before the move and stored after it, since the payload may overlap `out`.
  uint32_t h = common::crypto::Fnv1a(in);
  MoveBytes(out.data() + 4, in.data(), in.size());
  for (int i = 0; i < 4; ++i) out[static_cast<size_t>(i)] = static_cast<uint8_t>(h >> (24 - 8 * i));
}

bool FnvAuthenticator::Open(std::span<uint8_t> in, std::span<uint8_t> out) {
  // Keeps the size() - 4 below from wrapping; exactly four bytes is an empty payload.
  if (in.size() < 4) return false;
  uint32_t want = static_cast<uint32_t>(in[0]) << 24 | static_cast<uint32_t>(in[1]) << 16 |
                  static_cast<uint32_t>(in[2]) << 8 | in[3];
  if (common::crypto::Fnv1a(in.subspan(4)) != want) return false;
  MoveBytes(out.data(), in.data() + 4, in.size() - 4);
  return true;
}

void NoOpAuthenticator::Seal(std::span<const uint8_t> in, std::span<uint8_t> out) {
  MoveBytes(out.data(), in.data(), in.size());
}

bool NoOpAuthenticator::Open(std::span<uint8_t> in, std::span<uint8_t> out) {
  MoveBytes(out.data(), in.data(), in.size());
  return true;
}

AeadAuthenticator::AeadAuthenticator(Cipher cipher, std::span<const uint8_t> key, std::span<const uint8_t, 16> iv)
    : cipher_(cipher), nonce_(iv) {
  // A longer key is cut to fit key_.
  std::copy_n(key.begin(), std::min(key.size(), key_.size()), key_.begin());
}

common::crypto::Aead& AeadAuthenticator::Get() {
  if (!aead_) {
    aead_ = cipher_ == Cipher::Aes128Gcm ? common::crypto::Aead::Aes128Gcm(std::span(key_).first(16))
                                         : common::crypto::Aead::Chacha20Poly1305(key_);
  }
  return *aead_;
}

void AeadAuthenticator::Seal(std::span<const uint8_t> in, std::span<uint8_t> out) {
  Get().Seal(nonce_.Next(), in, out);
}

void AeadAuthenticator::Seal(std::span<const std::span<const uint8_t>> pieces, std::span<uint8_t> out) {
  Get().Seal(nonce_.Next(), pieces, out);
}

// A failed open uses up a nonce too.
bool AeadAuthenticator::Open(std::span<uint8_t> in, std::span<uint8_t> out) {
  return Get().Open(nonce_.Next(), in, out);
}

}  // namespace ondrix::proxy::trellin
