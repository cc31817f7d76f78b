/*
 * Makes ports from numbers, decimal text and configuration lists, and tests ports against ranges.
 * Text goes through PortFromInt, so both share one upper bound.
 */
#include "engine/common/net/port.h"

#include <charconv>

#include "engine/common/errors/errors.h"

namespace ondrix::common::net {
namespace {
constexpr errors::Module newError{"common/net"};
}

corvane::Result<Port> PortFromInt(uint64_t value) {
  if (value > 65535) return corvane::Fail(newError("invalid port range: ", value));
  return Port(static_cast<uint16_t>(value));
}

corvane::Result<Port> PortFromString(std::string_view text) {
  uint32_t v = 0;
  // Accepts digits only, with no sign or white space. The check of `end` refuses trailing text, as
  // in "80x".
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return corvane::Fail(newError("invalid port range: ", text));
  }
  return PortFromInt(v);
}

bool PortList::Contains(Port p) const {
  for (const auto& r : Range) {
    if (r.Contains(p)) return true;
  }
  return false;
}

PortList PortListFromProto(const ::ondrix::core::common::net::PortList& list) {
  PortList out;
  for (const auto& r : list.range()) {
    if (r.from() > 65535) continue;
    // A range from 80 to 70000 becomes 80 to 65535.
    uint32_t to = r.to() > 65535 ? 65535 : r.to();
    out.Range.push_back({Port(static_cast<uint16_t>(r.from())), Port(static_cast<uint16_t>(to))});
  }
  return out;
}

}  // namespace ondrix::common::net
