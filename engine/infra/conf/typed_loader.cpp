/*
 * Picks the function that turns a JSON settings object into a typed message by scanning a table
 * for a name, which either comes from the caller or is first read out of the object itself.
 */
#include "engine/infra/conf/typed_loader.h"

namespace ondrix::infra::conf {

Result<common::serial::TypedMessage> LoadByName(std::span<const TypedEntry> table, std::string_view name,
                                                const Object& settings) {
  std::string lower = Lower(name);
  // Only the requested name is lower-cased, so an entry spelled with a capital would not match.
  for (const auto& entry : table) {
    if (entry.name == lower) return entry.build(settings);
  }
  return corvane::Fail(newError("unknown config id: ", name));
}

Result<common::serial::TypedMessage> LoadWithID(std::span<const TypedEntry> table, const Object& settings,
                                                std::string_view key) {
  CORVANE_TRY(name, settings.String(key));
  if (!name) return corvane::Fail(newError(key, " not found in JSON context").AtError());
  return LoadByName(table, *name, settings);
}

}  // namespace ondrix::infra::conf
