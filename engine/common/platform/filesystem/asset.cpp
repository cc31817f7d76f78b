/*
 * Locates data files and reads them whole: ReadAsset has GetAssetLocation build the path, then
 * passes it to ReadFile.
 */
#include "engine/common/platform/filesystem/asset.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include "engine/common/platform/env.h"

namespace ondrix::common::platform::filesystem {
namespace {

std::string ExecutableDir() {
  std::error_code ec;
  const std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return {};
  return exe.parent_path().string();
}

}  // namespace

std::string GetAssetLocation(std::string_view file) {
  const auto dir = NewEnvFlag("ondrix.location.asset").Lookup();
  // Tests whether the setting is present, not whether it has text: set to empty, it still keeps
  // the executable's directory from being used.
  const std::string base = dir ? *dir : ExecutableDir();
  if (base.empty()) return std::string(file);
  // An absolute `file` replaces the base when paths are joined, so "/x/y.dat" stays as it is.
  return (std::filesystem::path(base) / std::filesystem::path(file)).string();
}

corvane::Result<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return corvane::Fail("open " + path + ": " + std::strerror(errno), errno);
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return corvane::Fail("read " + path + ": " + std::strerror(errno), errno);
  return out.str();
}

corvane::Result<std::string> ReadAsset(std::string_view file) { return ReadFile(GetAssetLocation(file)); }

}  // namespace ondrix::common::platform::filesystem
