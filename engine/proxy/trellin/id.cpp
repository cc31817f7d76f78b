/*
 * Hashes UUIDs into command keys and chains of alternative IDs. Each alternative ID is seeded only
 * by its predecessor, so a longer list begins with the same entries as a shorter one.
 */
#include "engine/proxy/trellin/id.h"

namespace ondrix::proxy::trellin {

namespace {

std::span<const uint8_t> Ascii(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace

ID NewID(const common::uuid::UUID& uuid) {
  common::crypto::Md5 m;
  m.Update(uuid.bytes);
  m.Update(Ascii(kCommandKeySalt));
  return ID{uuid, m.Sum()};
}

std::vector<ID> NewAlterIDs(const ID& primary, uint16_t n) {
  std::vector<ID> out;
  out.reserve(n);
  common::uuid::UUID prev = primary.uuid;
  for (uint16_t i = 0; i < n; ++i) {
    common::crypto::Md5 m;
    m.Update(prev.bytes);
    m.Update(Ascii(kAlterIDSalt));
    common::uuid::UUID next{m.Sum()};
    // The same computation goes on (it is not restarted) until the digest differs.
    while (next == prev) {
      m.Update(Ascii(kAlterIDRetrySalt));
      next.bytes = m.Sum();
    }
    // NewID gives the alternative ID a command key of its own, hashed from its own bytes.
    out.push_back(NewID(next));
    prev = next;
  }
  return out;
}

}  // namespace ondrix::proxy::trellin
