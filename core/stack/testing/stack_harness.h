// Test harness for the stack (header-only so it stays out of the library): a clean stack per
// test at a fixed fake time, the interface's output captured packet by packet, packet builders
// that compute their own checksums (independently of the stack's code), and a leak check.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/stack/instance.h"
#include "core/stack/ip.h"
#include "core/stack/netif.h"
#include "core/stack/pbuf.h"
#include "core/stack/timeouts.h"

namespace corvane::stack::testing {

using Bytes = std::vector<std::uint8_t>;

inline std::uint32_t fake_now = 0;
inline std::uint32_t fake_clock() { return fake_now; }

// Independent RFC 1071 sum (deliberately not wire::Checksum).
inline std::uint16_t ref_checksum(const Bytes& b, std::uint32_t seed = 0) {
  std::uint32_t s = seed;
  for (std::size_t i = 0; i < b.size(); i += 2) {
    s += (std::uint32_t{b[i]} << 8) | (i + 1 < b.size() ? b[i + 1] : 0);
  }
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<std::uint16_t>(~s);
}

inline std::uint32_t pseudo_sum(const Bytes& src, const Bytes& dst, std::uint8_t proto, std::size_t len) {
  std::uint32_t s = 0;
  for (const Bytes* a : {&src, &dst}) {
    for (std::size_t i = 0; i < a->size(); i += 2) s += (std::uint32_t{(*a)[i]} << 8) | (*a)[i + 1];
  }
  s += proto;
  s += static_cast<std::uint32_t>(len >> 16) + static_cast<std::uint32_t>(len & 0xFFFF);
  return s;
}

inline Bytes v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d) { return {a, b, c, d}; }
inline Bytes v6(const char* text) {
  ip_addr a;
  EXPECT_EQ(ipaddr_aton(text, &a), 1) << text;
  return Bytes(a.addr.begin(), a.addr.end());
}

inline void put16(Bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
inline std::uint16_t get16(const Bytes& b, std::size_t at) {
  return static_cast<std::uint16_t>((b.at(at) << 8) | b.at(at + 1));
}

struct Ip4Opts {
  std::uint16_t id = 0x1234;
  std::uint16_t frag_offset = 0;  // bytes
  bool more = false;
  std::uint8_t ttl = 64;
};

inline Bytes ipv4(const Bytes& src, const Bytes& dst, std::uint8_t proto, const Bytes& payload, Ip4Opts o = {}) {
  Bytes p(20);
  p[0] = 0x45;
  put16(p, 2, static_cast<std::uint16_t>(20 + payload.size()));
  put16(p, 4, o.id);
  put16(p, 6, static_cast<std::uint16_t>((o.more ? 0x2000 : 0) | (o.frag_offset / 8)));
  p[8] = o.ttl;
  p[9] = proto;
  std::memcpy(&p[12], src.data(), 4);
  std::memcpy(&p[16], dst.data(), 4);
  put16(p, 10, ref_checksum(p));
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

// `ext` is inserted between the fixed header and the payload; nh is the first next header.
inline Bytes ipv6(const Bytes& src, const Bytes& dst, std::uint8_t nh, const Bytes& payload, std::uint8_t hop = 64) {
  Bytes p(40);
  p[0] = 0x60;
  put16(p, 4, static_cast<std::uint16_t>(payload.size()));
  p[6] = nh;
  p[7] = hop;
  std::memcpy(&p[8], src.data(), 16);
  std::memcpy(&p[24], dst.data(), 16);
  p.insert(p.end(), payload.begin(), payload.end());
  return p;
}

inline Bytes udp(const Bytes& src, const Bytes& dst, std::uint16_t sport, std::uint16_t dport, const Bytes& data) {
  Bytes u(8);
  put16(u, 0, sport);
  put16(u, 2, dport);
  put16(u, 4, static_cast<std::uint16_t>(8 + data.size()));
  u.insert(u.end(), data.begin(), data.end());
  std::uint16_t sum = ref_checksum(u, pseudo_sum(src, dst, 17, u.size()));
  put16(u, 6, sum == 0 ? 0xFFFF : sum);
  return u;
}

inline Bytes icmp4_echo(std::uint16_t id, std::uint16_t seq, const Bytes& data, std::uint8_t type = 8) {
  Bytes m{type, 0, 0, 0, 0, 0, 0, 0};
  put16(m, 4, id);
  put16(m, 6, seq);
  m.insert(m.end(), data.begin(), data.end());
  put16(m, 2, ref_checksum(m));
  return m;
}

inline Bytes icmp6(const Bytes& src, const Bytes& dst, std::uint8_t type, std::uint8_t code, const Bytes& body) {
  Bytes m{type, code, 0, 0};
  m.insert(m.end(), body.begin(), body.end());
  put16(m, 2, ref_checksum(m, pseudo_sum(src, dst, 58, m.size())));
  return m;
}

inline Bytes pattern(std::size_t n, std::uint8_t seed = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7 + (i >> 8));
  return b;
}

// Interface output that appends each packet to the std::vector<Bytes> at the interface's state.
inline err_t capture(netif* n, pbuf* p, const ip_addr*) {
  Bytes b(p->tot_len);
  pbuf_copy_partial(p, b.data(), p->tot_len, 0);
  static_cast<std::vector<Bytes>*>(n->state)->push_back(std::move(b));
  return ERR_OK;
}

// Points the interface's output of both families at `into`.
inline void capture_output(netif* n, std::vector<Bytes>* into) {
  n->state = into;
  n->output = capture;
  n->output_ip6 = capture;
}

// Feeds a packet the way the bridge does: a pool-kind chain holding a copy.
inline void feed_to(netif* n, const Bytes& pkt) {
  pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<std::uint16_t>(pkt.size()), PBUF_POOL);
  ASSERT_NE(p, nullptr);
  ASSERT_EQ(pbuf_take(p, pkt.data(), static_cast<std::uint16_t>(pkt.size())), ERR_OK);
  ASSERT_EQ(n->input(p, n), ERR_OK);
}

// A clean stack instance at fake time 0 whose output is captured.
class StackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_now = 0;
    sys_set_now(fake_clock);
    baseline = pbuf_live_count();
    stack_ = std::make_unique<Stack>();
    reset_stack();
  }
  void TearDown() override {
    stack_.reset();  // frees reassembly queues and blocks
    EXPECT_EQ(pbuf_live_count(), baseline) << "packet buffers leaked";
    sys_set_now(nullptr);
  }

  void feed(const Bytes& pkt) { feed_to(net(), pkt); }
  void advance(std::uint32_t ms) {
    for (std::uint32_t t = 0; t < ms; t += 250) {
      fake_now += 250;
      sys_check_timeouts(stack());
    }
  }
  // Back to the initial state (lwip_init), output still captured.
  void reset_stack() {
    lwip_init(stack());
    capture_output(net(), &out);
  }

  Stack& stack() { return *stack_; }
  netif* net() { return stack_->interface(); }
  TcpLayer& layer() { return stack_->tcp(); }

  std::unique_ptr<Stack> stack_;
  std::vector<Bytes> out;
  std::size_t baseline = 0;
};

}  // namespace corvane::stack::testing
