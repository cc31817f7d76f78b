/*
 * Fills the caller's buffer from OpenSSL's generator; a failure ends the process, so nobody
 * continues with unfilled bytes.
 */
#include "engine/common/crypto/random.h"

#include <openssl/rand.h>

#include "engine/common/crypto/failure.h"

namespace ondrix::common::crypto {

void RandomBytes(std::span<uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) LibraryFailure("random bytes");
}

}  // namespace ondrix::common::crypto
