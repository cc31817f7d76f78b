/*
 * Computes MD5 and HMAC-MD5 through OpenSSL, in one call or step by step. An Md5 object owns one
 * digest context, which Update feeds in call order and Sum reads through a copy. Library errors go
 * to LibraryFailure, which does not return, so callers have no error result to check.
 */
#include "engine/common/crypto/digest.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "engine/common/crypto/failure.h"

namespace ondrix::common::crypto {

Md5::Md5() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr || EVP_DigestInit_ex(ctx_, EVP_md5(), nullptr) != 1) LibraryFailure("MD5 init");
}

Md5::~Md5() { EVP_MD_CTX_free(ctx_); }

void Md5::Update(std::span<const uint8_t> data) {
  if (EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) LibraryFailure("MD5 update");
}

Digest16 Md5::Sum() const {
  // Finalizing a context ends it for further updates, so that is done to a copy and Update may
  // still follow Sum.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  Digest16 out{};
  unsigned int n = 0;
  if (copy == nullptr || EVP_MD_CTX_copy_ex(copy, ctx_) != 1 || EVP_DigestFinal_ex(copy, out.data(), &n) != 1) {
    LibraryFailure("MD5 final");
  }
  EVP_MD_CTX_free(copy);
  return out;
}

Digest16 Md5Sum(std::span<const uint8_t> data) {
  Digest16 out{};
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_md5(), nullptr) != 1) LibraryFailure("MD5");
  return out;
}

Digest16 HmacMd5(std::span<const uint8_t> key, std::span<const uint8_t> message) {
  Digest16 out{};
  unsigned int n = 0;
  if (HMAC(EVP_md5(), key.data(), static_cast<int>(key.size()), message.data(), message.size(), out.data(), &n) ==
      nullptr) {
    LibraryFailure("HMAC-MD5");
  }
  return out;
}

}  // namespace ondrix::common::crypto
