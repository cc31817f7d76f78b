// Engine environment settings.
//
// A setting is named like "ondrix.ray.buffer.size" and can also be given as
// ONDRIX_RAY_BUFFER_SIZE (shells cannot export dotted names); the dotted name wins when both are
// set, even to the empty text. Reads the process environment only; never writes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace ondrix::common::platform {

// Trimmed, upper-cased, dots replaced by underscores.
std::string NormalizeEnvName(std::string_view name);

struct EnvFlag {
  std::string Name;
  std::string AltName;

  // The value of the first of Name, AltName that is set; none when neither is.
  std::optional<std::string> Lookup() const;
  std::string GetValue(std::string_view fallback) const;
  // `fallback` unless the value is a decimal integer that fits 32 bits.
  int32_t GetValueAsInt(int32_t fallback) const;
};

EnvFlag NewEnvFlag(std::string_view name);

}  // namespace ondrix::common::platform
