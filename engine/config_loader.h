// Configuration formats: named loaders that turn a byte stream into the engine Config.
//
// "Protobuf" (extension "pb") is built in; the JSON document format registers itself from its
// own module. Formats are found by file extension first, then by name.
#pragma once

#include <functional>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

#include "common/result/result.h"
#include "engine/config.pb.h"

namespace ondrix {

using Config = ::ondrix::core::Config;
using ConfigLoader = std::function<corvane::Result<Config>(std::istream&)>;

struct ConfigFormat {
  std::string Name;
  std::vector<std::string> Extension;
  ConfigLoader Loader;
};

// Names and extensions are stored lower-cased; a taken name fails with "<name> already
// registered.", a taken extension with "<ext> already registered to <other name>" (extensions
// stored before it stay).
corvane::Result<void> RegisterConfigLoader(ConfigFormat format);

// By the extension of `file_name` when it has a registered one (as given), else by
// `format_name` (as given); "Unable to load config in <format_name>" (severity Warning) when
// neither is known.
corvane::Result<Config> LoadConfig(std::string_view format_name, std::string_view file_name, std::istream& input);

// The "Protobuf" loader: the whole stream decoded as a Config.
corvane::Result<Config> LoadProtobufConfig(std::istream& input);

}  // namespace ondrix
