/*
 * Packs a message as its full type name plus serialized bytes, and rebuilds it by looking the name
 * up in the generated pool, cloning the prototype and parsing the bytes into the clone.
 */
#include "engine/common/serial/typed_message.h"

#include <google/protobuf/descriptor.h>

#include <string>

namespace ondrix::common::serial {

std::optional<TypedMessage> ToTypedMessage(const google::protobuf::Message* message) {
  if (message == nullptr) return std::nullopt;
  return ToTypedMessage(*message);
}

TypedMessage ToTypedMessage(const google::protobuf::Message& message) {
  TypedMessage t;
  t.set_type(message.GetDescriptor()->full_name());
  message.SerializeToString(t.mutable_value());
  return t;
}

const google::protobuf::Message* FindMessageType(std::string_view full_name) {
  const auto* desc = google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(std::string(full_name));
  if (desc == nullptr) return nullptr;
  // The factory owns the prototype, so callers must neither delete nor modify it.
  return google::protobuf::MessageFactory::generated_factory()->GetPrototype(desc);
}

corvane::Result<std::unique_ptr<google::protobuf::Message>> GetInstance(const TypedMessage& typed) {
  const google::protobuf::Message* prototype = FindMessageType(typed.type());
  if (prototype == nullptr) return corvane::Fail("Serial: Unknown type: " + typed.type());
  // New() hands over ownership of an empty message, which unique_ptr frees if the parse fails.
  std::unique_ptr<google::protobuf::Message> msg(prototype->New());
  // An empty value parses successfully into a message with default fields, unless the type has
  // required ones.
  if (!msg->ParseFromString(typed.value())) {
    return corvane::Fail("Serial: Invalid value for type: " + typed.type());
  }
  return msg;
}

}  // namespace ondrix::common::serial
