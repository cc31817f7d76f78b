// Ports and port lists.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/result/result.h"
#include "engine/common/net/port.pb.h"

namespace ondrix::common::net {

class Port {
 public:
  constexpr Port() = default;
  constexpr explicit Port(uint16_t v) : v_(v) {}
  constexpr uint16_t Value() const { return v_; }
  std::string String() const { return std::to_string(v_); }
  friend constexpr auto operator<=>(Port, Port) = default;

 private:
  uint16_t v_ = 0;
};

// Decimal text; "invalid port range: <text>" when it is not a number, "invalid port range:
// <number>" above 65535.
corvane::Result<Port> PortFromString(std::string_view text);
corvane::Result<Port> PortFromInt(uint64_t value);

struct PortRange {
  Port From;
  Port To;
  bool Contains(Port p) const { return From <= p && p <= To; }
};

struct PortList {
  std::vector<PortRange> Range;
  bool Contains(Port p) const;
};

// Ranges starting above 65535 match no port and are left out; an end above 65535 is taken as
// 65535, so a 16-bit wrap never turns a range into another one.
PortList PortListFromProto(const ::ondrix::core::common::net::PortList& list);

}  // namespace ondrix::common::net
