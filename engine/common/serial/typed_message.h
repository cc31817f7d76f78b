// TypedMessage: a configuration message travelling with its full type name.
//
// Names resolve through protobuf's generated descriptor pool, so a type is known exactly when its
// generated code is linked into the process; modules that register configuration creators make
// sure of that (see engine/cmake/ondrix_anchor.cmake).
#pragma once

#include <google/protobuf/message.h>

#include <memory>
#include <optional>
#include <string_view>

#include "common/result/result.h"
#include "engine/common/serial/typed_message.pb.h"

namespace ondrix::common::serial {

using TypedMessage = ::ondrix::core::common::serial::TypedMessage;

// None for none.
std::optional<TypedMessage> ToTypedMessage(const google::protobuf::Message* message);
TypedMessage ToTypedMessage(const google::protobuf::Message& message);

// A fresh message of the named type decoded from `value`. Unknown names give
// "Serial: Unknown type: <name>"; bytes that are not a valid encoding give
// "Serial: Invalid value for type: <name>".
corvane::Result<std::unique_ptr<google::protobuf::Message>> GetInstance(const TypedMessage& typed);

// The prototype of a registered message type, or null.
const google::protobuf::Message* FindMessageType(std::string_view full_name);

// Typed convenience: decodes `typed` into T; a message of another type is an error.
template <class T>
corvane::Result<T> GetInstanceAs(const TypedMessage& typed) {
  CORVANE_TRY(msg, GetInstance(typed));
  if (msg->GetDescriptor() != T::descriptor()) {
    return corvane::Fail("Serial: Unexpected type: " + typed.type());
  }
  T out;
  out.CopyFrom(*msg);
  return out;
}

}  // namespace ondrix::common::serial
