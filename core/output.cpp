#include "core/output.h"

#include "core/bridge_errors.h"
#include "core/buffer_pool.h"

#include <exception>

namespace corvane::core {
namespace {

// Written at start-up before packets flow, read without a lock afterwards.
OutputFn& outputFnSlot() {
  static OutputFn fn;
  return fn;
}

// With TUN offload: the writer of large TCP segments. Written at start-up like the slot above.
SegmentOutputFn& segmentFnSlot() {
  static SegmentOutputFn fn;
  return fn;
}

}  // namespace

stack::Stack& bridgeStack() {
  // Never destroyed: the timer thread and flow callbacks may still run while statics go away.
  static auto* s = new stack::Stack;
  return *s;
}

void resetOutputFn() {
  outputFnSlot() = [](std::span<const std::byte>) -> Result<std::size_t> { return Fail(kOutputFnNotSet); };
}

void RegisterOutputFn(OutputFn fn) {
  outputFnSlot() = std::move(fn);
  set_output();
}

void RegisterSegmentOutputFn(SegmentOutputFn fn, std::uint16_t max_packet) {
  segmentFnSlot() = std::move(fn);
  bridgeStack().interface()->gso_max = segmentFnSlot() ? max_packet : 0;
}

void resetSegmentOutputFn() { RegisterSegmentOutputFn(nullptr, 0); }

namespace {

// Runs inside the stack: a throwing writer loses its packet, nothing unwinds through the stack.
void send(OutputFn& fn, std::span<const std::byte> packet) {
  try {
    (void)fn(packet);
  } catch (const std::exception&) {
  }
}

void send_segments(SegmentOutputFn& fn, std::span<const std::byte> packet, std::uint16_t segment_size) {
  try {
    (void)fn(packet, segment_size);
  } catch (const std::exception&) {
  }
}

}  // namespace

stack::err_t output(stack::pbuf* p) {
  if (!p) return stack::ERR_OK;
  OutputFn& fn = outputFnSlot();
  if (!fn) resetOutputFn();
  SegmentOutputFn& segments = segmentFnSlot();
  const bool large = p->gso_size != 0 && segments;
  if (p->tot_len == p->len) {
    const std::span<const std::byte> bytes(static_cast<const std::byte*>(p->payload), p->tot_len);
    if (large) {
      send_segments(segments, bytes, p->gso_size);
    } else {
      send(fn, bytes);
    }
    return stack::ERR_OK;
  }
  Bytes buf = NewBytes(p->tot_len);
  const std::uint16_t n = stack::pbuf_copy_partial(p, buf.data(), p->tot_len, 0);
  if (large) {
    send_segments(segments, {buf.data(), n}, p->gso_size);
  } else {
    send(fn, {buf.data(), n});
  }
  FreeBytes(std::move(buf));
  return stack::ERR_OK;
}

void set_output() {
  stack::netif* n = bridgeStack().interface();
  n->output = output_ip4;
  n->output_ip6 = output_ip6;
}

stack::err_t output_ip4(stack::netif*, stack::pbuf* p, const stack::ip_addr*) { return output(p); }
stack::err_t output_ip6(stack::netif*, stack::pbuf* p, const stack::ip_addr*) { return output(p); }

stack::err_t input(stack::pbuf* p) {
  stack::netif* n = bridgeStack().interface();
  if (!n->input) return stack::ERR_IF;
  return n->input(p, n);
}

}  // namespace corvane::core
