// The configuration loader's entry points on arbitrary bytes: LoadConfig's choice of format and
// the Protobuf loader behind it, and the decoding of every typed message a configuration
// carries. (The JSON document format has a fuzzer of its own, config_document_fuzzer.)
//
// Input: [selector][bytes]. Selector bit 0 clear: the bytes are a whole configuration stream,
// loaded under a format name and file name picked by bits 1-3. Bit 0 set: the bytes are one
// encoded TypedMessage.
//
// Checked: the format comes from a registered extension first, then from the name, and neither
// known is a warning naming the format; the Protobuf loader accepts exactly the encodings of the
// configuration message and keeps their content; a typed message of an unknown type is refused
// with its name, one of a known type decodes exactly when its bytes are that type's encoding,
// into that type, and re-encoding it gives a typed message that decodes to the same content.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include <google/protobuf/descriptor.h>
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>

#include "common/log/log.h"
#include "engine/common/errors/errors.h"
#include "engine/common/serial/typed_message.h"
#include "engine/config_loader.h"

namespace serial = ondrix::common::serial;

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// The same content gives the same bytes only under deterministic encoding (map order).
std::string Encode(const google::protobuf::Message& m) {
  std::string out;
  google::protobuf::io::StringOutputStream stream(&out);
  google::protobuf::io::CodedOutputStream coded(&stream);
  coded.SetSerializationDeterministic(true);
  Check(m.SerializeToCodedStream(&coded));
  coded.Trim();
  return out;
}

void CheckTyped(const serial::TypedMessage& typed) {
  auto got = serial::GetInstance(typed);
  const google::protobuf::Message* prototype = serial::FindMessageType(typed.type());
  if (prototype == nullptr) {
    Check(!got && got.error().text() == "Serial: Unknown type: " + typed.type());
    return;
  }
  std::unique_ptr<google::protobuf::Message> want(prototype->New());
  const bool valid = want->ParseFromString(typed.value());
  Check(got.has_value() == valid);
  if (!valid) {
    Check(got.error().text() == "Serial: Invalid value for type: " + typed.type());
    return;
  }
  const google::protobuf::Message& msg = **got;
  Check(msg.GetDescriptor()->full_name() == typed.type());
  Check(Encode(msg) == Encode(*want));
  serial::TypedMessage again = serial::ToTypedMessage(msg);
  Check(again.type() == typed.type());
  auto back = serial::GetInstance(again);
  Check(back.has_value() && Encode(**back) == Encode(msg));
  Check(serial::ToTypedMessage(static_cast<const google::protobuf::Message*>(nullptr)) == std::nullopt);
}

void CheckConfigMessages(const ondrix::Config& c) {
  for (const auto& t : c.app()) CheckTyped(t);
  for (const auto& t : c.extension()) CheckTyped(t);
  for (const auto& h : c.inbound()) {
    if (h.has_receiver_settings()) CheckTyped(h.receiver_settings());
    if (h.has_proxy_settings()) CheckTyped(h.proxy_settings());
  }
  for (const auto& h : c.outbound()) {
    if (h.has_sender_settings()) CheckTyped(h.sender_settings());
    if (h.has_proxy_settings()) CheckTyped(h.proxy_settings());
  }
}

struct Choice {
  std::string_view format;
  std::string_view file;
  bool protobuf;  // which loader must answer; false: none
};

// Registered: "protobuf" with extension "pb", "json" with "json" (names and extensions are
// stored lower-cased and looked up as given).
constexpr Choice kChoices[8] = {
    {"protobuf", "", true},           {"", "config.pb", true},
    {"json", "config.pb", true},       // the extension wins over the name
    {"protobuf", "config.txt", true},  // an unknown extension leaves the name
    {"protobuf", "pb", true},          // no dot: no extension
    {"Protobuf", "config.PB", false},  // neither is registered in that case
    {"yaml", "config.yaml", false},   {"", "", false},
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  corvane::log::SetLevel(corvane::log::NONE);
  // Protobuf reports each string field that is not UTF-8 on standard error; here that is noise.
  google::protobuf::SetLogHandler([](google::protobuf::LogLevel, const char*, int, const std::string&) {});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t selector = data[0];
  const std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);

  if (selector & 1) {
    serial::TypedMessage typed;
    if (typed.ParseFromString(bytes)) CheckTyped(typed);
    return 0;
  }

  const Choice& choice = kChoices[(selector >> 1) & 7];
  std::istringstream in(bytes);
  auto loaded = ondrix::LoadConfig(choice.format, choice.file, in);
  if (!choice.protobuf) {
    Check(!loaded);
    Check(loaded.error().text().find("Unable to load config in " + std::string(choice.format)) != std::string::npos);
    Check(ondrix::common::errors::EffectiveSeverity(loaded.error()) == corvane::Severity::Warning);
    return 0;
  }
  ondrix::Config want;
  const bool valid = want.ParseFromString(bytes);
  Check(loaded.has_value() == valid);
  if (!valid) {
    Check(loaded.error().text().find("failed to decode config") != std::string::npos);
    return 0;
  }
  Check(Encode(*loaded) == Encode(want));
  // Loading what was loaded, re-encoded, gives it back.
  std::istringstream again(Encode(*loaded));
  auto reloaded = ondrix::LoadProtobufConfig(again);
  Check(reloaded.has_value() && Encode(*reloaded) == Encode(*loaded));
  CheckConfigMessages(*loaded);
  return 0;
}
