// Any command line: parsing never crashes, and a parsed duration prints back to itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/flag/flag.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Words are separated by NUL bytes, as in argv.
  std::vector<std::string> words(1);
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      words.emplace_back();
    } else {
      words.back().push_back(static_cast<char>(data[i]));
    }
  }
  corvane::flag::FlagSet set("fuzz");
  set.Bool("b", false, "");
  set.String("s", "x", "");
  set.Int64("i", 1, "");
  set.DurationVar("d", std::chrono::seconds(1), "");
  (void)set.Parse(words);
  (void)set.Usage();

  for (const std::string& w : words) {
    auto d = corvane::flag::ParseDuration(w);
    if (d) {
      auto back = corvane::flag::ParseDuration(corvane::flag::FormatDuration(*d));
      if (!back || *back != *d) __builtin_trap();
    }
  }
  return 0;
}
