// reassembly: the family-independent half of IP fragment reassembly (RFC 791, RFC 815's idea
// of filling holes, RFC 8200 4.5 and RFC 5722).
//
// Owns the fragments of datagrams in reassembly. Memory is bounded: at most `max_bytes` of
// buffer memory (fragment buffers as allocated, not just their data) are held in total; when a new fragment would
// exceed it, the oldest datagrams are dropped first. Each datagram lives `max_age` ticks of the 1-second reassembly
// timer. An overlapping fragment discards its whole datagram (RFC 5722; for IPv4 too, since an overlap is never
// produced by an honest sender); an exact duplicate is ignored.
//
// The IP versions supply the key, the unfragmentable part (the IPv4 header / the IPv6 header
// with the extension headers before the fragment header), and fix up the header of the
// assembled packet; they also turn an expiry into an ICMP time-exceeded message.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <span>
#include <vector>

#include "core/stack/ip_addr.h"
#include "core/stack/pbuf.h"

namespace corvane::stack {

struct reass_key {
  ip_addr src;
  ip_addr dst;
  std::uint32_t id = 0;
  std::uint8_t proto = 0;  // IPv4 only; 0 for IPv6
  bool operator==(const reass_key&) const = default;
};

class Reassembler {
 public:
  struct Assembled {
    // The unfragmentable part after its first `detached` bytes, then the data, in one buffer;
    // the caller owns it.
    pbuf* packet = nullptr;
    std::uint16_t header_len = 0;   // length of the unfragmentable part held in `packet`
    std::vector<std::byte> prefix;  // the detached bytes
  };
  // Called for a datagram that expired while its first fragment was present: `first` is that
  // fragment's unfragmentable part followed by its data, not taken.
  using expire_fn = std::function<void(const reass_key&, const pbuf* first)>;

  // `detached`: leading bytes of the unfragmentable part that the length limit does not count
  // and the assembled buffer does not hold (the IPv6 fixed header: its payload length alone
  // is limited to 65535, so header and payload together may not fit one buffer).
  Reassembler(std::size_t max_bytes, std::uint8_t max_age, std::size_t detached = 0)
      : max_bytes_(max_bytes), max_age_(max_age), detached_(detached) {}
  ~Reassembler();
  Reassembler(const Reassembler&) = delete;
  Reassembler& operator=(const Reassembler&) = delete;

  // Adds one fragment. `data` holds the fragment's data (taken in every case). `unfrag` is the
  // unfragmentable part of this fragment; it is kept only from the fragment at offset 0.
  // Returns the whole datagram once every byte is present.
  Assembled add(const reass_key& key, std::span<const std::byte> unfrag, std::uint16_t offset, bool more, pbuf* data);
  // One reassembly-timer tick: ages every datagram and drops the expired ones.
  void tick(const expire_fn& on_expire);
  void clear();
  std::size_t datagrams() const { return list_.size(); }
  std::size_t bytes() const { return bytes_; }

 private:
  struct Frag {
    std::uint16_t offset;
    std::uint16_t len;
    pbuf* data;
  };
  struct Datagram {
    reass_key key;
    std::vector<std::byte> unfrag;  // from the first fragment, empty until it arrives
    bool have_first = false;
    bool have_last = false;
    std::uint32_t total = 0;  // data length, known once the last fragment arrived
    std::uint8_t age = 0;
    std::size_t bytes = 0;
    std::vector<Frag> frags;  // sorted by offset, never overlapping
    std::uint32_t frags_end() const {
      return frags.empty() ? 0 : std::uint32_t{frags.back().offset} + frags.back().len;
    }
  };

  void drop(std::list<Datagram>::iterator it);
  bool complete(const Datagram& d) const;
  Assembled assemble(std::list<Datagram>::iterator it);

  std::size_t max_bytes_;
  std::uint8_t max_age_;
  std::size_t detached_;
  std::size_t bytes_ = 0;
  std::list<Datagram> list_;  // oldest first
};

}  // namespace corvane::stack
