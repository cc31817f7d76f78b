// The ICMP filters' decoders on arbitrary bytes: the test the echo filter makes of every TUN
// packet, the IPv4 decoder and echo parser, and the relay's reading of what comes back on a host
// ICMP socket.
//
// Input: [flags][16-bit identifier][bytes]. Flags bit 0: the bytes were read from a raw socket
// (an IPv4 header in front), else from a datagram socket; bit 1: the socket's sender is not the
// pinged address. The bytes are also written to a real echo filter as a TUN packet.
//
// Checked: each decoder against the byte layout, worked out here independently; the echo
// filter passes every other packet on at once and unchanged and holds back echo requests; and a
// reply the relay accepts becomes, after its identifier is rewritten, an IPv4 packet with valid
// checksums that decodes back to the same message and is never taken for a request.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

#include "common/log/log.h"
#include "core/stack/wire/checksum.h"
#include "filter/icmp_echo_filter.h"
#include "filter/icmp_packet.h"

namespace f = corvane::filter;
namespace wire = corvane::stack::wire;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

std::uint8_t At(std::span<const std::byte> b, std::size_t i) { return std::to_integer<std::uint8_t>(b[i]); }
std::uint16_t Be16(std::span<const std::byte> b, std::size_t i) {
  return static_cast<std::uint16_t>((At(b, i) << 8) | At(b, i + 1));
}

// The stack side of the echo filter: records what reaches it and on which thread.
class Writer final : public f::PacketWriter {
 public:
  corvane::Result<std::size_t> Write(std::span<const std::byte> packet) override {
    if (std::this_thread::get_id() == fuzzer_thread) {
      std::lock_guard lock(mu);
      direct.assign(packet.begin(), packet.end());
      ++direct_count;
    } else {
      // Only held-back echo requests come later, from the filter's own thread.
      Check(f::IsEchoRequest(packet));
    }
    return packet.size();
  }
  std::thread::id fuzzer_thread = std::this_thread::get_id();
  std::mutex mu;
  std::vector<std::byte> direct;
  std::size_t direct_count = 0;
};

Writer* stack_side;
f::icmpEchoFilter* echo_filter;

// What DecodeIPv4 must accept: a version 4 header of at least 20 bytes that was read whole, and
// a total length from the header's end up to what was read.
bool DecodableIPv4(std::span<const std::byte> p) {
  if (p.size() < 20 || (At(p, 0) >> 4) != 4) return false;
  const std::size_t ihl = std::size_t{At(p, 0) & 0x0Fu} * 4;
  const std::size_t total = Be16(p, 2);
  return ihl >= 20 && ihl <= p.size() && total >= ihl && total <= p.size();
}

void CheckDecode(std::span<const std::byte> p) {
  auto d = f::DecodeIPv4(p);
  Check(d.has_value() == DecodableIPv4(p));
  if (!d) return;
  const std::size_t ihl = std::size_t{At(p, 0) & 0x0Fu} * 4;
  Check(d->header.header_len == ihl && d->header.total_len == Be16(p, 2));
  Check(d->payload.data() == p.data() + ihl && d->payload.size() == d->header.total_len - ihl);
  Check(d->header.protocol == At(p, 9) && d->header.frag_offset == (Be16(p, 6) & 0x1FFF) * 8u);
  Check(std::memcmp(d->header.src.data(), p.data() + 12, 4) == 0 &&
        std::memcmp(d->header.dst.data(), p.data() + 16, 4) == 0);
  // The echo filter's test, where the decoder can tell: a first fragment of ICMP with a type.
  if (d->header.protocol == f::kProtocolICMP && d->header.frag_offset == 0 && !d->payload.empty()) {
    Check(f::IsEchoRequest(p) == (At(d->payload, 0) == wire::ICMP_ECHO));
  }
}

void CheckEchoTest(std::span<const std::byte> p) {
  const bool echo = f::IsEchoRequest(p);
  if (!echo) return;
  Check(!p.empty());
  if ((At(p, 0) >> 4) == 4) {
    const std::size_t ihl = std::size_t{At(p, 0) & 0x0Fu} * 4;
    Check(ihl >= 20 && p.size() > ihl && At(p, 9) == 1 && (Be16(p, 6) & 0x1FFF) == 0 && At(p, ihl) == 8);
  } else {
    Check((At(p, 0) >> 4) == 6 && p.size() > 40 && At(p, 6) == 58 && At(p, 40) == 128);
  }
}

void CheckEcho(std::span<const std::byte> m) {
  auto e = f::ParseICMPEcho(m);
  Check(e.has_value() == (m.size() >= 8));
  if (!e) return;
  Check(e->type == At(m, 0) && e->code == At(m, 1) && e->identifier == Be16(m, 4) && e->sequence == Be16(m, 6));
}

// The echo filter as the packet pump drives it.
void CheckEchoFilter(std::span<const std::byte> p) {
  std::size_t before;
  {
    std::lock_guard lock(stack_side->mu);
    before = stack_side->direct_count;
  }
  auto r = echo_filter->Write(p);
  Check(r && *r == p.size());
  std::lock_guard lock(stack_side->mu);
  if (f::IsEchoRequest(p)) {
    Check(stack_side->direct_count == before);
  } else {
    Check(stack_side->direct_count == before + 1);
    Check(stack_side->direct.size() == p.size() &&
          (p.empty() || std::memcmp(stack_side->direct.data(), p.data(), p.size()) == 0));
  }
}

void CheckRelayReply(std::span<const std::byte> read, bool raw, bool stranger, std::uint16_t identifier) {
  const f::IPv4Address pinged{192, 0, 2, 7}, app{10, 0, 0, 2};
  const f::IPv4Address sender = stranger ? f::IPv4Address{192, 0, 2, 8} : pinged;
  auto reply = f::ParseRelayReply(read, raw, sender, pinged, identifier);
  if (stranger || read.size() < 8) Check(!reply);
  if (!reply) return;
  Check(reply->message.data() >= read.data() &&
        reply->message.data() + reply->message.size() <= read.data() + read.size());
  Check(reply->message.size() >= 8 && At(reply->message, 0) == wire::ICMP_ECHO_REPLY);
  Check(reply->sequence == Be16(reply->message, 6));
  if (raw) {
    auto d = f::DecodeIPv4(read);
    Check(d && reply->message.data() == d->payload.data() && reply->message.size() == d->payload.size());
    Check(Be16(reply->message, 4) == identifier);
  } else {
    Check(reply->message.data() == read.data() && reply->message.size() == read.size());
  }
  if (reply->message.size() > 0xFFFF - 20) return;  // no reply to a TUN request is this long
  // What the relay writes to the TUN device.
  std::vector<std::byte> message(reply->message.begin(), reply->message.end());
  f::SetICMPEchoIdentifier(message, identifier);
  Check(wire::internet_checksum(message) == 0);
  auto packet = f::BuildIPv4Packet(pinged, app, f::kProtocolICMP, message);
  Check(wire::internet_checksum(std::span(packet).first(20)) == 0);
  auto d = f::DecodeIPv4(packet);
  Check(d && d->header.src == pinged && d->header.dst == app && d->header.protocol == f::kProtocolICMP);
  Check(d->payload.size() == message.size() && std::memcmp(d->payload.data(), message.data(), message.size()) == 0);
  auto e = f::ParseICMPEcho(d->payload);
  Check(e && e->type == wire::ICMP_ECHO_REPLY && e->identifier == identifier && e->sequence == reply->sequence);
  Check(std::memcmp(message.data() + 8, reply->message.data() + 8, message.size() - 8) == 0);
  Check(!f::IsEchoRequest(packet));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  corvane::log::SetLevel(corvane::log::NONE);
  stack_side = new Writer();
  echo_filter = f::NewICMPEchoFilter(*stack_side, 0).release();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint8_t flags = data[0];
  const auto identifier = static_cast<std::uint16_t>((data[1] << 8) | data[2]);
  std::span<const std::byte> bytes(reinterpret_cast<const std::byte*>(data) + 3, size - 3);

  CheckDecode(bytes);
  CheckEchoTest(bytes);
  CheckEcho(bytes);
  if (auto d = f::DecodeIPv4(bytes)) CheckEcho(d->payload);
  CheckEchoFilter(bytes);
  CheckRelayReply(bytes, (flags & 1) != 0, (flags & 2) != 0, identifier);
  return 0;
}
