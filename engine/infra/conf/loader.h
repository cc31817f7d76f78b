// The engine's configuration document: one JSON file with "#", "//" and "/* */" comments,
// turned into the engine Config.
//
// Loading reads the document once at start-up; nothing of it stays alive afterwards. Asset
// files (domain and IP lists) named by the document are read while building, through the
// reader given. Errors are engine errors of module infra/conf (infra/conf/serial for the
// document as a whole) and name the line and char of the value at fault where there is one.
#pragma once

#include <istream>
#include <string_view>

#include "engine/config_loader.h"
#include "engine/infra/conf/builders.h"

namespace ondrix::infra::conf {

// Filter, decode and build: every section the document has, kept in the Config, including
// settings of protocols and services this system does not run.
Result<Config> DecodeJSONConfig(std::string_view document, const AssetReader& assets);

// What the engine can run of a Config: fails with one error naming the first handler or
// service it cannot, e.g. outbound "ss-out": protocol "shadowsocks" is not supported.
Result<void> CheckSupported(const Config& config);

// The loader of the "JSON" format: the stream decoded with the asset directory's files, then
// checked, so that the engine never half-starts on a document it cannot run.
Result<Config> LoadJSONConfig(std::istream& input);

// Asset files from the asset directory ("ondrix.location.asset", else the executable's).
Result<std::string> ReadAssetFile(std::string_view name);

}  // namespace ondrix::infra::conf
