/*
 * Keeps a stack's bound UDP blocks in a singly linked list and moves datagrams between them and
 * the IP layer. Binding settles a free port and appends the block to the list; sending binds first
 * if needed, puts a header in front of the caller's data, hands the packet to ip_output and then
 * undoes the change. Input parses and trims a datagram and passes it to the callback of the list's
 * head, so bind order decides who receives.
 */
#include "core/stack/udp.h"

#include <random>

#include "core/stack/icmp.h"
#include "core/stack/inet_chksum.h"
#include "core/stack/instance.h"
#include "core/stack/ip.h"
#include "core/stack/wire/icmp.h"
#include "core/stack/wire/udp.h"

namespace corvane::stack {

namespace {

constexpr std::uint16_t kEphemeralLow = 49152;

// Type ANY clashes with both families; within one family a wildcard clashes with every address,
// while two specific addresses clash only when equal.
bool overlaps(const ip_addr& a, const ip_addr& b) {
  if (a.type == IPADDR_TYPE_ANY || b.type == IPADDR_TYPE_ANY) return true;
  if (a.type != b.type) return false;
  return a.is_any() || b.is_any() || a == b;
}

bool port_used(const udp_pcb* self, const ip_addr& ip, std::uint16_t port) {
  for (const udp_pcb* q = self->stack->udp_pcbs; q != nullptr; q = q->next) {
    if (q != self && q->local_port == port && overlaps(q->local_ip, ip)) return true;
  }
  return false;
}

std::uint16_t pick_port(const udp_pcb* self, const ip_addr& ip) {
  std::uint16_t& next_ephemeral = self->stack->udp_next_ephemeral;
  // Zero can mean "not yet seeded" because the counter stays within 49152-65535 afterwards.
  if (next_ephemeral == 0) {
    std::random_device rd;
    next_ephemeral = static_cast<std::uint16_t>(kEphemeralLow + rd() % (65536 - kEphemeralLow));
  }
  // At most 16384 candidates, one full turn of the range; if all are taken the result is 0, which
  // udp_bind turns into ERR_USE.
  for (int i = 0; i < 65536 - kEphemeralLow; ++i) {
    std::uint16_t port = next_ephemeral;
    next_ephemeral = next_ephemeral == 65535 ? kEphemeralLow : static_cast<std::uint16_t>(next_ephemeral + 1);
    if (!port_used(self, ip, port)) return port;
  }
  return 0;
}

}  // namespace

udp_pcb* udp_new(Stack& s) {
  auto* pcb = new (std::nothrow) udp_pcb;
  if (pcb != nullptr) pcb->stack = &s;
  return pcb;
}

udp_pcb* udp_new_ip_type(Stack& s, std::uint8_t type) {
  udp_pcb* pcb = udp_new(s);
  if (pcb != nullptr) pcb->local_ip.type = type;
  return pcb;
}

err_t udp_bind(udp_pcb* pcb, const ip_addr* ipaddr, std::uint16_t port) {
  if (pcb == nullptr) return ERR_VAL;
  ip_addr ip = ipaddr != nullptr ? *ipaddr : IP_ADDR_ANY;
  if (port == 0) {
    port = pick_port(pcb, ip);
    if (port == 0) return ERR_USE;
  } else if (port_used(pcb, ip, port)) {
    return ERR_USE;
  }
  pcb->local_ip = ip;
  pcb->local_port = port;
  // A block bound again changes address and port but keeps its place; appending it twice would
  // make the list loop.
  if (!pcb->bound) {
    pcb->bound = true;
    udp_pcb** tail = &pcb->stack->udp_pcbs;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = pcb;
  }
  return ERR_OK;
}

void udp_recv(udp_pcb* pcb, udp_recv_fn recv, void* recv_arg) {
  if (pcb == nullptr) return;
  pcb->recv = recv;
  pcb->recv_arg = recv_arg;
}

void udp_remove(udp_pcb* pcb) {
  if (pcb == nullptr) return;
  for (udp_pcb** q = &pcb->stack->udp_pcbs; *q != nullptr; q = &(*q)->next) {
    if (*q == pcb) {
      *q = pcb->next;
      break;
    }
  }
  delete pcb;
}

void udp_reset(Stack& s) {
  while (s.udp_pcbs != nullptr) udp_remove(s.udp_pcbs);
}

err_t udp_sendto(udp_pcb* pcb, pbuf* p, const ip_addr* dst_ip, std::uint16_t dst_port, const ip_addr* src_ip,
                 std::uint16_t src_port) {
  if (pcb == nullptr || p == nullptr || dst_ip == nullptr || src_ip == nullptr) return ERR_VAL;
  if (!(dst_ip->is_v4() || dst_ip->is_v6()) || src_ip->type != dst_ip->type) return ERR_VAL;
  if (!pcb->bound) {
    err_t e = udp_bind(pcb, &pcb->local_ip, 0);
    if (e != ERR_OK) return e;
  }
  // The 16-bit length field counts the header too, so at most 65527 bytes of data fit.
  if (std::size_t{p->tot_len} + wire::UDP_HEADER_LEN > 0xFFFF) return ERR_MEM;
  pbuf* head = p;
  bool chained = false;
  // Memory held by reference or without head room gets its header in a separate buffer chained in
  // front; otherwise the header goes into p's own head room and is taken off after sending.
  if (p->storage == nullptr || pbuf_add_header(p, wire::UDP_HEADER_LEN) != 0) {
    head = pbuf_alloc(PBUF_IP, wire::UDP_HEADER_LEN, PBUF_RAM);
    if (head == nullptr) return ERR_MEM;
    pbuf_chain(head, p);
    chained = true;
  }
  wire::UdpRepr h;
  h.src_port = src_port;
  h.dst_port = dst_port;
  h.length = head->tot_len;
  wire::bytes_mut hdr{static_cast<std::byte*>(head->payload), wire::UDP_HEADER_LEN};
  h.emit(hdr);
  std::uint16_t sum = ip_chksum_pseudo(head, IP_PROTO_UDP, head->tot_len, src_ip, dst_ip);
  wire::put16(hdr, 6, sum == 0 ? 0xFFFF : sum);  // 0 means "no checksum" on the wire
  err_t e = ip_output(pcb->stack->interface(), head, *src_ip, *dst_ip, pcb->ttl, pcb->tos, IP_PROTO_UDP);
  if (chained) {
    pbuf_free(head);
  } else {
    pbuf_remove_header(p, wire::UDP_HEADER_LEN);
  }
  return e;
}

void udp_input(pbuf* p, const ip_input_info& info) {
  wire::UdpRepr h;
  if (wire::UdpRepr::parse(pbuf_first_bytes(p), p->tot_len, h) != wire::WireError::Ok) {
    pbuf_free(p);
    return;
  }
  // Cuts any IP payload beyond the UDP length, before the header is removed, since h.length
  // includes those 8 bytes.
  pbuf_realloc(p, h.length);
  udp_pcb* pcb = info.inp->stack->udp_pcbs;
  if (pcb == nullptr) {
    // Moves the buffer back to the IP header, so that icmp_send_error gets the packet from its
    // start.
    if (netif_has_addr(info.inp, info.dst) && pbuf_add_header(p, info.ip_header_len) == 0) {
      bool v4 = info.version == 4;
      std::uint8_t type = v4 ? std::uint8_t{wire::ICMP_DEST_UNREACH} : std::uint8_t{wire::ICMP6_DUR};
      std::uint8_t code = v4 ? std::uint8_t{wire::ICMP_DUR_PORT} : wire::ICMP6_DUR_PORT;
      icmp_send_error(info.inp, p, info.src, info.dst, type, code, 0);
    }
    pbuf_free(p);
    return;
  }
  if (pcb->recv == nullptr) {
    pbuf_free(p);
    return;
  }
  pbuf_remove_header(p, wire::UDP_HEADER_LEN);
  pcb->recv(pcb->recv_arg, pcb, p, &info.src, h.src_port, &info.dst, h.dst_port);
}

}  // namespace corvane::stack
