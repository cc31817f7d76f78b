/*
 * Runs AES-128-CFB over an OpenSSL context whose key, IV and direction are fixed at construction.
 * Each Process call moves that context forward, so data must arrive in stream order and each
 * direction needs its own object.
 */
#include "engine/common/crypto/aes_cfb.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>

#include "engine/common/crypto/failure.h"

namespace ondrix::common::crypto {

AesCfbStream::AesCfbStream(std::span<const uint8_t> key, std::span<const uint8_t> iv, Direction d)
    : ctx_(EVP_CIPHER_CTX_new()) {
  if (key.size() != 16 || iv.size() != 16) LibraryFailure("AES-128-CFB needs a 16-byte key and IV");
  if (ctx_ == nullptr ||
      EVP_CipherInit_ex(ctx_, EVP_aes_128_cfb128(), nullptr, key.data(), iv.data(), d == Direction::Encrypt) != 1) {
    LibraryFailure("AES-128-CFB init");
  }
}

AesCfbStream::~AesCfbStream() { EVP_CIPHER_CTX_free(ctx_); }

void AesCfbStream::Process(std::span<uint8_t> data) {
  while (!data.empty()) {
    // The library takes an int length, so a longer span is processed in slices of at most INT_MAX
    // / 2 bytes.
    int n = static_cast<int>(std::min<size_t>(data.size(), INT_MAX / 2));
    int out = 0;
    if (EVP_CipherUpdate(ctx_, data.data(), &out, data.data(), n) != 1) LibraryFailure("AES-128-CFB");
    data = data.subspan(static_cast<size_t>(n));
  }
}

}  // namespace ondrix::common::crypto
