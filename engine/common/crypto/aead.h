// Authenticated encryption with associated data over OpenSSL 3's EVP: AES-128-GCM
// (SP 800-38D) and ChaCha20-Poly1305 (RFC 8439), both with 12-byte nonces and 16-byte tags
// appended to the ciphertext. One object keeps its key schedule for many chunks. Never blocks.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

struct evp_cipher_ctx_st;
struct evp_cipher_st;

namespace ondrix::common::crypto {

class Aead {
 public:
  static constexpr size_t kNonceSize = 12;
  static constexpr size_t kOverhead = 16;

  // key: 16 bytes.
  static std::unique_ptr<Aead> Aes128Gcm(std::span<const uint8_t> key);
  // key: 32 bytes.
  static std::unique_ptr<Aead> Chacha20Poly1305(std::span<const uint8_t> key);

  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;

  // out: plaintext.size() + kOverhead bytes; out may start where plaintext starts.
  void Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> plaintext, std::span<uint8_t> out);
  // The plaintext in pieces, sealed as one message: each piece is encrypted straight from where
  // it lies to its place in `out` (the sum of the pieces + kOverhead bytes), so a message spread
  // over several buffers needs no copy to join it first.
  void Seal(std::span<const uint8_t> nonce, std::span<const std::span<const uint8_t>> pieces, std::span<uint8_t> out);
  // out: ciphertext.size() - kOverhead bytes, may start where ciphertext starts. False when the
  // tag does not match (out then holds garbage) or the input is shorter than a tag.
  bool Open(std::span<const uint8_t> nonce, std::span<const uint8_t> ciphertext, std::span<uint8_t> out);

 private:
  Aead(const evp_cipher_st* cipher, std::span<const uint8_t> key);
  evp_cipher_ctx_st* ctx_;
};

}  // namespace ondrix::common::crypto
