// The Trellin response reader on hostile input: the header decoder, then the body reader of the
// security, option and transfer type chosen by the first byte, fed exactly what they ask for
// (or any part of it where they allow) until the input runs out, an error, or the end.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/proxy/trellin/body.h"
#include "engine/proxy/trellin/response_header.h"
#include "fuzz/trellin_response/response_modes.h"

namespace trellin = ondrix::proxy::trellin;

using trellin_fuzz::kModes;
using trellin_fuzz::Mode;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const Mode& mode = kModes[data[0] % std::size(kModes)];
  // What is left of the first byte picks whether payloads are opened in place or into a buffer
  // of their own.
  const bool into = (data[0] / std::size(kModes)) % 2 == 1;
  // The second byte picks how much a partial read takes, so short reads are explored too.
  const size_t step = 1 + data[1];
  std::vector<uint8_t> wire(data + 2, data + size);

  const trellin::ClientSession s = trellin_fuzz::FixedSession();

  size_t at = 0;
  trellin::ResponseHeaderDecoder header(s);
  while (header.Need() > 0) {
    size_t n = header.Need();
    if (wire.size() - at < n) return 0;
    auto h = header.Consume(std::span(wire).subspan(at, n));
    at += n;
    if (!h) return 0;
    if (*h) break;
  }
  auto reader = trellin::NewBodyReader(mode.security, mode.option, mode.transfer, s.responseBodyKey, s.responseBodyIV,
                                       header.TakeStream());
  if (!reader) return 0;
  while (true) {
    auto want = (*reader)->Need();
    if (want.n == 0) return 0;
    size_t n = want.partial ? std::min({want.n, wire.size() - at, step}) : want.n;
    if (n == 0 || wire.size() - at < n) return 0;
    std::vector<uint8_t> apart(n);
    auto bytes = std::span(wire).subspan(at, n);
    auto payload = into ? (*reader)->ConsumeInto(bytes, apart) : (*reader)->Consume(bytes);
    at += n;
    if (!payload) return 0;
    if (payload->size() > n) __builtin_trap();  // a payload must lie within the bytes given
    if (into && !payload->empty() && payload->data() != apart.data()) __builtin_trap();
  }
}
