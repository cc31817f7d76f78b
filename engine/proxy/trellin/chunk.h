// The chunk machinery shared by the Trellin body encodings: size codecs (plain, or masked by a
// SHAKE128 stream that also draws padding lengths), chunk nonces, and the authenticators that
// seal and open one chunk. Pure; never blocks.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "engine/common/crypto/aead.h"
#include "engine/common/crypto/shake.h"

namespace ondrix::proxy::trellin {

// memmove that accepts an empty range with a null pointer (an empty payload has no data()).
inline void MoveBytes(uint8_t* to, const uint8_t* from, size_t n) {
  if (n > 0) __builtin_memmove(to, from, n);
}

class SizeParser {
 public:
  virtual ~SizeParser() = default;
  static constexpr size_t kSizeBytes = 2;
  virtual void Encode(uint16_t size, std::span<uint8_t, 2> out) = 0;
  virtual uint16_t Decode(std::span<const uint8_t, 2> in) = 0;
};

class PlainChunkSizeParser final : public SizeParser {
 public:
  void Encode(uint16_t size, std::span<uint8_t, 2> out) override;
  uint16_t Decode(std::span<const uint8_t, 2> in) override;
};

// Every use (a size or a padding length) draws the next two bytes of the stream as a mask. The
// stream (over 200 bytes of sponge) is made with the first draw, so a flow that has not sent or
// received a chunk yet holds only its seed.
class ShakeSizeParser final : public SizeParser {
 public:
  static constexpr size_t kMaxPaddingLen = 64;
  explicit ShakeSizeParser(std::span<const uint8_t, 16> iv);
  void Encode(uint16_t size, std::span<uint8_t, 2> out) override;
  uint16_t Decode(std::span<const uint8_t, 2> in) override;
  // 0..63.
  uint16_t NextPaddingLen() { return Mask() & 0x3f; }

 private:
  uint16_t Mask();

  std::array<uint8_t, 16> seed_;
  std::unique_ptr<common::crypto::Shake128Stream> shake_;
};

// The nonce of each chunk of one side: the side's IV with a big-endian counter in its first two
// bytes. The counter wraps after 65,536 chunks back to 0, as servers expect; nonces then repeat
// under the same key, which is how the protocol is, not something a client may change.
class ChunkNonceGenerator {
 public:
  explicit ChunkNonceGenerator(std::span<const uint8_t, 16> iv);
  std::span<const uint8_t, 12> Next();

 private:
  std::array<uint8_t, 16> nonce_;
  uint16_t count_ = 0;
};

// 32 bytes: MD5(key) then MD5(MD5(key)).
std::array<uint8_t, 32> GenerateChacha20Poly1305Key(std::span<const uint8_t> key);

// Seals and opens one chunk's payload. Overhead bytes are added by Seal and removed by Open.
class Authenticator {
 public:
  virtual ~Authenticator() = default;
  virtual size_t Overhead() const = 0;
  // How much of the overhead comes before the payload (the rest follows it).
  virtual size_t Prefix() const { return 0; }
  // out: in.size() + Overhead() bytes; `in` may lie inside `out` at Prefix().
  virtual void Seal(std::span<const uint8_t> in, std::span<uint8_t> out) = 0;
  // The payload in pieces, sealed as Seal seals them joined; a piece may lie inside `out` only
  // at its own place. This one joins them at Prefix() and seals them there.
  virtual void Seal(std::span<const std::span<const uint8_t>> pieces, std::span<uint8_t> out);
  // in: at least Overhead() bytes; out: in.size() - Overhead() bytes, may alias in. False
  // when the chunk does not authenticate.
  virtual bool Open(std::span<uint8_t> in, std::span<uint8_t> out) = 0;
};

// The 4-byte FNV-1a of the payload in front of it (LEGACY).
class FnvAuthenticator final : public Authenticator {
 public:
  using Authenticator::Seal;
  size_t Overhead() const override { return 4; }
  size_t Prefix() const override { return 4; }
  void Seal(std::span<const uint8_t> in, std::span<uint8_t> out) override;
  bool Open(std::span<uint8_t> in, std::span<uint8_t> out) override;
};

class NoOpAuthenticator final : public Authenticator {
 public:
  using Authenticator::Seal;
  size_t Overhead() const override { return 0; }
  void Seal(std::span<const uint8_t> in, std::span<uint8_t> out) override;
  bool Open(std::span<uint8_t> in, std::span<uint8_t> out) override;
};

// The cipher context (over a kilobyte in OpenSSL) is made with the first chunk, so a flow that
// has not sent or received any data yet holds only its key.
class AeadAuthenticator final : public Authenticator {
 public:
  enum class Cipher { Aes128Gcm, Chacha20Poly1305 };
  // key: 16 bytes for AES-128-GCM, 32 for ChaCha20-Poly1305.
  AeadAuthenticator(Cipher cipher, std::span<const uint8_t> key, std::span<const uint8_t, 16> iv);
  size_t Overhead() const override { return common::crypto::Aead::kOverhead; }
  void Seal(std::span<const uint8_t> in, std::span<uint8_t> out) override;
  // Each piece is encrypted from where it lies: no copy joins them first.
  void Seal(std::span<const std::span<const uint8_t>> pieces, std::span<uint8_t> out) override;
  bool Open(std::span<uint8_t> in, std::span<uint8_t> out) override;

 private:
  common::crypto::Aead& Get();

  Cipher cipher_;
  std::array<uint8_t, 32> key_{};
  std::unique_ptr<common::crypto::Aead> aead_;
  ChunkNonceGenerator nonce_;
};

}  // namespace ondrix::proxy::trellin
