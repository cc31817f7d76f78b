// Result<T>: the one error model of corvane.
//
// Every operation that can fail returns Result<T>: either a value or an Error. Errors are plain
// values carrying the text that users see, an optional numeric code (stack status codes, errno
// values), an optional wrapped inner error, a severity and, for engine errors, the module path.
// Exceptions never cross a module boundary.
//
// This is our own small expected-like type rather than std::expected because the fuzz build uses
// clang 14, whose libstdc++ <expected> is unavailable.
#pragma once

#include <cassert>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace corvane {

// Engine severities; smaller is more severe. Daemon errors leave the default.
enum class Severity : int { Unknown = 0, Error = 1, Warning = 2, Info = 3, Debug = 4 };

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, int code = 0) : text_(std::move(text)), code_(code) {}

  // The text as users see it (for wrapped errors the caller composes the full text).
  const std::string& text() const { return text_; }
  const char* what() const { return text_.c_str(); }
  int code() const { return code_; }
  Severity severity() const { return severity_; }
  const std::string& path() const { return path_; }
  const Error* inner() const { return inner_.get(); }
  // Identity of a shared sentinel error (nullptr for ordinary errors); sentinels compare by it.
  const void* kind() const { return kind_; }

  Error& with_code(int code) {
    code_ = code;
    return *this;
  }
  Error& with_severity(Severity s) {
    severity_ = s;
    return *this;
  }
  Error& with_path(std::string path) {
    path_ = std::move(path);
    return *this;
  }
  Error& with_inner(Error inner) {
    inner_ = std::make_shared<const Error>(std::move(inner));
    return *this;
  }
  Error& with_kind(const void* kind) {
    kind_ = kind;
    return *this;
  }

  // The innermost wrapped error (this error itself when it wraps none).
  const Error& cause() const {
    const Error* e = this;
    while (e->inner_) e = e->inner_.get();
    return *e;
  }

  bool is(const Error& sentinel) const { return kind_ != nullptr && kind_ == sentinel.kind_; }

 private:
  std::string text_;
  int code_ = 0;
  Severity severity_ = Severity::Info;
  std::string path_;
  std::shared_ptr<const Error> inner_;
  const void* kind_ = nullptr;
};

template <class E>
struct Unexpected {
  E error;
};

// The failing side of a Result: `return Fail("invalid IP address");`
inline Unexpected<Error> Fail(Error e) { return {std::move(e)}; }
inline Unexpected<Error> Fail(std::string text, int code = 0) { return {Error(std::move(text), code)}; }

template <class T>
class [[nodiscard]] Result {
  static_assert(!std::is_same_v<std::remove_cv_t<T>, Error>, "Result<Error> is ambiguous");

 public:
  using value_type = T;

  template <class U = T, std::enable_if_t<std::is_constructible_v<T, U&&>, int> = 0>
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}                // NOLINT: implicit on purpose
  Result(Unexpected<Error> u) : v_(std::in_place_index<1>, std::move(u.error)) {}  // NOLINT

  bool has_value() const { return v_.index() == 0; }
  explicit operator bool() const { return has_value(); }

  T& value() & {
    assert(has_value());
    return std::get<0>(v_);
  }
  const T& value() const& {
    assert(has_value());
    return std::get<0>(v_);
  }
  T&& value() && {
    assert(has_value());
    return std::get<0>(std::move(v_));
  }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const {
    assert(!has_value());
    return std::get<1>(v_);
  }
  Error&& take_error() {
    assert(!has_value());
    return std::get<1>(std::move(v_));
  }

  template <class U>
  T value_or(U&& fallback) const& {
    return has_value() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  using value_type = void;

  Result() = default;
  Result(Unexpected<Error> u) : e_(std::move(u.error)) {}  // NOLINT

  bool has_value() const { return !e_.has_value(); }
  explicit operator bool() const { return has_value(); }
  void value() const { assert(has_value()); }

  const Error& error() const {
    assert(!has_value());
    return *e_;
  }
  Error&& take_error() {
    assert(!has_value());
    return std::move(*e_);
  }

 private:
  std::optional<Error> e_;
};

// Success for Result<void>: `return Ok();`
inline Result<void> Ok() { return {}; }

}  // namespace corvane

// Propagates the error of a Result-returning expression: CORVANE_TRY(x, parse(...));
#define CORVANE_TRY(var, expr)                                            \
  auto var##_result_ = (expr);                                            \
  if (!var##_result_) return ::corvane::Fail(var##_result_.take_error()); \
  auto var = std::move(var##_result_).value()
