// Packets per second through the userspace stack, and heap allocations per packet:
//   - ICMP echo (IPv4, IPv6): input as the bridge feeds it (a copied pool chain) -> echo reply
//     -> interface output;
//   - UDP echo (IPv4): zero-copy reference input -> UDP receive callback -> udp_sendto of a
//     fresh reply buffer, as the UDP bridge writes back -> output;
//   - the direct path: copying the packet in and out with no stack at all, the floor that every
//     path above pays too; report the others as a ratio against it.
// Allocations are counted by replacing the global operator new in this binary.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "core/stack/instance.h"
#include "core/stack/netif.h"
#include "core/stack/timeouts.h"
#include "core/stack/tcp/tcp.h"
#include "core/stack/udp.h"
#include "core/stack/wire/checksum.h"

namespace {
std::atomic<std::uint64_t> allocations{0};
}

// Replacing the global allocation functions is what this binary is for; GCC cannot see that
// the malloc'd memory of operator new is what operator delete frees.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return std::malloc(n == 0 ? 1 : n);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

using namespace corvane::stack;

namespace {

// The one stack instance this program drives.
Stack& stk() {
  static auto* s = new Stack;
  return *s;
}

std::uint64_t sent = 0;
std::uint8_t sink[65536];

err_t out(netif*, pbuf* p, const ip_addr*) {
  // The bridge hands a single buffer to the TUN writer without a copy; touch it like a write.
  pbuf_copy_partial(p, sink, p->tot_len, 0);
  ++sent;
  return ERR_OK;
}

void udp_echo(void*, udp_pcb* pcb, pbuf* p, const ip_addr* addr, std::uint16_t port, const ip_addr* dst,
              std::uint16_t dport) {
  pbuf* reply = pbuf_alloc(PBUF_TRANSPORT, p->tot_len, PBUF_RAM);
  pbuf_copy_partial(p, reply->payload, p->tot_len, 0);
  pbuf_free(p);
  udp_sendto(pcb, reply, addr, port, dst, dport);
  pbuf_free(reply);
}

void fresh_stack() {
  lwip_init(stk());
  stk().interface()->output = out;
  stk().interface()->output_ip6 = out;
  sent = 0;
}

void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}

std::uint16_t sum(const std::uint8_t* p, std::size_t n) {
  return wire::internet_checksum({reinterpret_cast<const std::byte*>(p), n});
}

std::vector<std::uint8_t> ipv4_packet(std::uint8_t proto, const std::vector<std::uint8_t>& payload) {
  std::vector<std::uint8_t> p(20);
  p[0] = 0x45;
  put16(p, 2, static_cast<std::uint16_t>(20 + payload.size()));
  p[8] = 64;
  p[9] = proto;
  const std::uint8_t src[4] = {10, 0, 0, 2}, dst[4] = {198, 18, 0, 1};
  std::memcpy(&p[12], src, 4);
  std::memcpy(&p[16], dst, 4);
  put16(p, 10, sum(p.data(), 20));
  p.resize(20 + payload.size());
  std::memcpy(p.data() + 20, payload.data(), payload.size());
  return p;
}

std::vector<std::uint8_t> echo_v4(std::size_t data) {
  std::vector<std::uint8_t> m(8 + data, 0xAB);
  m[0] = 8;
  m[1] = 0;
  put16(m, 2, 0);
  put16(m, 2, sum(m.data(), m.size()));
  return ipv4_packet(1, m);
}

std::vector<std::uint8_t> echo_v6(std::size_t data) {
  std::vector<std::uint8_t> p(40 + 8 + data, 0xAB);
  p[0] = 0x60;
  put16(p, 4, static_cast<std::uint16_t>(8 + data));
  p[6] = 58;
  p[7] = 64;
  for (int i = 8; i < 40; ++i) p[i] = 0;
  p[8] = 0xFD;
  p[23] = 2;
  p[24] = 0x20;
  p[25] = 0x01;
  p[39] = 9;
  p[40] = 128;
  p[41] = 0;
  return p;  // checksums are not verified on input
}

void feed_copied(const std::vector<std::uint8_t>& pkt) {
  pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<std::uint16_t>(pkt.size()), PBUF_POOL);
  pbuf_take(p, pkt.data(), static_cast<std::uint16_t>(pkt.size()));
  stk().interface()->input(p, stk().interface());
}

void report(benchmark::State& state, std::uint64_t allocs_before) {
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
  state.counters["allocs_per_packet"] =
      static_cast<double>(allocations.load() - allocs_before) / static_cast<double>(state.iterations());
  if (sent != static_cast<std::uint64_t>(state.iterations())) state.SkipWithError("not every packet was answered");
}

void BM_DirectCopy(benchmark::State& state) {
  auto pkt = echo_v4(static_cast<std::size_t>(state.range(0)));
  std::vector<std::uint8_t> in(2048);
  sent = 0;
  std::uint64_t before = allocations.load();
  for (auto _ : state) {
    std::memcpy(in.data(), pkt.data(), pkt.size());
    benchmark::DoNotOptimize(in.data());
    std::memcpy(sink, in.data(), pkt.size());
    benchmark::ClobberMemory();
    ++sent;
  }
  report(state, before);
}

void BM_IcmpEchoV4(benchmark::State& state) {
  fresh_stack();
  auto pkt = echo_v4(static_cast<std::size_t>(state.range(0)));
  std::uint64_t before = allocations.load();
  for (auto _ : state) feed_copied(pkt);
  report(state, before);
}

void BM_IcmpEchoV6(benchmark::State& state) {
  fresh_stack();
  auto pkt = echo_v6(static_cast<std::size_t>(state.range(0)));
  std::uint64_t before = allocations.load();
  for (auto _ : state) feed_copied(pkt);
  report(state, before);
}

void BM_UdpEchoV4(benchmark::State& state) {
  fresh_stack();
  udp_pcb* pcb = udp_new(stk());
  udp_bind(pcb, &IP_ADDR_ANY, 0);
  udp_recv(pcb, udp_echo, nullptr);
  std::vector<std::uint8_t> u(8 + static_cast<std::size_t>(state.range(0)), 0x5A);
  put16(u, 0, 40000);
  put16(u, 2, 53);
  put16(u, 4, static_cast<std::uint16_t>(u.size()));
  put16(u, 6, 0);
  auto pkt = ipv4_packet(17, u);
  std::uint64_t before = allocations.load();
  for (auto _ : state) {
    pbuf* p = pbuf_alloc_reference(pkt.data(), static_cast<std::uint16_t>(pkt.size()), PBUF_REF);
    stk().interface()->input(p, stk().interface());
  }
  report(state, before);
  udp_remove(pcb);
}

std::vector<std::uint8_t> tcp_v4(std::uint32_t seq, std::uint32_t ack, std::uint8_t flags, std::size_t data) {
  std::vector<std::uint8_t> t(20 + data, 'x');
  put16(t, 0, 40000);
  put16(t, 2, 80);
  put16(t, 4, static_cast<std::uint16_t>(seq >> 16));
  put16(t, 6, static_cast<std::uint16_t>(seq));
  put16(t, 8, static_cast<std::uint16_t>(ack >> 16));
  put16(t, 10, static_cast<std::uint16_t>(ack));
  t[12] = 5 << 4;
  t[13] = flags;
  put16(t, 14, 65535);
  put16(t, 16, 0);  // checksums are not verified on input
  return ipv4_packet(6, t);
}

tcp_pcb* accepted = nullptr;
std::uint32_t server_iss = 0;
err_t refuse(void*, tcp_pcb*, pbuf*, err_t) { return ERR_CONN; }
err_t take_accept(void*, tcp_pcb* pcb, err_t) {
  accepted = pcb;
  tcp_recv(pcb, refuse);
  return ERR_OK;
}
err_t note_synack(netif*, pbuf* p, const ip_addr*) {
  const auto* b = static_cast<const std::uint8_t*>(p->payload);
  server_iss = (std::uint32_t{b[24]} << 24) | (std::uint32_t{b[25]} << 16) | (std::uint32_t{b[26]} << 8) | b[27];
  return ERR_OK;
}

// A window's worth of one-byte segments into a block whose application takes nothing yet (the
// bridge refuses while its handler starts): time per batch of 32000, and the packet-buffer
// heap the block holds at the end, against the 32000 bytes it holds.
void BM_TcpTinySegmentsRefused(benchmark::State& state) {
  constexpr std::uint32_t kSegments = 32000;
  std::vector<std::vector<std::uint8_t>> segs;
  std::size_t held = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fresh_stack();
    stk().interface()->output = note_synack;
    tcp_pcb* l = tcp_listen(tcp_new(stk().tcp()));
    tcp_accept(l, take_accept);
    feed_copied(tcp_v4(1000, 0, 0x02, 0));
    stk().interface()->output = out;
    feed_copied(tcp_v4(1001, server_iss + 1, 0x10, 0));
    segs.clear();
    for (std::uint32_t i = 0; i < kSegments; ++i) segs.push_back(tcp_v4(1001 + i, server_iss + 1, 0x10, 1));
    const std::size_t before = pbuf_live_bytes();
    state.ResumeTiming();
    for (const auto& s : segs) feed_copied(s);
    state.PauseTiming();
    held = pbuf_live_bytes() - before;
    if (accepted == nullptr) state.SkipWithError("no connection");
    state.ResumeTiming();
  }
  state.counters["held_bytes"] = static_cast<double>(held);
  state.counters["held_per_byte"] = static_cast<double>(held) / kSegments;
}

BENCHMARK(BM_TcpTinySegmentsRefused)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK(BM_DirectCopy)->Arg(56)->Arg(1400);
BENCHMARK(BM_IcmpEchoV4)->Arg(56)->Arg(1400);
BENCHMARK(BM_IcmpEchoV6)->Arg(56)->Arg(1400);
BENCHMARK(BM_UdpEchoV4)->Arg(56)->Arg(1400);

}  // namespace

BENCHMARK_MAIN();
