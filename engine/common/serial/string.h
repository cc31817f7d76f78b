// Text forms of arbitrary values, as engine error messages and log lines print them.
//
// Owns ToString/Concat only; never allocates beyond the returned text. Types without a text form
// are a compile-time error rather than a silent placeholder.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

#include "common/result/result.h"

namespace ondrix::common::serial {

template <class T>
std::string ToString(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, std::nullptr_t> || std::is_same_v<U, std::nullopt_t>) {
    return " ";
  } else if constexpr (std::is_convertible_v<const U&, std::string_view>) {
    if constexpr (std::is_pointer_v<U>) {
      if (v == nullptr) return " ";
    }
    return std::string(std::string_view(v));
  } else if constexpr (std::is_same_v<U, corvane::Error>) {
    return v.text();
  } else if constexpr (requires { v.String(); }) {
    return std::string(v.String());
  } else if constexpr (std::is_same_v<U, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_same_v<U, char>) {
    return std::string(1, v);
  } else if constexpr (std::is_pointer_v<U>) {
    return v == nullptr ? std::string(" ") : ToString(*v);
  } else if constexpr (requires {
                         v.get();
                         typename U::element_type;
                       }) {  // smart pointers
    return v == nullptr ? std::string(" ") : ToString(*v);
  } else if constexpr (requires {
                         v.has_value();
                         *v;
                       }) {  // optional-like
    return v.has_value() ? ToString(*v) : std::string(" ");
  } else {
    static_assert(fmt::is_formattable<U>::value, "value has no text form");
    return fmt::format("{}", v);
  }
}

// The text forms of all values, joined without separators.
template <class... A>
std::string Concat(const A&... values) {
  std::string out;
  (out.append(ToString(values)), ...);
  return out;
}

}  // namespace ondrix::common::serial
