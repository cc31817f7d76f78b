/*
 * Keeps a mutex-guarded map from protobuf descriptor to creator. RegisterConfig fills it, and
 * CreateObject looks up the descriptor of a message and hands the message to the creator found.
 */
#include "engine/common/type.h"

#include <mutex>
#include <unordered_map>

#include "engine/common/errors/errors.h"

namespace ondrix::common {
namespace {

constexpr errors::Module newError{"common"};

struct Registry {
  std::mutex mu;
  // Compared by pointer: a message of the same name built from another descriptor pool would not
  // be found.
  std::unordered_map<const google::protobuf::Descriptor*, ConfigCreator> creators;
};

// Built on first use: registrations run from other objects' static initialisers.
Registry& registry() {
  static Registry r;
  return r;
}

}  // namespace

corvane::Result<void> RegisterConfig(const google::protobuf::Descriptor* type, ConfigCreator creator) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  // emplace leaves an existing entry alone, so the first creator stays in force.
  if (!r.creators.emplace(type, std::move(creator)).second) {
    return corvane::Fail(newError(type->full_name(), " is already registered").AtError());
  }
  return corvane::Ok();
}

void PanicRegistration(const corvane::Error& e) { errors::Panic(e.text()); }

corvane::Result<ObjectPtr> CreateObject(const ctx::Context& c, const google::protobuf::Message& config) {
  const google::protobuf::Descriptor* type = config.GetDescriptor();
  ConfigCreator creator;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    auto it = r.creators.find(type);
    if (it == r.creators.end()) {
      return corvane::Fail(newError(type->full_name(), " is not registered").AtError());
    }
    // Copied so that the creator runs without the lock; one that calls CreateObject for a nested
    // message would otherwise block on the mutex it already holds.
    creator = it->second;
  }
  return creator(c, config);
}

}  // namespace ondrix::common
