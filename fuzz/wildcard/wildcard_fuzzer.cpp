// Fuzzes the application-name wildcard matcher: the input is a name and a pattern separated by
// the first NUL byte (the pattern alone when there is none), both arbitrary bytes.
//   cmake --preset fuzz && cmake --build --preset fuzz --target wildcard_fuzzer
//   mkdir -p /tmp/wildcard_corpus && build/fuzz/fuzz/wildcard/wildcard_fuzzer \
//       -max_total_time=600 -max_len=512 /tmp/wildcard_corpus fuzz/wildcard/corpus
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "engine/app/router/wildcard.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  const std::string_view text = nul == std::string_view::npos ? std::string_view() : input.substr(0, nul);
  const std::string_view pattern = nul == std::string_view::npos ? input : input.substr(nul + 1);
  const bool m = ondrix::app::router::WildcardPatternMatch(text, pattern);
  // Invariants: "*" matches everything; a pattern without wildcards matches only its own code
  // points, so a valid text always matches itself.
  if (!ondrix::app::router::WildcardPatternMatch(text, "*")) std::abort();
  if (pattern.find_first_of("*?") == std::string_view::npos && text == pattern && !m) std::abort();
  if (text.find_first_of("*?") == std::string_view::npos && !ondrix::app::router::WildcardPatternMatch(text, text)) {
    std::abort();
  }
  return 0;
}
