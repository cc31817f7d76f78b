// Initial sequence numbers in the unpredictable form of RFC 6528:
//   ISN = M + F(localip, localport, remoteip, remoteport, secretkey)
// with M a clock that ticks every 4 microseconds and F a keyed hash (SipHash-2-4 here).
//
// Pure: the key and the time come in as arguments; drawing the key from the system's random
// source is the caller's job, once per process.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace corvane::stack::tcp {

using IsnKey = std::array<uint64_t, 2>;

// SipHash-2-4 of `data` under `key`.
uint64_t siphash24(const IsnKey& key, std::span<const std::byte> data);

// `tuple` is the connection's identity as bytes (addresses and ports, in a fixed order chosen by
// the caller); `now_us` a microsecond clock.
uint32_t isn_generate(const IsnKey& key, std::span<const std::byte> tuple, uint64_t now_us);

}  // namespace corvane::stack::tcp
