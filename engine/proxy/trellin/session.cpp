/*
 * Splits 33 random bytes into a flow's request key, request IV and response byte, and derives the
 * response pair from the request pair.
 */
#include "engine/proxy/trellin/session.h"

#include <algorithm>

#include "engine/common/crypto/digest.h"
#include "engine/common/crypto/random.h"

namespace ondrix::proxy::trellin {

ClientSession ClientSessionFrom(std::span<const uint8_t, 33> random) {
  ClientSession s;
  std::copy_n(random.begin(), 16, s.requestBodyKey.begin());
  std::copy_n(random.begin() + 16, 16, s.requestBodyIV.begin());
  s.responseHeader = random[32];
  // Nothing extra need be sent: whoever holds the request key and IV can compute these.
  s.responseBodyKey = common::crypto::Md5Sum(s.requestBodyKey);
  s.responseBodyIV = common::crypto::Md5Sum(s.requestBodyIV);
  return s;
}

ClientSession NewClientSession() {
  std::array<uint8_t, 33> r;
  common::crypto::RandomBytes(r);
  return ClientSessionFrom(r);
}

}  // namespace ondrix::proxy::trellin
