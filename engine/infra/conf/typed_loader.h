// Settings objects whose message depends on a name: a protocol's settings by the protocol's
// name, a header disguise by the object's own "type" key.
#pragma once

#include <functional>
#include <span>
#include <string_view>

#include "engine/infra/conf/value.h"
#include "engine/common/serial/typed_message.h"

namespace ondrix::infra::conf {

using TypedBuilder = std::function<Result<common::serial::TypedMessage>(const Object& settings)>;

struct TypedEntry {
  std::string_view name;  // lower case
  TypedBuilder build;
};

// The builder of `name` (lower-cased first) applied to `settings`; "unknown config id: <name>"
// when there is none.
Result<common::serial::TypedMessage> LoadByName(std::span<const TypedEntry> table, std::string_view name,
                                                const Object& settings);
// As LoadByName with the name taken from the object's `key` member; "<key> not found in JSON
// context" (severity Error) without one.
Result<common::serial::TypedMessage> LoadWithID(std::span<const TypedEntry> table, const Object& settings,
                                                std::string_view key);

// A typed message of an empty settings message.
template <class T>
TypedBuilder Empty() {
  return [](const Object&) -> Result<common::serial::TypedMessage> { return common::serial::ToTypedMessage(T()); };
}

}  // namespace ondrix::infra::conf
