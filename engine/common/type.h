// The process-wide table of configuration creators, keyed by message type.
//
// Modules register their creators once, while the process starts; a second registration for the
// same type is refused. A creator turns one validated configuration message into a runtime
// object; nothing on the data path touches protobuf messages afterwards.
//
// A module registers from a static initialiser that is also its link anchor, so that static
// linking keeps the object in every binary (engine/cmake/ondrix_anchor.cmake):
//
//   extern "C" const int ondrix_app_policy_anchor =
//       common::RegisterConfigAtStart<proto::Config>(&NewManager);
//   # and in CMakeLists.txt: ondrix_anchor(TARGET ondrix_app_policy SYMBOL ondrix_app_policy_anchor)
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/message.h>

#include <functional>
#include <memory>

#include "common/result/result.h"
#include "engine/common/common.h"
#include "engine/common/ctx/context.h"

namespace ondrix::common {

using ObjectPtr = std::shared_ptr<Object>;
using ConfigCreator = std::function<corvane::Result<ObjectPtr>(const ctx::Context&, const google::protobuf::Message&)>;

// "<type> is already registered" (severity Error) for a second creator of the same type.
corvane::Result<void> RegisterConfig(const google::protobuf::Descriptor* type, ConfigCreator creator);

template <class T, class F>
corvane::Result<void> RegisterConfig(F creator) {
  return RegisterConfig(T::descriptor(),
                        [creator = std::move(creator)](const ctx::Context& c, const google::protobuf::Message& m)
                            -> corvane::Result<ObjectPtr> { return creator(c, static_cast<const T&>(m)); });
}

[[noreturn]] void PanicRegistration(const corvane::Error& e);

// For a module's start-up registration: a failure is a bug in the build (two modules claiming
// one type) and ends the process.
template <class T, class F>
int RegisterConfigAtStart(F creator) {
  auto r = RegisterConfig<T>(std::move(creator));
  if (!r) PanicRegistration(r.error());
  return 1;
}

// "<type> is not registered" (severity Error) when no creator exists for the message's type.
corvane::Result<ObjectPtr> CreateObject(const ctx::Context& c, const google::protobuf::Message& config);

}  // namespace ondrix::common
