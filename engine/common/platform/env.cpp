/*
 * Looks up settings under two names and reads them as text or as an integer. Both value getters go
 * through Lookup, which asks the environment on each call, so a later change is seen.
 */
#include "engine/common/platform/env.h"

#include <cctype>
#include <charconv>
#include <cstdlib>

namespace ondrix::common::platform {

std::string NormalizeEnvName(std::string_view name) {
  constexpr std::string_view kSpace = " \t\n\v\f\r";
  size_t b = name.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  name = name.substr(b, name.find_last_not_of(kSpace) - b + 1);
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    out.push_back(c == '.' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return out;
}

EnvFlag NewEnvFlag(std::string_view name) { return EnvFlag{std::string(name), NormalizeEnvName(name)}; }

std::optional<std::string> EnvFlag::Lookup() const {
  if (const char* v = std::getenv(Name.c_str())) return std::string(v);
  // A name of nothing but white space normalises to an empty one, which is not looked up.
  if (!AltName.empty()) {
    if (const char* v = std::getenv(AltName.c_str())) return std::string(v);
  }
  return std::nullopt;
}

std::string EnvFlag::GetValue(std::string_view fallback) const {
  auto v = Lookup();
  return v ? *v : std::string(fallback);
}

int32_t EnvFlag::GetValueAsInt(int32_t fallback) const {
  auto v = Lookup();
  if (!v || v->empty()) return fallback;
  std::string_view s = *v;
  if (s.front() == '+') s.remove_prefix(1);  // a sign is part of a decimal integer
  int32_t out = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 10);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return fallback;
  // With the plus removed, "+-3" would read as -3; this check refuses the double sign.
  if (v->front() == '+' && s.front() == '-') return fallback;
  return out;
}

}  // namespace ondrix::common::platform
