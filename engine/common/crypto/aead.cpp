/*
 * Seals and opens messages through one OpenSSL cipher context that holds the expanded key for the
 * object's whole life. The factories check the key length, and the constructor sets cipher, nonce
 * length and key. Seal and Open then set only the nonce and the direction, so either may follow
 * the other. Both change that shared context, so two threads must not use one object at the same
 * time. Wrong buffer sizes and library errors end in LibraryFailure, while Open answers false for
 * a short input or a wrong tag.
 */
#include "engine/common/crypto/aead.h"

#include <openssl/evp.h>

#include <algorithm>

#include "engine/common/crypto/failure.h"

namespace ondrix::common::crypto {

Aead::Aead(const evp_cipher_st* cipher, std::span<const uint8_t> key) : ctx_(EVP_CIPHER_CTX_new()) {
  // The cipher must be chosen before its nonce length can be set, and the key follows once both
  // are in place.
  if (ctx_ == nullptr || EVP_CipherInit_ex(ctx_, cipher, nullptr, nullptr, nullptr, 1) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx_, nullptr, nullptr, key.data(), nullptr, 1) != 1) {
    LibraryFailure("AEAD init");
  }
}

std::unique_ptr<Aead> Aead::Aes128Gcm(std::span<const uint8_t> key) {
  if (key.size() != 16) LibraryFailure("AES-128-GCM needs a 16-byte key");
  return std::unique_ptr<Aead>(new Aead(EVP_aes_128_gcm(), key));
}

std::unique_ptr<Aead> Aead::Chacha20Poly1305(std::span<const uint8_t> key) {
  if (key.size() != 32) LibraryFailure("ChaCha20-Poly1305 needs a 32-byte key");
  return std::unique_ptr<Aead>(new Aead(EVP_chacha20_poly1305(), key));
}

Aead::~Aead() { EVP_CIPHER_CTX_free(ctx_); }

void Aead::Seal(std::span<const uint8_t> nonce, std::span<const uint8_t> plaintext, std::span<uint8_t> out) {
  const std::span<const uint8_t> pieces[] = {plaintext};
  Seal(nonce, pieces, out);
}

void Aead::Seal(std::span<const uint8_t> nonce, std::span<const std::span<const uint8_t>> pieces,
                std::span<uint8_t> out) {
  size_t total = 0;
  for (auto p : pieces) total += p.size();
  // Pieces of 5 and 7 bytes, for example, need an output of exactly 12 + 16 = 28 bytes.
  if (nonce.size() != kNonceSize || out.size() != total + kOverhead) LibraryFailure("AEAD seal sizes");
  // The key schedule stays in the context: only the nonce is set per message.
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data(), 1) != 1) LibraryFailure("AEAD seal");
  size_t at = 0;
  for (auto p : pieces) {
    int n = 0;
    // An empty piece adds nothing and may have a null data pointer, so it is kept away from the
    // library.
    if (p.empty()) continue;
    if (EVP_CipherUpdate(ctx_, out.data() + at, &n, p.data(), static_cast<int>(p.size())) != 1) {
      LibraryFailure("AEAD seal");
    }
    at += static_cast<size_t>(n);
  }
  int n = 0;
  // The ciphertext is as long as the plaintext, so the tag belongs at offset total. It can be read
  // only after the final call has completed it.
  if (at != total || EVP_CipherFinal_ex(ctx_, out.data() + at, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_GET_TAG, static_cast<int>(kOverhead), out.data() + total) != 1) {
    LibraryFailure("AEAD seal");
  }
}

bool Aead::Open(std::span<const uint8_t> nonce, std::span<const uint8_t> ciphertext, std::span<uint8_t> out) {
  if (ciphertext.size() < kOverhead) return false;
  size_t body = ciphertext.size() - kOverhead;
  if (nonce.size() != kNonceSize || out.size() != body) LibraryFailure("AEAD open sizes");
  // The tag is copied out first: decrypting in place overwrites nothing past the body, but the
  // library wants the tag set before the final check.
  uint8_t tag[kOverhead];
  std::copy_n(ciphertext.data() + body, kOverhead, tag);
  int n = 0;
  if (EVP_CipherInit_ex(ctx_, nullptr, nullptr, nullptr, nonce.data(), 0) != 1 ||
      EVP_CipherUpdate(ctx_, out.data(), &n, ciphertext.data(), static_cast<int>(body)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx_, EVP_CTRL_AEAD_SET_TAG, static_cast<int>(kOverhead), tag) != 1) {
    LibraryFailure("AEAD open");
  }
  // The tag is compared here, after the update has already written the decrypted body to out.
  return EVP_CipherFinal_ex(ctx_, out.data() + n, &n) == 1;
}

}  // namespace ondrix::common::crypto
