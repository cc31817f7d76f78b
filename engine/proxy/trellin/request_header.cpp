/*
 * Builds the first bytes a client sends: a 16-byte authenticator in the clear, then a command
 * section encrypted in place. DrawHeader picks the random parts, and EncodeRequestHeader turns
 * them, the session keys and the request into bytes appended to the caller's vector. One timestamp
 * feeds both the authenticator and the section's IV, so both must come from the same draw.
 */
#include "engine/proxy/trellin/request_header.h"

#include "engine/common/crypto/aes_cfb.h"
#include "engine/common/crypto/fnv.h"
#include "engine/common/crypto/random.h"
#include "engine/common/dice/dice.h"
#include "engine/common/errors/errors.h"
#include "engine/common/platform/env.h"

namespace ondrix::proxy::trellin {

namespace {

constexpr common::errors::Module newError{"proxy/trellin/encoding"};

// The highest byte comes first: 0x0102 gives six zero bytes, then 01 02. The value is made
// unsigned before it is shifted.
std::array<uint8_t, 8> BigEndian64(int64_t v) {
  std::array<uint8_t, 8> b;
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(static_cast<uint64_t>(v) >> (56 - 8 * i));
  return b;
}

// Writes the port, a type byte, then the address; port 443 goes out as 01 BB. On failure the port
// bytes are already in out, and the caller must drop them.
corvane::Result<void> AppendAddressAndPort(const RequestHeader& h, std::vector<uint8_t>& out) {
  out.push_back(static_cast<uint8_t>(h.Port.Value() >> 8));
  out.push_back(static_cast<uint8_t>(h.Port.Value()));
  if (!h.Address) return corvane::Fail(newError("unknown address family"));
  const common::net::Address& a = *h.Address;
  if (a.IsIPv4()) {
    out.push_back(1);
  } else if (a.IsDomain()) {
    const std::string& d = a.Domain();
    // The length travels in one byte, so 255 is the longest name it can state.
    if (d.size() > 255) return corvane::Fail(newError("Super long domain is not supported: ", d));
    out.push_back(2);
    out.push_back(static_cast<uint8_t>(d.size()));
    out.insert(out.end(), d.begin(), d.end());
    return {};
  } else if (a.IsIPv6()) {
    out.push_back(3);
  } else {
    return corvane::Fail(newError("unknown address family"));
  }
  // Only IP addresses get here; they carry no length, since the type byte fixes it.
  auto ip = a.IP();
  out.insert(out.end(), ip.begin(), ip.end());
  return {};
}

}  // namespace

uint8_t RequestOption(SecurityType s, bool padding_switch) {
  uint8_t option = kOptionChunkStream;
  if (s == security::AES128_GCM || s == security::CHACHA20_POLY1305 || s == security::NONE) {
    option = kOptionChunkStream | kOptionChunkMasking;
  }
  // Padding is added only on top of masking, so the switch leaves a LEGACY request at 0x01.
  if ((option & kOptionChunkMasking) != 0 &&
      (padding_switch || s == security::AES128_GCM || s == security::CHACHA20_POLY1305 || s == security::AUTO)) {
    option |= kOptionGlobalPadding;
  }
  return option;
}

bool PaddingSwitch() {
  // A function-local static: the environment is read on the first call, and later changes go
  // unnoticed.
  static const bool on =
      common::platform::NewEnvFlag("ondrix.trellin.padding").GetValue("NOT_DEFINED_AT_ALL") != "NOT_DEFINED_AT_ALL";
  return on;
}

HeaderDraw DrawHeader(int64_t now) {
  HeaderDraw d;
  // With now = 1000 the result lies in 970..1029.
  d.timestamp = common::dice::RollRange(now - 30, 60);
  d.paddingLen = static_cast<uint8_t>(common::dice::Roll(16));
  common::crypto::RandomBytes(std::span(d.padding).first(d.paddingLen));
  return d;
}

common::crypto::Digest16 HeaderIV(int64_t timestamp) {
  auto t = BigEndian64(timestamp);
  common::crypto::Md5 m;
  for (int i = 0; i < 4; ++i) m.Update(t);
  return m.Sum();
}

corvane::Result<void> EncodeRequestHeader(const ClientSession& s, const RequestHeader& h, const HeaderDraw& draw,
                                          std::vector<uint8_t>& out) {
  auto* account = dynamic_cast<const MemoryAccount*>(h.User.Account.get());
  if (account == nullptr) return corvane::Fail(newError("the user has no Trellin account").AtError());
  const ID& auth = draw.authID != nullptr ? *draw.authID : account->AnyValidID();
  auto mac = common::crypto::HmacMd5(auth.uuid.bytes, BigEndian64(draw.timestamp));
  out.insert(out.end(), mac.begin(), mac.end());

  // Marks where the check value and the encryption start; the authenticator before it stays out of
  // both.
  const size_t section = out.size();
  out.push_back(h.Version);
  out.insert(out.end(), s.requestBodyIV.begin(), s.requestBodyIV.end());
  out.insert(out.end(), s.requestBodyKey.begin(), s.requestBodyKey.end());
  out.push_back(s.responseHeader);
  out.push_back(h.Option);
  // Four bits hold the length, which also keeps it within the 15-byte padding array.
  uint8_t padding = draw.paddingLen & 0x0f;
  out.push_back(static_cast<uint8_t>(padding << 4 | (static_cast<uint8_t>(h.Security) & 0x0f)));
  out.push_back(0);
  out.push_back(static_cast<uint8_t>(h.Command));
  if (h.Command != RequestCommand::Mux) {
    auto r = AppendAddressAndPort(h, out);
    if (!r) {
      // Takes back the 16-byte authenticator too, so a failed call leaves out as it was on entry.
      out.resize(section - 16);
      return corvane::Fail(newError("failed to writer address and port").Base(r.take_error()));
    }
  }
  out.insert(out.end(), draw.padding.begin(), draw.padding.begin() + padding);
  // The check value covers every byte of the section before it, the padding included.
  uint32_t check = common::crypto::Fnv1a(std::span(out).subspan(section));
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<uint8_t>(check >> (8 * i)));

  // The key is the primary ID's, whichever ID made the authenticator.
  common::crypto::AesCfbStream cfb(account->Primary().cmdKey, HeaderIV(draw.timestamp),
                                   common::crypto::AesCfbStream::Direction::Encrypt);
  cfb.Process(std::span(out).subspan(section));
  return {};
}

}  // namespace ondrix::proxy::trellin
