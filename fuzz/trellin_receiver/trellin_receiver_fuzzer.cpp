// The Trellin client's response receiver on hostile input: the bytes of a response fed through
// the regions it offers, in reads whose sizes the input picks, for the security, option and
// transfer type chosen by the first byte; every payload must lie in the bytes that came, and the
// receiver never holds more than its two buffers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "engine/common/buf/multi_buffer.h"
#include "engine/proxy/trellin/response_receiver.h"
#include "fuzz/trellin_response/response_modes.h"

namespace buf = ondrix::common::buf;
namespace trellin = ondrix::proxy::trellin;

using trellin_fuzz::kModes;
using trellin_fuzz::Mode;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const Mode& mode = kModes[data[0] % std::size(kModes)];
  // The second byte picks the read sizes: a read takes at most `step` bytes, except every
  // `whole_every`-th one, which takes all it is offered.
  const size_t step = 1 + (data[1] & 0x3f) * 97;
  const unsigned whole_every = 1 + (data[1] >> 6);
  const uint8_t* wire = data + 2;
  const size_t len = size - 2;

  const trellin::ClientSession s = trellin_fuzz::FixedSession();
  trellin::ResponseReceiver rx(s, mode.security, mode.option, mode.transfer);

  size_t at = 0, delivered = 0;
  for (unsigned read = 0; at < len && !rx.Ended(); ++read) {
    trellin::ResponseReceiver::Regions regions = rx.Space();
    if (regions.empty()) __builtin_trap();
    size_t offered = 0;
    for (auto region : regions) offered += region.size();
    size_t budget = std::min(read % whole_every == 0 ? offered : step, len - at), n = 0;
    for (auto region : regions) {
      size_t k = std::min(budget - n, region.size());
      std::memcpy(region.data(), wire + at + n, k);
      n += k;
    }
    rx.Received(n);
    at += n;
    for (bool more = true; more;) {
      buf::MultiBuffer out;
      auto d = rx.Drain(out);
      for (const auto& b : out) delivered += static_cast<size_t>(b->Len());
      buf::ReleaseMulti(out);
      if (!d) return 0;
      more = d->more;
    }
    if (rx.Held() > 2) __builtin_trap();
    // Payloads are what is left of the bytes after headers, sizes, paddings and tags.
    if (delivered > at) __builtin_trap();
  }
  (void)rx.Mid();
  return 0;
}
