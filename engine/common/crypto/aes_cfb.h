// AES-128 in CFB mode with 128-bit feedback (SP 800-38A) as a stream: successive calls continue
// one key stream, so a body may be decrypted in any pieces. Never blocks.
#pragma once

#include <cstdint>
#include <span>

struct evp_cipher_ctx_st;

namespace ondrix::common::crypto {

class AesCfbStream {
 public:
  enum class Direction { Encrypt, Decrypt };
  // key and iv: 16 bytes each.
  AesCfbStream(std::span<const uint8_t> key, std::span<const uint8_t> iv, Direction d);
  ~AesCfbStream();
  AesCfbStream(const AesCfbStream&) = delete;
  AesCfbStream& operator=(const AesCfbStream&) = delete;

  // Encrypts or decrypts in place.
  void Process(std::span<uint8_t> data);

 private:
  evp_cipher_ctx_st* ctx_;
};

}  // namespace ondrix::common::crypto
