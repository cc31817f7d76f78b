// Cryptographic random bytes (OpenSSL's generator), for keys, IVs and anything a peer must not
// predict.
#pragma once

#include <cstdint>
#include <span>

namespace ondrix::common::crypto {

void RandomBytes(std::span<uint8_t> out);

}  // namespace ondrix::common::crypto
