// tcp_peer_app: a small application on the stack's TCP API behind a real TUN device, the far end
// of the kernel-peer tests and of the throughput benchmark.
//
// One thread owns the TUN descriptor and the stack: it reads packets, feeds them to the stack,
// runs the stack timers every 250 ms, and the stack's output writes packets straight back. An
// optional lossy link (core/stack/testing/lossy_link.h) sits between the TUN and the stack in
// both directions: it drops and reorders packets with a seeded generator, so that loss recovery
// is exercised reproducibly. The seed is --seed, else CORVANE_LOSS_SEED, else 1; the app prints
// it at start. With --offload the TUN carries the virtio-net header (tun/): large TCP segments
// cross whole in both directions, and the link drops or holds back a large segment as one packet.
// An optional delay line holds every packet (a large segment too, with its mark) for a fixed time
// in each direction (a long path, for the throughput benchmark: this kernel has no netem).
//
// Services, chosen by the destination port the kernel connected to (any address):
//   7   echo
//   9   digest: reads to the peer's FIN, answers the SHA-256 (hex) of all it read, closes
//   10  discard (no digest; for the benchmark)
//   13  reset: aborts the connection on its first data
//   19  source: reads "N\n", sends N bytes of the shared pattern, then closes first
//   17  later echo: echoes, and closes after the peer's FIN, only once the packets read together
//       have all been fed (as an application on another loop turn answers, the daemon's flows)
//   any other port: echo
// --ack-soon runs the stack's short-delay ACKs (tcp_set_ack_timer) on the main loop's clock.
// SIGUSR1 prints "stats active=.. time_wait=.. heap=.. cpu_ms=..".
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <malloc.h>
#include <openssl/evp.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "core/stack/instance.h"
#include "core/stack/netif.h"
#include "core/stack/pbuf.h"
#include "core/stack/tcp/tcp.h"
#include "core/stack/testing/lossy_link.h"
#include "core/stack/timeouts.h"
#include "tun/tun.h"
#include "tun/vnet_header.h"

using namespace corvane::stack;

namespace {

// The one stack instance this program drives.
Stack& stk() {
  static auto* s = new Stack;
  return *s;
}

constexpr size_t kPatternPeriod = 65521;  // prime, so shifted or lost whole segments never realign
std::vector<unsigned char> g_pattern;

void make_pattern() {
  g_pattern.resize(kPatternPeriod);
  uint32_t x = 1;
  for (auto& b : g_pattern) {
    x = x * 1103515245u + 12345u;
    b = static_cast<unsigned char>((x >> 16) & 0xFF);
  }
}

int g_tun = -1;
volatile sig_atomic_t g_dump = 0;
volatile sig_atomic_t g_stop = 0;
corvane::tun::TunDevice* g_dev = nullptr;
bool g_offload = false;
uint64_t g_large_in = 0, g_large_out = 0;  // large segments read from and written to the TUN
uint64_t g_packets_in = 0, g_packets_out = 0;

// ---- lossy link, one per direction ----
corvane::stack::testing::LossyLink g_in, g_out;

uint64_t now_ms();

// ---- delay line ----
struct DelayLine {
  struct Held {
    uint64_t due;
    uint16_t gso;  // the segment size of a large segment, else 0
    std::vector<unsigned char> bytes;
  };
  uint32_t delay_ms = 0;
  std::deque<Held> held;  // in arrival order, so due times never decrease

  // Calls emit now when there is no delay, else once the delay has passed (release).
  template <class Emit>
  void pass(const unsigned char* p, size_t n, int gso, Emit emit) {
    if (delay_ms == 0) {
      emit(p, n, gso);
      return;
    }
    held.push_back({now_ms() + delay_ms, static_cast<uint16_t>(gso), std::vector<unsigned char>(p, p + n)});
  }
  template <class Emit>
  void release(uint64_t now, Emit emit) {
    while (!held.empty() && held.front().due <= now) {
      emit(held.front().bytes.data(), held.front().bytes.size(), held.front().gso);
      held.pop_front();
    }
  }
  // Milliseconds until the next packet is due (-1: none held).
  int64_t next_in(uint64_t now) const {
    if (held.empty()) return -1;
    return held.front().due > now ? static_cast<int64_t>(held.front().due - now) : 0;
  }
};
DelayLine g_delay_in, g_delay_out;

// The link carries bytes only: with offload a packet's segment size rides in two bytes in front
// of it, so that a held-back large segment keeps its mark.
template <class Emit>
void pass_tagged(corvane::stack::testing::LossyLink& link, const unsigned char* p, size_t n, uint16_t gso, Emit emit) {
  static std::vector<unsigned char> tagged;
  tagged.resize(n + 2);
  tagged[0] = static_cast<unsigned char>(gso >> 8);
  tagged[1] = static_cast<unsigned char>(gso);
  std::memcpy(tagged.data() + 2, p, n);
  link.pass(tagged.data(), n + 2,
            [&](const unsigned char* t, size_t len) { emit(t + 2, len - 2, (t[0] << 8) | t[1]); });
}
template <class Emit>
void flush_tagged(corvane::stack::testing::LossyLink& link, Emit emit) {
  link.flush([&](const unsigned char* t, size_t len) { emit(t + 2, len - 2, (t[0] << 8) | t[1]); });
}

void tun_write_now(const unsigned char* p, size_t n, int gso) {
  const std::span<const std::byte> packet(reinterpret_cast<const std::byte*>(p), n);
  corvane::tun::VnetHeader hdr;
  if (gso != 0) {
    auto h = corvane::tun::TcpSegmentsHeader(packet, static_cast<uint16_t>(gso));
    if (!h) return;
    hdr = *h;
    ++g_large_out;
  }
  ++g_packets_out;
  (void)g_dev->WritePacket(hdr, packet);
}

void tun_write(const unsigned char* p, size_t n, int gso) { g_delay_out.pass(p, n, gso, tun_write_now); }

err_t tun_output(netif*, pbuf* p, const ip_addr*) {
  static std::vector<unsigned char> flat(65536);
  const unsigned char* data;
  if (p->tot_len == p->len) {
    data = static_cast<const unsigned char*>(p->payload);
  } else {
    pbuf_copy_partial(p, flat.data(), p->tot_len, 0);
    data = flat.data();
  }
  if (g_out.active()) {
    pass_tagged(g_out, data, p->tot_len, p->gso_size, tun_write);
  } else {
    tun_write(data, p->tot_len, p->gso_size);
  }
  return ERR_OK;
}

void stack_input_now(const unsigned char* data, size_t n, int gso) {
  pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<uint16_t>(n), n > PBUF_POOL_BUFSIZE ? PBUF_RAM : PBUF_POOL);
  if (!p) return;
  pbuf_take(p, data, static_cast<uint16_t>(n));
  p->gso_size = static_cast<uint16_t>(gso);
  if (stk().interface()->input(p, stk().interface()) != ERR_OK) pbuf_free(p);
}

void stack_input(const unsigned char* data, size_t n, int gso) { g_delay_in.pass(data, n, gso, stack_input_now); }

// One packet read from the device: prepared as its header says, cut where the stack cannot take
// it whole, then through the lossy link into the stack.
void device_input(unsigned char* data, size_t n, const corvane::tun::VnetHeader& hdr, bool lossy) {
  using corvane::tun::InboundPacket;
  auto feed = [&](const unsigned char* p, size_t len, uint16_t gso) {
    if (lossy) {
      pass_tagged(g_in, p, len, gso, stack_input);
    } else {
      stack_input(p, len, gso);
    }
  };
  ++g_packets_in;
  const std::span<std::byte> packet(reinterpret_cast<std::byte*>(data), n);
  auto in = corvane::tun::PrepareInbound(hdr, packet);
  if (!in) return;
  if (in->kind == InboundPacket::Kind::Plain) {
    feed(data, n, 0);
  } else if (in->kind == InboundPacket::Kind::TcpSegments) {
    ++g_large_in;
    feed(data, n, in->segment_size);
  } else {
    static std::vector<std::byte> scratch(corvane::tun::kMaxSplitPacket);
    (void)corvane::tun::SplitSegments(hdr, packet, scratch, [&](std::span<const std::byte> piece) {
      feed(reinterpret_cast<const unsigned char*>(piece.data()), piece.size(), 0);
      return true;
    });
  }
}

// ---- services ----
enum class Service { Echo, Digest, Discard, Reset, Source, LaterEcho };

struct Conn {
  Service svc;
  tcp_pcb* pcb;
  pbuf* pending = nullptr;  // echo: received, not yet written back (a chain)
  size_t pending_off = 0;
  EVP_MD_CTX* md = nullptr;
  std::string line;  // source: the request line
  bool have_request = false;
  uint64_t to_send = 0;
  uint64_t sent_off = 0;
  bool peer_fin = false;
  bool closing = false;
  bool later = false;  // later echo: on g_later, served after the packets being fed
};

std::vector<Conn*> g_later;

uint64_t g_errors = 0;

void conn_free(Conn* c) {
  if (c->later) std::erase(g_later, c);
  if (c->pending) pbuf_free(c->pending);
  if (c->md) EVP_MD_CTX_free(c->md);
  delete c;
}

void finish(Conn* c) {
  tcp_arg(c->pcb, nullptr);
  tcp_close(c->pcb);
  conn_free(c);
}

// Echo: writes back what fits, acknowledging to the window only what was written.
void echo_pump(Conn* c) {
  uint32_t written = 0;
  while (c->pending) {
    pbuf* q = c->pending;
    const uint16_t n = std::min<uint16_t>(static_cast<uint16_t>(q->len - c->pending_off), tcp_sndbuf(c->pcb));
    if (n > 0) {
      if (tcp_write(c->pcb, static_cast<unsigned char*>(q->payload) + c->pending_off, n, TCP_WRITE_FLAG_COPY) !=
          ERR_OK) {
        break;
      }
      written += n;
      c->pending_off += n;
    }
    if (c->pending_off < q->len) break;  // the send buffer is full
    c->pending = pbuf_dechain(q);
    pbuf_free(q);
    c->pending_off = 0;
  }
  if (written) {
    tcp_output(c->pcb);
    // Open the window by what has been handed on.
    while (written) {
      const uint16_t n = static_cast<uint16_t>(std::min<uint32_t>(written, 0xFFFF));
      tcp_recved(c->pcb, n);
      written -= n;
    }
  }
}

void source_pump(Conn* c) {
  bool any = false;
  while (c->sent_off < c->to_send) {
    const uint16_t room = tcp_sndbuf(c->pcb);
    if (room == 0) break;
    const size_t pos = c->sent_off % kPatternPeriod;
    const uint64_t left = c->to_send - c->sent_off;
    const uint16_t n = static_cast<uint16_t>(std::min<uint64_t>({left, room, kPatternPeriod - pos}));
    if (tcp_write(c->pcb, g_pattern.data() + pos, n, TCP_WRITE_FLAG_COPY) != ERR_OK) break;
    c->sent_off += n;
    any = true;
  }
  if (any) tcp_output(c->pcb);
}

void serve_later(Conn* c) {
  if (c->later) return;
  c->later = true;
  g_later.push_back(c);
}

// The later echo's turn: what it received is written back, and after the peer's FIN it closes.
void run_later() {
  std::vector<Conn*> due;
  due.swap(g_later);
  for (Conn* c : due) {
    c->later = false;
    echo_pump(c);
    if (c->peer_fin && !c->pending) finish(c);
  }
}

err_t on_recv(void* arg, tcp_pcb* pcb, pbuf* p, err_t) {
  auto* c = static_cast<Conn*>(arg);
  if (!c) {
    if (p) {
      tcp_recved(pcb, p->tot_len);
      pbuf_free(p);
    }
    return ERR_OK;
  }
  if (!p) {
    c->peer_fin = true;
    if (c->svc == Service::Digest) {
      unsigned char md[32];
      unsigned int len = 0;
      EVP_DigestFinal_ex(c->md, md, &len);
      char hex[65];
      for (int i = 0; i < 32; ++i) std::snprintf(hex + 2 * i, 3, "%02x", md[i]);
      hex[64] = '\n';
      tcp_write(pcb, hex, 65, TCP_WRITE_FLAG_COPY);
      finish(c);
      return ERR_OK;
    }
    if (c->svc == Service::LaterEcho) {
      serve_later(c);
      return ERR_OK;
    }
    if (c->svc == Service::Echo && c->pending) return ERR_OK;  // closes once drained
    if (c->svc == Service::Source && c->sent_off < c->to_send) return ERR_OK;
    finish(c);
    return ERR_OK;
  }
  switch (c->svc) {
    case Service::LaterEcho:
    case Service::Echo:
      if (c->pending)
        pbuf_cat(c->pending, p);
      else
        c->pending = p;
      if (c->svc == Service::LaterEcho) {
        serve_later(c);
      } else {
        echo_pump(c);
      }
      return ERR_OK;
    case Service::Digest:
      for (pbuf* q = p; q; q = q->next) EVP_DigestUpdate(c->md, q->payload, q->len);
      break;
    case Service::Discard: break;
    case Service::Reset:
      pbuf_free(p);
      tcp_arg(pcb, nullptr);
      conn_free(c);
      tcp_abort(pcb);
      return ERR_ABRT;
    case Service::Source:
      if (!c->have_request) {
        for (pbuf* q = p; q; q = q->next) c->line.append(static_cast<char*>(q->payload), q->len);
        if (c->line.find('\n') != std::string::npos) {
          c->have_request = true;
          c->to_send = std::strtoull(c->line.c_str(), nullptr, 10);
          tcp_recved(pcb, p->tot_len);
          pbuf_free(p);
          source_pump(c);
          if (c->sent_off >= c->to_send) finish(c);
          return ERR_OK;
        }
      }
      break;
  }
  tcp_recved(pcb, p->tot_len);
  pbuf_free(p);
  return ERR_OK;
}

err_t on_sent(void* arg, tcp_pcb*, uint16_t) {
  auto* c = static_cast<Conn*>(arg);
  if (!c) return ERR_OK;
  if (c->svc == Service::Echo || c->svc == Service::LaterEcho) {
    echo_pump(c);
    if (c->peer_fin && !c->pending) finish(c);
  } else if (c->svc == Service::Source) {
    source_pump(c);
    if (c->have_request && c->sent_off >= c->to_send) finish(c);  // the FIN follows the data
  }
  return ERR_OK;
}

void on_err(void* arg, err_t) {
  ++g_errors;
  if (auto* c = static_cast<Conn*>(arg)) conn_free(c);
}

err_t on_accept(void*, tcp_pcb* pcb, err_t err) {
  if (err != ERR_OK || !pcb) return ERR_VAL;
  auto* c = new Conn{};
  c->pcb = pcb;
  switch (pcb->local_port) {
    case 9: c->svc = Service::Digest; break;
    case 10: c->svc = Service::Discard; break;
    case 13: c->svc = Service::Reset; break;
    case 19: c->svc = Service::Source; break;
    case 17: c->svc = Service::LaterEcho; break;
    default: c->svc = Service::Echo; break;
  }
  if (c->svc == Service::Digest) {
    c->md = EVP_MD_CTX_new();
    EVP_DigestInit_ex(c->md, EVP_sha256(), nullptr);
  }
  tcp_arg(pcb, c);
  tcp_recv(pcb, on_recv);
  tcp_sent(pcb, on_sent);
  tcp_err(pcb, on_err);
  return ERR_OK;
}

uint64_t g_ack_due = 0;  // --ack-soon: when the owed ACKs are due (0: none asked for)

uint64_t now_ms() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000 + uint64_t(ts.tv_nsec) / 1000000;
}

void dump_stats() {
  const auto s = tcp_get_stats(stk().tcp());
  const auto mi = mallinfo2();
  rusage ru{};
  getrusage(RUSAGE_THREAD, &ru);
  const uint64_t cpu_ms = uint64_t(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000 +
                          uint64_t(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1000;
  std::fprintf(stderr,
               "stats active=%u time_wait=%u heap=%zu cpu_ms=%llu errors=%llu dropped=%llu reordered=%llu "
               "timeouts=%llu fast_retransmits=%llu pcb_bytes=%zu app_bytes=%zu half_open=%u half_open_dropped=%llu "
               "large_in=%llu large_out=%llu packets_in=%llu packets_out=%llu\n",
               s.active, s.time_wait, mi.uordblks, static_cast<unsigned long long>(cpu_ms),
               static_cast<unsigned long long>(g_errors),
               static_cast<unsigned long long>(g_in.dropped() + g_out.dropped()),
               static_cast<unsigned long long>(g_in.reordered() + g_out.reordered()),
               static_cast<unsigned long long>(s.timeouts), static_cast<unsigned long long>(s.fast_retransmits),
               tcp_pcb_size(), sizeof(Conn), s.half_open, static_cast<unsigned long long>(s.half_open_dropped),
               static_cast<unsigned long long>(g_large_in), static_cast<unsigned long long>(g_large_out),
               static_cast<unsigned long long>(g_packets_in), static_cast<unsigned long long>(g_packets_out));
  std::fflush(stderr);
}

}  // namespace

int main(int argc, char** argv) {
  const char* dev = "tcpe2e0";
  double loss = 0, reorder = 0;
  uint32_t recv_buffer = 0;  // 0: the stack's default
  bool ack_soon = false;
  std::uint64_t seed = corvane::stack::testing::loss_seed(1);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto val = [&](const char* what) {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "missing value for %s\n", what);
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--dev")
      dev = val("--dev");
    else if (a == "--loss")
      loss = std::atof(val("--loss"));
    else if (a == "--reorder")
      reorder = std::atof(val("--reorder"));
    else if (a == "--offload")
      g_offload = true;
    else if (a == "--delay-ms")
      g_delay_in.delay_ms = g_delay_out.delay_ms = static_cast<uint32_t>(std::atoi(val("--delay-ms")));
    else if (a == "--recv-buffer")
      recv_buffer = static_cast<uint32_t>(std::strtoul(val("--recv-buffer"), nullptr, 10));
    else if (a == "--ack-soon")
      ack_soon = true;
    else if (a == "--seed")
      seed = std::strtoull(val("--seed"), nullptr, 10);
    else {
      std::fprintf(stderr,
                   "usage: %s [--dev NAME] [--loss P] [--reorder P] [--seed N] [--offload] [--delay-ms MS] "
                   "[--recv-buffer BYTES] [--ack-soon]\n",
                   argv[0]);
      return 2;
    }
  }
  g_in = corvane::stack::testing::LossyLink(loss, reorder, seed);
  g_out = corvane::stack::testing::LossyLink(loss, reorder, seed + 1);
  make_pattern();
  auto opened = corvane::tun::OpenUnaddressedTunDevice(
      dev, g_offload ? corvane::tun::OffloadRequest::Try : corvane::tun::OffloadRequest::Off);
  if (!opened) {
    std::fprintf(stderr, "open tun: %s\n", opened.error().text().c_str());
    return 1;
  }
  g_dev = opened->release();
  g_tun = g_dev->Fd();
  fcntl(g_tun, F_SETFL, fcntl(g_tun, F_GETFL) | O_NONBLOCK);
  if (g_offload && !g_dev->Offload().tso4) {
    std::fprintf(stderr, "offload refused: %s\n", g_dev->Offload().Describe().c_str());
    return 1;
  }
  signal(SIGUSR1, [](int) { g_dump = 1; });
  signal(SIGTERM, [](int) { g_stop = 1; });
  signal(SIGINT, [](int) { g_stop = 1; });

  lwip_init(stk());
  if (recv_buffer != 0) tcp_set_recv_buffer(stk().tcp(), recv_buffer);
  if (ack_soon) {
    tcp_set_ack_timer(
        stk().tcp(), [](void*, std::uint32_t ms) { g_ack_due = now_ms() + ms; }, nullptr);
  }
  stk().interface()->output = tun_output;
  stk().interface()->output_ip6 = tun_output;
  if (g_offload) stk().interface()->gso_max = 0xFFFF;
  tcp_pcb* l = tcp_new(stk().tcp());
  tcp_bind(l, &IP_ADDR_ANY, 0);
  l = tcp_listen_with_backlog(l, 255);
  tcp_accept(l, on_accept);
  std::fprintf(stderr, "ready\n");
  if (g_in.active()) std::fprintf(stderr, "lossy link seed=%llu\n", static_cast<unsigned long long>(seed));
  std::fflush(stderr);

  std::vector<unsigned char> buf(65536);
  uint64_t next_tick = now_ms() + 250;
  const bool lossy_in = g_in.active();
  while (!g_stop) {
    const uint64_t now = now_ms();
    int timeout = now >= next_tick ? 0 : static_cast<int>(next_tick - now);
    if (g_ack_due != 0) timeout = std::min(timeout, g_ack_due > now ? static_cast<int>(g_ack_due - now) : 0);
    for (const DelayLine* d : {&g_delay_in, &g_delay_out}) {
      const int64_t due = d->next_in(now);
      if (due >= 0 && due < timeout) timeout = static_cast<int>(due);
    }
    pollfd pfd{g_tun, POLLIN, 0};
    const int r = poll(&pfd, 1, timeout);
    if (r > 0) {
      for (int burst = 0; burst < 256; ++burst) {
        corvane::tun::VnetHeader hdr;
        auto n = g_dev->ReadPacket(std::as_writable_bytes(std::span(buf)), hdr);
        if (!n || *n == 0) break;
        device_input(buf.data(), *n, hdr, lossy_in);
      }
      if (lossy_in) flush_tagged(g_in, stack_input);
      run_later();
      flush_tagged(g_out, tun_write);
    }
    if (g_ack_due != 0 && now_ms() >= g_ack_due) {
      g_ack_due = 0;
      tcp_send_owed_acks(stk().tcp());  // asks again for the ACKs owed later
      flush_tagged(g_out, tun_write);
    }
    g_delay_in.release(now_ms(), stack_input_now);
    g_delay_out.release(now_ms(), tun_write_now);
    if (now_ms() >= next_tick) {
      sys_check_timeouts(stk());
      next_tick += 250;
      if (now_ms() > next_tick) next_tick = now_ms() + 250;
    }
    if (g_dump) {
      g_dump = 0;
      dump_stats();
    }
  }
  dump_stats();
  return 0;
}
