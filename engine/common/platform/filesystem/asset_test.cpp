/*
 * Checks which directory an asset is looked up in and that its bytes come back unchanged. Both
 * tests change the environment of the whole process, which the code reads anew on each call, and
 * unset what they used at the end.
 */
#include "engine/common/platform/filesystem/asset.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>

namespace ondrix::common::platform::filesystem {
namespace {

// Sets or unsets both spellings of the setting for one test, restoring nothing: each case
// states the whole environment it needs.
void SetEnv(const char* name, std::optional<const char*> value) {
  // No value means unset, which differs from an empty string: only the unset name lets the lookup
  // move on.
  if (value) {
    setenv(name, *value, 1);
  } else {
    unsetenv(name);
  }
}

TEST(Asset, LocationFollowsTheEnvironmentRule) {
  const std::string exe_dir = std::filesystem::read_symlink("/proc/self/exe").parent_path().string();
  struct Case {
    std::optional<const char*> dotted, upper;
    std::string want;
  } cases[] = {
      {"/data/a", "/data/b", "/data/a/geosite.dat"},
      {std::nullopt, "/data/b", "/data/b/geosite.dat"},
      {"", "/data/b", "geosite.dat"},  // set but empty: relative to the working directory
      {std::nullopt, std::nullopt, exe_dir + "/geosite.dat"},
  };
  for (const auto& c : cases) {
    SetEnv("ondrix.location.asset", c.dotted);
    SetEnv("ONDRIX_LOCATION_ASSET", c.upper);
    EXPECT_EQ(GetAssetLocation("geosite.dat"), c.want);
  }
  unsetenv("ondrix.location.asset");
  unsetenv("ONDRIX_LOCATION_ASSET");
}

TEST(Asset, ReadsWholeFileOrFails) {
  // The process id keeps test processes running at the same time out of each other's directory.
  const auto dir = std::filesystem::temp_directory_path() / ("cv-asset-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The explicit length keeps the NUL and what follows it.
  std::string bytes("a\0b\xff", 4);
  // The temporary stream closes at the end of this statement, so the data is written out before
  // ReadAsset opens the file.
  std::ofstream(dir / "x.dat", std::ios::binary) << bytes;
  setenv("ondrix.location.asset", dir.c_str(), 1);
  auto got = ReadAsset("x.dat");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, bytes);
  auto missing = ReadAsset("missing.dat");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().text().find("missing.dat"), std::string::npos);
  unsetenv("ondrix.location.asset");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace ondrix::common::platform::filesystem
