// addressing: turning the address options into the argument lists of the interface
// configuration commands. Plain functions of text, shared by every backend and tested on
// every platform.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result/result.h"

namespace corvane::tun {

using Args = std::vector<std::string>;

// Splits at every single blank, as the argument lists are built: "a  b" gives "a", "", "b".
Args SplitAtBlanks(std::string_view text);

// A decimal prefix length; the error reads `parsing "text": invalid syntax` (or
// "value out of range").
Result<int> ParsePrefixLen(std::string_view text);

// macOS: the ifconfig argument list for the device `name`:
//   IPv4: name inet ADDR netmask MASK GW      IPv6: name inet6 ADDR/PREFIX
Result<Args> BuildIfconfigArgs(std::string_view name, std::string_view addr, std::string_view gw,
                               std::string_view mask);

// Linux: the `ip` argument lists (without the program name), run in order:
//   IPv4: address add ADDR peer GW/MASK dev NAME    (address, point-to-point peer, netmask)
//   IPv6: -6 address add ADDR/PREFIX dev NAME
//   both: link set dev NAME up
Result<std::vector<Args>> BuildIpCommands(std::string_view name, std::string_view addr, std::string_view gw,
                                          std::string_view mask);

}  // namespace corvane::tun
