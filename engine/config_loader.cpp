/*
 * Maps configuration formats by name and by extension, and decodes a stream with the format
 * chosen. RegisterConfigLoader stores one shared format under its name and its extensions;
 * LoadConfig picks from the two maps and runs the loader. The protobuf format registers itself
 * here during static initialisation.
 */
#include "engine/config_loader.h"

#include <cctype>
#include <iterator>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "engine/common/errors/errors.h"

namespace ondrix {
namespace {

constexpr common::errors::Module newError{""};

struct Registry {
  std::mutex mu;
  std::unordered_map<std::string, std::shared_ptr<const ConfigFormat>> by_name;
  std::unordered_map<std::string, std::shared_ptr<const ConfigFormat>> by_ext;
};
Registry& registry() {
  // Built on first use, because registrations run during static initialisation, whose order across
  // source files is not fixed.
  static Registry r;
  return r;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char is required: tolower is undefined for negative values other than
  // EOF, which a plain char above 127 can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

const bool kProtobufRegistered = [] {
  auto r = RegisterConfigLoader({"Protobuf", {"pb"}, &LoadProtobufConfig});
  if (!r) common::errors::Panic(r.error().text());
  return true;
}();

}  // namespace

corvane::Result<void> RegisterConfigLoader(ConfigFormat format) {
  Registry& r = registry();
  std::lock_guard lock(r.mu);
  std::string name = Lower(format.Name);
  if (r.by_name.contains(name)) return corvane::Fail(newError(name, " already registered."));
  auto stored = std::make_shared<const ConfigFormat>(std::move(format));
  r.by_name.emplace(name, stored);
  for (const auto& ext : stored->Extension) {
    std::string lext = Lower(ext);
    if (auto it = r.by_ext.find(lext); it != r.by_ext.end()) {
      // Nothing is rolled back: the format's name stays registered as well.
      return corvane::Fail(newError(lext, " already registered to ", it->second->Name));
    }
    r.by_ext.emplace(std::move(lext), stored);
  }
  return corvane::Ok();
}

corvane::Result<Config> LoadConfig(std::string_view format_name, std::string_view file_name, std::istream& input) {
  (void)kProtobufRegistered;
  // A shared copy, so the loader can read the whole stream after the lock is released.
  std::shared_ptr<const ConfigFormat> format;
  {
    Registry& r = registry();
    std::lock_guard lock(r.mu);
    if (size_t dot = file_name.rfind('.'); dot != std::string_view::npos) {
      // The keys are lower-case and the text is used as given: "config.pb" matches here, while
      // "config.PB" goes on to the format name. So does "conf.d/main", whose text after the last
      // dot is "d/main".
      if (auto it = r.by_ext.find(std::string(file_name.substr(dot + 1))); it != r.by_ext.end()) {
        format = it->second;
      }
    }
    if (!format) {
      if (auto it = r.by_name.find(std::string(format_name)); it != r.by_name.end()) format = it->second;
    }
  }
  if (!format) return corvane::Fail(newError("Unable to load config in ", format_name).AtWarning());
  return format->Loader(input);
}

corvane::Result<Config> LoadProtobufConfig(std::istream& input) {
  // The iterators read raw bytes without skipping whitespace, which a binary encoding needs. The
  // extra parentheses keep this from being parsed as a function declaration.
  std::string bytes((std::istreambuf_iterator<char>(input)), std::istreambuf_iterator<char>());
  if (input.bad()) return corvane::Fail(newError("failed to read config"));
  Config config;
  if (!config.ParseFromString(bytes)) {
    return corvane::Fail(newError("failed to decode config: not a valid ondrix.core.Config encoding"));
  }
  return config;
}

}  // namespace ondrix
