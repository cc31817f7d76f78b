// Message digests over OpenSSL 3's EVP: MD5 (incremental, with a digest that can be taken and
// the computation continued) and HMAC-MD5. Never blocks; failures of the library itself (out
// of memory) end the process, since no caller could recover from them.
#pragma once

#include <array>
#include <cstdint>
#include <span>

struct evp_md_ctx_st;

namespace ondrix::common::crypto {

using Digest16 = std::array<uint8_t, 16>;

class Md5 {
 public:
  Md5();
  ~Md5();
  Md5(const Md5&) = delete;
  Md5& operator=(const Md5&) = delete;

  void Update(std::span<const uint8_t> data);
  // The digest of everything fed so far; the computation itself goes on unchanged.
  Digest16 Sum() const;

 private:
  evp_md_ctx_st* ctx_;
};

Digest16 Md5Sum(std::span<const uint8_t> data);
Digest16 HmacMd5(std::span<const uint8_t> key, std::span<const uint8_t> message);

}  // namespace ondrix::common::crypto
