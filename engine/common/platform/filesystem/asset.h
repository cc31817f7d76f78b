// Where the engine's data files (domain lists, IP-range lists, the country database) live.
//
// The directory comes from the setting "ondrix.location.asset" (also ONDRIX_LOCATION_ASSET),
// else it is the directory of the running executable. Reads whole files only; a blocking call,
// made while configurations are built, never on a flow's path.
#pragma once

#include <string>
#include <string_view>

#include "common/result/result.h"

namespace ondrix::common::platform::filesystem {

// The asset directory joined with the file name; an empty directory leaves the bare name
// (relative to the working directory).
std::string GetAssetLocation(std::string_view file);
// The whole content of the asset file.
corvane::Result<std::string> ReadAsset(std::string_view file);
// The whole content of a file.
corvane::Result<std::string> ReadFile(const std::string& path);

}  // namespace ondrix::common::platform::filesystem
