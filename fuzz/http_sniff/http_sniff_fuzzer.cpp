// libFuzzer target over the HTTP request sniffer: any bytes give a host or an error, and a host
// is only ever taken from a complete header line.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "engine/common/protocol/http/sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const std::byte> in(reinterpret_cast<const std::byte*>(data), size);
  auto r = ondrix::common::protocol::http::SniffHTTP(in);
  if (r && !r->host.empty()) {
    // The host came from a line that ended inside the input.
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (text.find('\n') == std::string_view::npos) std::abort();
  }
  return 0;
}
