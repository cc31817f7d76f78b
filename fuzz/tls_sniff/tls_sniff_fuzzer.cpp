// libFuzzer target over the TLS ClientHello sniffer: any bytes give a server name or an error,
// and a server name is a run of the input's own bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "engine/common/protocol/tls/sniff.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const std::byte> in(reinterpret_cast<const std::byte*>(data), size);
  auto r = ondrix::common::protocol::tls::SniffTLS(in);
  if (r) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    if (text.find(r->domain) == std::string_view::npos) std::abort();
  }
  return 0;
}
