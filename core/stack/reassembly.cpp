#include "core/stack/reassembly.h"

#include <algorithm>
#include <cstring>

namespace corvane::stack {

Reassembler::~Reassembler() { clear(); }

void Reassembler::clear() {
  while (!list_.empty()) drop(list_.begin());
}

void Reassembler::drop(std::list<Datagram>::iterator it) {
  for (auto& f : it->frags) pbuf_free(f.data);
  bytes_ -= it->bytes;
  list_.erase(it);
}

bool Reassembler::complete(const Datagram& d) const {
  if (!d.have_last || !d.have_first) return false;
  std::uint32_t next = 0;
  for (const auto& f : d.frags) {
    if (f.offset != next) return false;
    next += f.len;
  }
  return next == d.total;
}

Reassembler::Assembled Reassembler::add(const reass_key& key, std::span<const std::byte> unfrag, std::uint16_t offset,
                                        bool more, pbuf* data) {
  if (data == nullptr) return {};
  std::uint32_t len = data->tot_len;
  std::uint32_t end = std::uint32_t{offset} + len;
  // Every fragment but the last carries a multiple of 8 bytes; an empty non-final fragment
  // adds nothing and an assembled datagram must fit the 16-bit length fields.
  if ((more && (len % 8 != 0 || len == 0)) || unfrag.size() < detached_ || end + unfrag.size() - detached_ > 0xFFFF) {
    pbuf_free(data);
    return {};
  }
  auto it = std::find_if(list_.begin(), list_.end(), [&](const Datagram& d) { return d.key == key; });
  if (it == list_.end()) {
    list_.push_back(Datagram{});
    it = std::prev(list_.end());
    it->key = key;
    it->age = max_age_;
  }
  Datagram& d = *it;
  // A fragment inconsistent with the known end of the datagram poisons the whole datagram.
  if ((d.have_last && (end > d.total || (!more && end != d.total))) || (!more && end < d.frags_end())) {
    drop(it);
    pbuf_free(data);
    return {};
  }
  auto pos = std::lower_bound(d.frags.begin(), d.frags.end(), offset,
                              [](const Frag& f, std::uint16_t off) { return f.offset < off; });
  if (pos != d.frags.end() && pos->offset == offset && pos->len == len) {
    pbuf_free(data);  // exact duplicate (a retransmitted or duplicated fragment)
    return {};
  }
  bool overlaps = (pos != d.frags.end() && pos->offset < end) ||
                  (pos != d.frags.begin() && std::uint32_t{std::prev(pos)->offset} + std::prev(pos)->len > offset);
  if (overlaps) {
    drop(it);
    pbuf_free(data);
    return {};
  }
  // Keep memory bounded by what the fragments really occupy (a tiny fragment still holds a
  // whole buffer): make room by dropping the oldest other datagrams.
  std::size_t cost = 0;
  for (const pbuf* q = data; q != nullptr; q = q->next) cost += q->capacity + sizeof(pbuf);
  while (bytes_ + cost > max_bytes_) {
    auto victim = list_.begin();
    if (victim == it) victim = std::next(victim);
    if (victim == list_.end()) {
      drop(it);
      pbuf_free(data);
      return {};
    }
    drop(victim);
  }
  d.frags.insert(pos, Frag{offset, static_cast<std::uint16_t>(len), data});
  d.bytes += cost;
  bytes_ += cost;
  if (offset == 0) {
    d.have_first = true;
    d.unfrag.assign(unfrag.begin(), unfrag.end());
  }
  if (!more) {
    d.have_last = true;
    d.total = end;
  }
  if (!complete(d)) return {};
  return assemble(it);
}

Reassembler::Assembled Reassembler::assemble(std::list<Datagram>::iterator it) {
  Datagram& d = *it;
  const auto hl = static_cast<std::uint16_t>(d.unfrag.size() - detached_);
  const auto len = static_cast<std::uint16_t>(hl + d.total);
  // Head-room for the detached bytes where they fit, so that an upper layer can still put the
  // whole packet back together to quote it in an ICMP error.
  const bool room = detached_ > 0 && detached_ + len <= 0xFFFF;
  pbuf* p = pbuf_alloc(static_cast<pbuf_layer>(room ? detached_ : 0), len, PBUF_RAM);
  Assembled a;
  if (p != nullptr) {
    auto* out = static_cast<std::uint8_t*>(p->payload);
    std::memcpy(out, d.unfrag.data() + detached_, hl);
    for (const auto& f : d.frags) pbuf_copy_partial(f.data, out + hl + f.offset, f.len, 0);
    if (room) std::memcpy(out - detached_, d.unfrag.data(), detached_);
    a = {p, hl, std::vector<std::byte>(d.unfrag.begin(), d.unfrag.begin() + static_cast<std::ptrdiff_t>(detached_))};
  }
  drop(it);
  return a;
}

void Reassembler::tick(const expire_fn& on_expire) {
  for (auto it = list_.begin(); it != list_.end();) {
    auto cur = it++;
    if (--cur->age > 0) continue;
    if (cur->have_first && on_expire) {
      const Frag& f = cur->frags.front();
      pbuf* first = pbuf_alloc(PBUF_RAW, static_cast<std::uint16_t>(cur->unfrag.size() + f.len), PBUF_RAM);
      if (first != nullptr) {
        std::memcpy(first->payload, cur->unfrag.data(), cur->unfrag.size());
        pbuf_copy_partial(f.data, static_cast<std::uint8_t*>(first->payload) + cur->unfrag.size(), f.len, 0);
        on_expire(cur->key, first);
        pbuf_free(first);
      }
    }
    drop(cur);
  }
}

}  // namespace corvane::stack
