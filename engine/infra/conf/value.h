// The document's key rules and general value forms, over the parsed JSON tree.
//
// Keys match their names without regard to letter case, an exact match winning over another
// key that only differs in case; unknown keys are ignored; of repeated keys the last counts; a
// JSON null leaves the value unset. A value of the wrong JSON type, or a number outside its
// field's range, is a decoding error that carries the value's offset in the text, so that the
// loader can name its line and char.
//
// Pure: reads the tree only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result/result.h"
#include "engine/common/errors/errors.h"
#include "engine/common/net/address.h"
#include "engine/common/net/network.pb.h"
#include "engine/common/net/port.pb.h"
#include "engine/infra/conf/json/value.h"

namespace ondrix::infra::conf {

using json::Value;
template <class T>
using Result = corvane::Result<T>;

inline constexpr common::errors::Module newError{"infra/conf"};

// A decoding error with the text offset of the value at fault.
corvane::Error DecodeError(std::string text, size_t offset);
// "json: cannot unmarshal <kind> into "<field>" of type <want>", offset inside.
corvane::Error TypeError(const Value& v, std::string_view field, std::string_view want);
bool IsTypeError(const corvane::Error& e);
// The offset of a decoding error (IsTypeError).
size_t TypeErrorOffset(const corvane::Error& e);

// A JSON object as the document's sections read it; an absent object reads as empty.
class Object {
 public:
  Object() = default;
  // The value must be an object; `field` names it in the error.
  static Result<Object> From(const Value& v, std::string_view field);

  bool present() const { return v_ != nullptr; }
  const Value* value() const { return v_; }

  // The member that `key` names, or null when absent or JSON null. `shadow` lists sibling
  // names whose exact spelling belongs to them and not to `key` (two names that differ in case
  // only).
  const Value* Get(std::string_view key, std::initializer_list<std::string_view> shadow = {}) const;

  Result<std::optional<std::string>> String(std::string_view key) const;
  Result<std::optional<bool>> Bool(std::string_view key) const;
  Result<std::optional<uint32_t>> Uint32(std::string_view key) const;
  Result<std::optional<int32_t>> Int32(std::string_view key) const;
  Result<std::optional<int64_t>> Int64(std::string_view key) const;
  Result<std::optional<uint16_t>> Uint16(std::string_view key) const;
  Result<Object> Obj(std::string_view key) const;
  // The items of an array member (empty when absent).
  Result<std::vector<const Value*>> Array(std::string_view key) const;

 private:
  explicit Object(const Value* v) : v_(v) {}
  const Value* v_ = nullptr;
};

// Scalars of one value, checked as a field of that type.
Result<std::string> AsString(const Value& v, std::string_view field);
Result<bool> AsBool(const Value& v, std::string_view field);
Result<uint64_t> AsUnsigned(const Value& v, std::string_view field, uint64_t max, std::string_view type);
Result<int64_t> AsSigned(const Value& v, std::string_view field, int64_t min, int64_t max, std::string_view type);

// A JSON array of strings, or one string split at every ",".
Result<std::vector<std::string>> StringList(const Value& v);
Result<std::vector<std::string>> StringListOf(const Object& o, std::string_view key);
// A string: an IP address when it is one, else a domain.
Result<common::net::Address> AddressOf(const Value& v);
Result<std::optional<common::net::Address>> AddressOf(const Object& o, std::string_view key);
// Items lower-cased: "tcp", "udp", anything else the unknown network.
Result<std::vector<::ondrix::core::common::net::Network>> NetworkList(const Value& v);
// A number, or a string "port" or "from-to" (an "env:" prefix names an environment variable).
Result<::ondrix::core::common::net::PortRange> PortRangeOf(const Value& v);
// A comma-separated string of ports and ranges, or one number (0 adds nothing).
Result<::ondrix::core::common::net::PortList> PortListOf(const Value& v);

std::string Lower(std::string_view s);
std::string Upper(std::string_view s);
std::vector<std::string> Split(std::string_view s, char sep);

}  // namespace ondrix::infra::conf
