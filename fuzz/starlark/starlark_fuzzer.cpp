// Fuzzes the Starlark attribute expressions the way the router runs them: the input is the
// expression of a rule, parsed as "satisfied=(" + input + ")", resolved with `attrs` as the only
// predeclared name and evaluated against a small attribute table under the evaluation limits.
// The input is also parsed and run as a whole file. Nothing may crash, hang or leak.
//   cmake --preset fuzz && cmake --build --preset fuzz --target starlark_fuzzer
//   mkdir -p /tmp/starlark_corpus && build/fuzz/fuzz/starlark/starlark_fuzzer \
//       -max_total_time=600 -max_len=512 /tmp/starlark_corpus fuzz/starlark/corpus
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "engine/common/starlark/starlark.h"

namespace {

using namespace ondrix::common::starlark;

void RunFile(const std::string& source) {
  auto file = Parse("attr.star", source);
  if (!file) return;
  auto prog = FileProgram(std::move(file).value(), [](std::string_view n) { return n == "attrs"; });
  if (!prog) return;
  // Small limits keep each input fast; the limits themselves are what is under test.
  Thread thread("matcher", Limits{20000, 200});
  StringDict predeclared{{"attrs", Dict({{String(":method"), String("GET")},
                                         {String(":path"), String("/api/v1?q=1")},
                                         {String("host"), String("example.com")}})}};
  auto globals = (*prog)->Init(thread, predeclared);
  if (globals) {
    auto it = globals->find("satisfied");
    if (it != globals->end()) (void)Truth(it->second);
    for (const auto& [name, v] : *globals) (void)Repr(v);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  RunFile("satisfied=(" + std::string(input) + ")");
  RunFile(std::string(input));
  return 0;
}
